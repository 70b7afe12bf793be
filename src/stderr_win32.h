// Standard error as Windows provides it: the calls behind the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "stderr_writer.h"

namespace ombrix {

// Borrows the process's standard error handle; never closes it. Holds no
// state: Windows has it all.
class Win32Stderr {
 public:
  static StderrTarget find_stderr();
  static CallResult utf8_to_utf16(std::span<const char> bytes,
                                  std::span<char16_t> out);
  static CallResult write_console(void* console,
                                  std::span<const char16_t> units);
  static CallResult write_bytes(void* handle, std::span<const char> bytes);
  static std::size_t system_message(std::uint32_t error, std::span<char> text);
};

static_assert(StderrSink<Win32Stderr>);

}  // namespace ombrix
