#include "stderr_win32.h"

#include <windows.h>

#include "byte_path_write.h"
#include "stderr_writer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace ombrix {
namespace {

// The portable header's copies of the SDK's numbers.
static_assert(error_invalid_handle == ERROR_INVALID_HANDLE);
static_assert(utf8_code_page == CP_UTF8);

// WCHAR and char16_t are both UTF-16 code units on Windows; the casts
// between them below only rename the type at the API's edge.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

wchar_t* as_wchar(char16_t* units) {
  return reinterpret_cast<wchar_t*>(units);  // NOLINT(*-reinterpret-cast)
}
const wchar_t* as_wchar(const char16_t* units) {
  return reinterpret_cast<const wchar_t*>(units);  // NOLINT(*-reinterpret-cast)
}

DWORD clamp_to_dword(std::size_t size) {
  return static_cast<DWORD>(
      std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
}

CallResult last_error() { return {.error = GetLastError()}; }

}  // namespace

StderrTarget Win32Stderr::find_stderr() {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  // Null: the process has no standard error. INVALID_HANDLE_VALUE: a parent
  // stored that value as the handle, which GetStdHandle hands back without
  // setting an error, so GetLastError would only tell a stale one. Neither
  // is a standard error to write to.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return {.error = ERROR_INVALID_HANDLE};
  }
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode) == FALSE) {
    return {.handle = handle};  // a file or a pipe
  }
  return {.handle = handle,
          .is_console = true,
          .output_code_page = GetConsoleOutputCP()};
}

CallResult Win32Stderr::utf8_to_utf16(std::span<const char> bytes,
                                      std::span<char16_t> out) {
  if (bytes.empty()) {
    return {};
  }
  const int units = MultiByteToWideChar(
      CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
      static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)),
      as_wchar(out.data()),
      static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX)));
  if (units == 0) {
    return last_error();
  }
  return {.count = static_cast<std::size_t>(units)};
}

CallResult Win32Stderr::write_console(void* console,
                                      std::span<const char16_t> units) {
  DWORD written = 0;
  if (WriteConsoleW(console, as_wchar(units.data()),
                    clamp_to_dword(units.size()), &written, nullptr) == FALSE) {
    return last_error();
  }
  return {.count = written};
}

CallResult Win32Stderr::write_bytes(void* handle, std::span<const char> bytes) {
  const ByteWriteResult written =
      byte_path_write(handle, bytes.data(), clamp_to_dword(bytes.size()));
  return {.count = static_cast<std::size_t>(written.taken),
          .error = written.error,
          .still_pending = written.still_pending != 0};
}

std::size_t Win32Stderr::system_message(std::uint32_t error,
                                        std::span<char> text) {
  // As large as FormatMessageW may fill: a message that does not fit makes
  // it fail rather than cut. Every unit becomes at most 3 UTF-8 bytes.
  std::array<wchar_t, system_message_units + 1> message{};
  static_assert(sizeof message == std::size_t{64} * 1024);
  const DWORD units = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      error, 0, message.data(), static_cast<DWORD>(message.size()), nullptr);
  if (units == 0) {
    return 0;
  }
  const int bytes = WideCharToMultiByte(
      CP_UTF8, 0, message.data(), static_cast<int>(units), text.data(),
      static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX)), nullptr,
      nullptr);
  return bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

}  // namespace ombrix
