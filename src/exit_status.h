// The process exit statuses. No run of the program ends with 0.
#pragma once

#include <cstdint>

namespace ombrix {

// The width of an exit code as ExitProcess takes it, however few values.
// NOLINTNEXTLINE(performance-enum-size)
enum class ExitStatus : std::uint32_t {
  // The notice was written, or dropped because there is no standard error.
  notice_given = 1,
  // Writing the notice failed: standard error exists but would not take it.
  abnormal_end = 101,
};

}  // namespace ombrix
