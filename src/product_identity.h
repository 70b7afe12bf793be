/* The product's identity, written once. Included by the C++ code and by the
   resource script, so it holds nothing but preprocessor definitions. */
#ifndef OMBRIX_PRODUCT_IDENTITY_H
#define OMBRIX_PRODUCT_IDENTITY_H

// The resource compiler reads only the preprocessor: macros it must be.
// NOLINTBEGIN(cppcoreguidelines-macro-usage,*-macro-to-enum)

#define OMBRIX_DISPLAY_NAME "Ombrix VPN"
#define OMBRIX_COMPANY_NAME "Quillmoor Ltd"
#define OMBRIX_COPYRIGHT_YEAR "2026"

#define OMBRIX_VERSION_MAJOR 4
#define OMBRIX_VERSION_MINOR 2
#define OMBRIX_VERSION_PATCH 0

#define OMBRIX_STRINGIFY_(x) #x
#define OMBRIX_STRINGIFY(x) OMBRIX_STRINGIFY_(x)
/* "4.2.0", from the numbers above. */
// clang-format off
#define OMBRIX_VERSION_STRING \
  OMBRIX_STRINGIFY(OMBRIX_VERSION_MAJOR) "." \
  OMBRIX_STRINGIFY(OMBRIX_VERSION_MINOR) "." \
  OMBRIX_STRINGIFY(OMBRIX_VERSION_PATCH)
// clang-format on
// NOLINTEND(cppcoreguidelines-macro-usage,*-macro-to-enum)

#endif
