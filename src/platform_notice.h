// The one line the program prints.
#pragma once

#include <string_view>

#include "product_identity.h"

namespace ombrix {

inline constexpr std::string_view platform_notice =
    "The " OMBRIX_DISPLAY_NAME " service is available on macOS.\n";

// Callers and tests compare the output byte for byte, so pin its length:
// a change of the display name that alters it must be deliberate.
static_assert(platform_notice.size() == 46);
static_assert(platform_notice.back() == '\n');

}  // namespace ombrix
