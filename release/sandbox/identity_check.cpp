// identity_check: reads ombrix_vpn_service.exe the way Windows does and checks
// its identity: the version information (fixed file information, translation
// and the six strings), the absence of other well-known version strings, that
// the icon group and the manifest are found in English (United States), and
// that the shell's icon selection picks the intended image for each size.
//
// Usage: identity_check.exe EXE FILE-VERSION VERSION NAME COMPANY COPYRIGHT
// with what the file must say: FILE-VERSION as four numbers (4.2.0.0), the
// version text, the product's display name, its company and copyright line.
// Verify gives the build's values, the tests their own literal copy. A Unix
// absolute path ("/work/...") is taken as the Wine drive Z: path.
// Prints one line for each failed check; exits 0 only if all checks pass.
#include <windows.h>

#include <array>
#include <cstdio>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "report_text.h"

namespace {

using report_text::quoted;

// MAKELANGID packs the sublanguage above the ten bits of the primary language: (1 << 10) | 9 =
// 0x0409. find_english spells that value out in its messages, so the two must change together.
constexpr WORD kLanguage = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr WORD kIconGroupId = 32512;
constexpr WORD kManifestId = 1;

// Owns nothing: the keys are literals and the expected values view wmain's arguments, which live
// as long as the process.
struct VersionString {
  const wchar_t* key;
  std::wstring_view value;
};

// What the file must say, from the command line.
struct Expected {
  DWORD version_ms = 0;
  DWORD version_ls = 0;
  std::array<VersionString, 6> strings;
};

// "4.2.0.0" as the two version words; false unless it is four numbers
// below 65536.
bool parse_file_version(const wchar_t* text, Expected& expected) {
  std::array<unsigned, 4> numbers{};
  wchar_t end = 0;
  if (std::swscanf(text, L"%u.%u.%u.%u%lc", numbers.data(), &numbers[1],
                   &numbers[2], &numbers[3], &end) != 4) {
    return false;
  }
  // Runs before the packing below because a larger number would spill into its neighbour: 4.65536
  // would be packed as 0x00050000 and read as 5.0.
  for (const unsigned number : numbers) {
    if (number > 0xFFFFU) {
      return false;
    }
  }
  expected.version_ms = (DWORD{numbers[0]} << 16) | numbers[1];
  expected.version_ls = (DWORD{numbers[2]} << 16) | numbers[3];
  return true;
}

// Well-known version strings that the program deliberately leaves out.
constexpr const wchar_t* kAbsentStrings[] = {
    L"Comments",     L"InternalName", L"OriginalFilename",
    L"PrivateBuild", L"SpecialBuild", L"LegalTrademarks",
};

// Requested icon size and the RT_ICON id that should be chosen for it.
struct IconChoice {
  // Used as both width and height of the request.
  int size;
  int expected_id;
};

// The ids do not rise with the size: 32 pixels expects id 1 and 16 pixels id 2. A change to the
// icons that renumbers them has to be matched here.
constexpr IconChoice kIconChoices[] = {
    {16, 2}, {24, 3}, {32, 1}, {48, 4}, {64, 5}, {256, 6},
};

// Tally shared by the whole run. A failed check is printed and counted but stops nothing by
// itself, so one run can report several faults; wmain turns the failure count into the exit
// status.
class Checks {
 public:
  // Hands `ok` back so that a caller can stop when its next steps depend on this check, as
  // check_icon_group does. Callers build `detail` before the call, even for a check that passes.
  bool expect(bool ok, const char* what, const std::string& detail) {
    if (ok) {
      ++passed_;
    } else {
      ++failed_;
      std::printf("FAIL %s: %s\n", what, detail.c_str());
    }
    return ok;
  }

  void expect_hex(const char* what, unsigned long expected,
                  unsigned long actual) {
    // The longest text is 38 characters plus the NUL, since unsigned long has 32 bits on Windows
    // and so prints as eight hex digits.
    char detail[80];
    std::snprintf(detail, sizeof detail, "expected 0x%08lx, actual 0x%08lx",
                  expected, actual);
    expect(expected == actual, what, detail);
  }

