// How the Windows-side checks show text in a report, and reach a path given
// from Linux. Shared by the release's identity check and the test programs.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace report_text {

// Text as a C string literal, for reports: printable ASCII as it is,
// anything else escaped.
template <typename Char>
std::string quoted(std::basic_string_view<Char> text) {
  std::string out = "\"";
  for (const Char c : text) {
    const auto code =
        static_cast<unsigned>(c) & (sizeof(Char) == 1 ? 0xFFU : 0xFFFFU);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (code >= 0x20 && code < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape,
                    sizeof(Char) == 1 ? "\\x%02x" : "\\u%04x", code);
      out += escape;
    }
  }
  return out + "\"";
}

inline std::string quoted(const std::string& text) {
  return quoted(std::string_view(text));
}
inline std::string quoted(const std::wstring& text) {
  return quoted(std::wstring_view(text));
}

// A path as Windows takes it: a Unix absolute path ("/work/...") is reached
// through Wine's drive Z:.
inline std::wstring windows_path(const wchar_t* path) {
  std::wstring result = path;
  if (result.empty() || result.front() != L'/') {
    return result;
  }
  for (wchar_t& c : result) {
    if (c == L'/') {
      c = L'\\';
    }
  }
  return L"Z:" + result;
}

}  // namespace report_text