  [[nodiscard]] int passed() const { return passed_; }
  [[nodiscard]] int failed() const { return failed_; }

 private:
  int passed_ = 0;
  int failed_ = 0;
};

// Queries the root block and compares it field by field. A missing or wrongly sized structure
// gives one failure and returns, because the fields could not be read through the cast.
void check_fixed_info(const void* block, const Expected& expected,
                      Checks& checks) {
  void* value = nullptr;
  UINT length = 0;
  if ((VerQueryValueW(block, L"\\", &value, &length) == 0) ||
      length != sizeof(VS_FIXEDFILEINFO)) {
    checks.expect(false, "VS_FIXEDFILEINFO",
                  "expected " + std::to_string(sizeof(VS_FIXEDFILEINFO)) +
                      " bytes, actual " + std::to_string(length));
    return;
  }
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(value);
  checks.expect_hex("dwSignature", 0xFEEF04BDUL, info->dwSignature);
  checks.expect_hex("dwFileVersionMS", expected.version_ms,
                    info->dwFileVersionMS);
  checks.expect_hex("dwFileVersionLS", expected.version_ls,
                    info->dwFileVersionLS);
  // The product version is held to the same two words as the file version; the command line has a
  // single FILE-VERSION for both.
  checks.expect_hex("dwProductVersionMS", expected.version_ms,
                    info->dwProductVersionMS);
  checks.expect_hex("dwProductVersionLS", expected.version_ls,
                    info->dwProductVersionLS);
  checks.expect_hex("dwFileFlagsMask", 0x3FUL, info->dwFileFlagsMask);
  checks.expect_hex("dwFileFlags", 0UL, info->dwFileFlags);
  checks.expect_hex("dwFileOS", 0x00040004UL, info->dwFileOS);
  checks.expect_hex("dwFileType", 1UL, info->dwFileType);
  checks.expect_hex("dwFileSubtype", 0UL, info->dwFileSubtype);
  checks.expect_hex("dwFileDateMS", 0UL, info->dwFileDateMS);
  checks.expect_hex("dwFileDateLS", 0UL, info->dwFileDateLS);
}

void check_translation(const void* block, Checks& checks) {
  void* value = nullptr;
  UINT length = 0;
  if (VerQueryValueW(block, L"\\VarFileInfo\\Translation", &value, &length) ==
      0) {
    checks.expect(false, "Translation", "not found");
    return;
  }
  // Lists every word found, not just the first pair, so that a failure message also shows surplus
  // translations.
  std::string found;
  const auto* words = static_cast<const WORD*>(value);
  for (UINT i = 0; i < length / sizeof(WORD); ++i) {
    char word[12];
    std::snprintf(word, sizeof word, " 0x%04x", words[i]);
    found += word;
  }
  // The length is tested first, so words[0] and words[1] are read only when the value is exactly
  // one pair of WORDs. The pair is language 0 and code page 0x04B0 (1200), which together name the
  // table "000004b0" that check_strings reads.
  const bool ok =
      length == 2 * sizeof(WORD) && words[0] == 0x0000 && words[1] == 0x04B0;
  checks.expect(ok, "Translation", "expected 0x0000 0x04b0, actual" + found);
}

// Builds the path VerQueryValueW expects, for example \StringFileInfo\000004b0\CompanyName.
std::wstring string_path(const wchar_t* table, const wchar_t* key) {
  return std::wstring(L"\\StringFileInfo\\") + table + L"\\" + key;
}

void check_strings(const void* block, const Expected& expected,
                   Checks& checks) {
  for (const VersionString& s : expected.strings) {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring what = L"string " + std::wstring(s.key);
    if ((VerQueryValueW(block, string_path(L"000004b0", s.key).c_str(), &value,
                        &length) == 0) ||
        value == nullptr) {
      checks.expect(false, quoted(what).c_str(), "not found");
      // Goes on to the next key, so each missing string gets its own failure.
      continue;
    }
    // The length is in characters; the value ends at the first NUL within it.
    const auto* text = static_cast<const wchar_t*>(value);
    std::wstring_view actual(text, length);
    // Without a NUL, find returns npos and substr keeps the whole view, so an unterminated value
    // is still compared within its length.
    actual = actual.substr(0, actual.find(L'\0'));
    checks.expect(actual == s.value, quoted(what).c_str(),
                  "expected " + quoted(s.value) + ", actual " + quoted(actual));
  }
  for (const wchar_t* key : kAbsentStrings) {
    void* value = nullptr;
    UINT length = 0;
    const bool found =
        VerQueryValueW(block, string_path(L"000004b0", key).c_str(), &value,
                       &length) != 0;
    const std::wstring what = L"absent string " + std::wstring(key);
    // A key that is present with an empty value passes as absent; only one with characters in it
    // fails.
    checks.expect(!found || length == 0, quoted(what).c_str(),
                  "expected no value, actual one of " + std::to_string(length) +
                      " characters");
  }
  // Only the language-neutral table exists; an English (US) one must not.
  void* value = nullptr;
  UINT length = 0;
  const bool found =
      VerQueryValueW(block, string_path(L"040904b0", L"CompanyName").c_str(),
                     &value, &length) != 0;
  checks.expect(!found, "string table 040904b0",
                "expected none, actual present");
}

void check_version(const std::wstring& path, const Expected& expected,
                   Checks& checks) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  // Zero means failure, which includes a file with no version resource. None of the version checks
  // can run then, so this counts as a single failure.
  if (size == 0) {
    checks.expect(false, "GetFileVersionInfoSizeW",
                  "error " + std::to_string(GetLastError()));
    return;
  }
  // Must outlive the three checks below: the pointers VerQueryValueW gives them point into this
  // buffer, not to copies.
  std::vector<unsigned char> block(size);
  if (GetFileVersionInfoW(path.c_str(), 0, size, block.data()) == 0) {
    checks.expect(false, "GetFileVersionInfoW",
                  "error " + std::to_string(GetLastError()));
    return;
  }
  check_fixed_info(block.data(), expected, checks);
  check_translation(block.data(), checks);
  check_strings(block.data(), expected, checks);
}

// Called once for each language of the resource; `param` carries the address of find_english's
// vector. Returning TRUE keeps the enumeration going, so that surplus languages are seen too.
BOOL CALLBACK collect_language(HMODULE /*unused*/, LPCWSTR /*unused*/,
                               LPCWSTR /*unused*/, WORD language,
                               LONG_PTR param) {
  reinterpret_cast<std::vector<WORD>*>(param)->push_back(language);
  return TRUE;
}

// The resource must exist in English (US) and in no other language.
HRSRC find_english(HMODULE module, LPCWSTR type, WORD id, const char* what,
                   Checks& checks) {
  // Stays empty if the enumeration finds nothing or fails. The check below then reports "none", so
  // the call's own result is not needed.
  std::vector<WORD> languages;
  EnumResourceLanguagesW(module, type, MAKEINTRESOURCEW(id), collect_language,
                         reinterpret_cast<LONG_PTR>(&languages));
  std::string found;
  for (const WORD language : languages) {
    char text[12];
    std::snprintf(text, sizeof text, " 0x%04x", language);
    found += text;
  }
  checks.expect(languages.size() == 1 && languages[0] == kLanguage, what,
                "expected languages 0x0409, actual" +
                    (found.empty() ? std::string(" none") : found));
  // Looked up even if the language check failed: a resource with a surplus language still has its
  // English content checked by the caller. Null is returned only when this lookup itself fails.
  HRSRC resource =
      FindResourceExW(module, type, MAKEINTRESOURCEW(id), kLanguage);
  checks.expect(resource != nullptr, what, "FindResourceExW in 0x0409 failed");
  return resource;
}

void check_icon_group(HMODULE module, Checks& checks) {
  HRSRC resource = find_english(module, RT_GROUP_ICON, kIconGroupId,
                                "RT_GROUP_ICON 32512", checks);
  if (resource == nullptr) {
    return;
  }
  // Nothing here is to be freed: the locked bytes belong to the module and stay valid until
  // check_resources calls FreeLibrary.
  HGLOBAL loaded = LoadResource(module, resource);
  auto* bits =
      static_cast<BYTE*>(loaded != nullptr ? LockResource(loaded) : nullptr);
  const DWORD size = SizeofResource(module, resource);
  // Has to come before the lookups, as LookupIconIdFromDirectoryEx is given the pointer without
  // any length.
  if (!checks.expect(bits != nullptr && size >= 6, "RT_GROUP_ICON 32512",
                     "could not be loaded")) {
    return;
  }
  for (const IconChoice& choice : kIconChoices) {
    // TRUE asks for an icon rather than a cursor. A failed lookup returns 0, which matches no
    // expected id and so is reported as "actual id 0".
    const int chosen = LookupIconIdFromDirectoryEx(
        bits, TRUE, choice.size, choice.size, LR_DEFAULTCOLOR);
    char what[48];
    std::snprintf(what, sizeof what, "icon chosen for %dx%d", choice.size,
                  choice.size);
    checks.expect(chosen == choice.expected_id, what,
                  "expected id " + std::to_string(choice.expected_id) +
                      ", actual " + std::to_string(chosen));
  }
}

void check_manifest(HMODULE module, Checks& checks) {
  HRSRC resource =
      find_english(module, RT_MANIFEST, kManifestId, "RT_MANIFEST 1", checks);
  if (resource == nullptr) {
    return;
  }
  HGLOBAL loaded = LoadResource(module, resource);
  const auto* bytes = static_cast<const char*>(
      loaded != nullptr ? LockResource(loaded) : nullptr);
  const DWORD size = SizeofResource(module, resource);
  // Bounded by the resource size because the bytes need not end in a NUL. If loading failed, the
  // view is empty and the search below fails the check.
  const std::string_view text =
      bytes != nullptr ? std::string_view(bytes, size) : std::string_view();
  // A plain byte search, not XML parsing. The double quotes are part of the pattern, so the name
  // must be a complete quoted value; single quotes or a UTF-16 manifest would not match.
  checks.expect(text.find("\"Microsoft.Windows.Common-Controls\"") !=
                    std::string_view::npos,
                "RT_MANIFEST 1 content",
                "expected the Common-Controls dependency, not found");
}

void check_resources(const std::wstring& path, Checks& checks) {
  // Maps the file for its resources only: none of its code runs and its imports are not resolved.
  HMODULE module =
      LoadLibraryExW(path.c_str(), nullptr,
                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    checks.expect(false, "LoadLibraryExW",
                  "error " + std::to_string(GetLastError()));
    return;
  }
  check_icon_group(module, checks);
  check_manifest(module, checks);
  // Only after both checks, since they read resource memory that goes away with the module.
  FreeLibrary(module);
}

}  // namespace

// The entry point, which the C runtime finds by name.
// NOLINTNEXTLINE(misc-use-internal-linkage)
int wmain(int argc, wchar_t** argv) {
  Expected expected;
  // The count, six arguments plus the program name, is tested first so that argv[2] exists when it
  // is parsed. Status 2 keeps a wrong call apart from failed checks, which give 1.
  if (argc != 7 || !parse_file_version(argv[2], expected)) {
    std::fprintf(stderr,
                 "usage: identity_check.exe EXE FILE-VERSION VERSION NAME "
                 "COMPANY COPYRIGHT\n");
    return 2;
  }
  const std::wstring_view version = argv[3];
  const std::wstring_view name = argv[4];
  // Four arguments fill six strings: the name serves FileDescription and ProductName, the version
  // text FileVersion and ProductVersion.
  expected.strings = {{
      {L"CompanyName", argv[5]},
      {L"FileDescription", name},
      {L"FileVersion", version},
      {L"LegalCopyright", argv[6]},
      {L"ProductName", name},
      {L"ProductVersion", version},
  }};
  // "/work/a.exe" becomes "Z:\work\a.exe"; a path that does not start with a slash is passed on as
  // it is.
  const std::wstring path = report_text::windows_path(argv[1]);
  Checks checks;
  check_version(path, expected, checks);
  // Runs whatever check_version found; the two open the file separately and share only the tally.
  check_resources(path, checks);
  std::printf("identity: %d passed, %d failed\n", checks.passed(),
              checks.failed());
  return checks.failed() == 0 ? 0 : 1;
}
