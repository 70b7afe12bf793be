// writer_check: drives the program's own writer and Windows layer inside
// this process, against the real Windows APIs, where a parent process could
// not set the stage or see the result.
//
// Usage: writer_check.exe [CASE...]
//   invalid-handle-value  standard error set to INVALID_HANDLE_VALUE, with a
//                         stale error on the thread
//   diagnostic            the line written when standard error fails
//   console-text          long non-ASCII text on a code page 437 console
//                         (needs a real console: run under `wine --console`)
// Runs the cases named, or all; prints "PASS <case>" or "FAIL <case>:
// <reason>" for each, and exits with 0 when all passed.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "case_runner.h"
#include "expected_values.h"
#include "stderr_win32.h"
#include "stderr_writer.h"

namespace {

using case_runner::fail;
using case_runner::quoted;
using ombrix::CallResult;
using ombrix::StderrTarget;
using ombrix::Win32Stderr;

constexpr DWORD kErrorInvalidHandle = 6;
constexpr DWORD kErrorNoData = 232;
constexpr std::uint32_t kStatusNoticeGiven = EXPECTED_STATUS_NOTICE_GIVEN;
constexpr std::uint32_t kStatusAbnormalEnd = EXPECTED_STATUS_ABNORMAL_END;

// Restores standard error when it goes out of scope.
class SavedStderr {
 public:
  SavedStderr() : saved_(GetStdHandle(STD_ERROR_HANDLE)) {}
  SavedStderr(const SavedStderr&) = delete;
  SavedStderr& operator=(const SavedStderr&) = delete;
  ~SavedStderr() { SetStdHandle(STD_ERROR_HANDLE, saved_); }

 private:
  HANDLE saved_;
};

// The real Windows layer, counting the write calls it is asked for, and
// switching standard error to `next_stderr` (when set) once the first write
// has been made: the writer looks standard error up for every write, so
// what it writes next goes there.
class ObservedStderr {
 public:
  HANDLE next_stderr = nullptr;
  int writes = 0;

  static StderrTarget find_stderr() { return Win32Stderr::find_stderr(); }
  static CallResult utf8_to_utf16(std::span<const char> bytes,
                                  std::span<char16_t> out) {
    return Win32Stderr::utf8_to_utf16(bytes, out);
  }
  CallResult write_console(void* console, std::span<const char16_t> units) {
    return after_write(Win32Stderr::write_console(console, units));
  }
  CallResult write_bytes(void* handle, std::span<const char> bytes) {
    return after_write(Win32Stderr::write_bytes(handle, bytes));
  }
  static std::size_t system_message(std::uint32_t error, std::span<char> text) {
    return Win32Stderr::system_message(error, text);
  }

 private:
  CallResult after_write(CallResult result) {
    if (++writes == 1 && next_stderr != nullptr) {
      SetStdHandle(STD_ERROR_HANDLE, next_stderr);
    }
    return result;
  }
};

static_assert(ombrix::StderrSink<ObservedStderr>);

// INVALID_HANDLE_VALUE as standard error means there is none, whatever
// error the thread last held: the notice is dropped, with status 1.
int case_invalid_handle_value() {
  const SavedStderr saved;
  int failed = 0;
  for (const DWORD stale : {0UL, 5UL, 87UL, 232UL}) {
    SetStdHandle(STD_ERROR_HANDLE, INVALID_HANDLE_VALUE);
    SetLastError(stale);
    const StderrTarget target = Win32Stderr::find_stderr();
    if (target.error != kErrorInvalidHandle) {
      failed = fail("stale error %lu: lookup gave error %u, expected %lu",
                    stale, target.error, kErrorInvalidHandle);
    }

    SetLastError(stale);
    ObservedStderr observed;
    const auto status = static_cast<std::uint32_t>(
        ombrix::write_notice("any notice\n", observed));
    if (status != kStatusNoticeGiven || observed.writes != 0) {
      failed = fail(
          "stale error %lu: status %u after %d writes, expected %u after 0",
          stale, status, observed.writes, kStatusNoticeGiven);
    }
  }
  return failed;
}

// A temporary file, removed when this goes out of scope.
class TemporaryFile {
 public:
  TemporaryFile() {
    wchar_t folder[MAX_PATH];
    if (GetTempPathW(MAX_PATH, folder) != 0 &&
        GetTempFileNameW(folder, L"omb", 0, path_) != 0) {
      handle_ = CreateFileW(path_, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
      DeleteFileW(path_);
    }
  }
  [[nodiscard]] HANDLE handle() const { return handle_; }

  // Everything written to the file so far.
  [[nodiscard]] std::string content() const {
    std::string text(4096, '\0');
    DWORD count = 0;
    SetFilePointer(handle_, 0, nullptr, FILE_BEGIN);
    if (ReadFile(handle_, text.data(), static_cast<DWORD>(text.size()), &count,
                 nullptr) == 0) {
      count = 0;
    }
    text.resize(count);
    return text;
  }

 private:
  wchar_t path_[MAX_PATH] = {};
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The notice's write fails on a pipe nobody reads; the line that says so,
// with the system's own message for the error, reaches the next standard
// error, and the status is 101.
int case_diagnostic() {
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  if (CreatePipe(&reader, &writer, nullptr, 0) == 0) {
    return fail("CreatePipe failed with error %lu", GetLastError());
  }
  CloseHandle(reader);
  const TemporaryFile file;
  if (file.handle() == INVALID_HANDLE_VALUE) {
    CloseHandle(writer);
    return fail("making a temporary file failed with error %lu",
                GetLastError());
  }

  const SavedStderr saved;
  SetStdHandle(STD_ERROR_HANDLE, writer);
  ObservedStderr observed;
  observed.next_stderr = file.handle();
  const auto status = static_cast<std::uint32_t>(
      ombrix::write_notice("The notice.\n", observed));
  CloseHandle(writer);

  // The system's message for ERROR_NO_DATA (232): Windows' and Wine's.
  constexpr std::string_view expected[] = {
      "failed printing to stderr: The pipe is being closed. (os error 232)\n",
      "failed printing to stderr: Pipe closed. (os error 232)\n",
  };
  static_assert(kErrorNoData == 232);
  const std::string written = file.content();
  if (status != kStatusAbnormalEnd || observed.writes != 2 ||
      (written != expected[0] && written != expected[1])) {
    return fail(
        "status %u after %d writes, and standard error got %s; expected "
        "status %u after 2 writes, and %s or %s",
        status, observed.writes, quoted(written).c_str(), kStatusAbnormalEnd,
        quoted(expected[0]).c_str(), quoted(expected[1]).c_str());
  }
  return 0;
}

// Pieces of text, as UTF-8 and as the UTF-16 a console shows for them.
struct Piece {
  std::string_view utf8;
  std::u16string_view utf16;
};
constexpr Piece kPieces[] = {
    {"a", u"a"},
    {"\xC3\xA9", u"\u00E9"},                // é, 2 bytes
    {"\xE2\x82\xAC", u"\u20AC"},            // €, 3 bytes
    {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},  // 😀, 4 bytes, a surrogate pair
    {"\xF0\x9D\x84\x9E", u"\xD834\xDD1E"},  // 𝄞, 4 bytes, a surrogate pair
    {"\xC3\x9F", u"\u00DF"},                // ß, 2 bytes
};

// Reads `count` cells of the screen from its top left corner on.
std::u16string read_screen(HANDLE console, DWORD count) {
  std::wstring cells(count, L'\0');
  DWORD read = 0;
  if (ReadConsoleOutputCharacterW(console, cells.data(), count, {0, 0},
                                  &read) == 0) {
    fail("ReadConsoleOutputCharacterW failed with error %lu", GetLastError());
    read = 0;
  }
  cells.resize(read);
  return {cells.begin(), cells.end()};
}

// Clears the screen buffer, leaving the cursor at the top left.
bool clear_screen(HANDLE console, COORD size) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  const DWORD cells = static_cast<DWORD>(size.X) * static_cast<DWORD>(size.Y);
  DWORD done = 0;
  if (GetConsoleScreenBufferInfo(console, &info) == 0 ||
      FillConsoleOutputCharacterW(console, L' ', cells, {0, 0}, &done) == 0 ||
      FillConsoleOutputAttribute(console, info.wAttributes, cells, {0, 0},
                                 &done) == 0 ||
      SetConsoleCursorPosition(console, {0, 0}) == 0) {
    fail("clearing the console failed with error %lu", GetLastError());
    return false;
  }
  return true;
}

// Text of more than 4096 bytes, mixing characters of every UTF-8 length,
// goes to a code page 437 console through the conversion and WriteConsoleW
// in chunks. Each run starts the pieces at another offset, so that the cut
// at 4096 bytes falls at every position inside a character, and the screen
// must show each character once, in order.
int case_console_text() {
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) {
    return fail("opening CONOUT$ failed with error %lu; is this a console?",
                GetLastError());
  }
  // Room for the longest text below, so that nothing scrolls away.
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(console, &info) == 0) {
    CloseHandle(console);
    return fail("GetConsoleScreenBufferInfo failed with error %lu",
                GetLastError());
  }
  const auto rows_needed = static_cast<SHORT>((4000 / info.dwSize.X) + 2);
  const COORD size = {info.dwSize.X, std::max(info.dwSize.Y, rows_needed)};
  const UINT original_code_page = GetConsoleOutputCP();
  if ((size.Y > info.dwSize.Y &&
       SetConsoleScreenBufferSize(console, size) == 0) ||
      SetConsoleOutputCP(437) == 0) {
    CloseHandle(console);
    return fail("setting up the console failed with error %lu", GetLastError());
  }

  const SavedStderr saved;
  SetStdHandle(STD_ERROR_HANDLE, console);
  int failed = 0;
  for (std::size_t offset = 0; offset < 4; ++offset) {
    std::string text(offset, 'a');
    std::u16string expected(offset, u'a');
    while (text.size() < 5000) {
      for (const Piece& piece : kPieces) {
        text += piece.utf8;
        expected += piece.utf16;
      }
    }
    if (!clear_screen(console, size)) {
      failed = 1;
      break;
    }
    ObservedStderr observed;
    const ombrix::WriteOutcome outcome = ombrix::write_all(text, observed);
    // The text, then the rest of its last row and a row that stays blank.
    const auto width = static_cast<std::size_t>(size.X);
    const std::u16string shown =
        read_screen(console, static_cast<DWORD>(expected.size() + width));
    const std::u16string blank(width, u' ');
    if (outcome.status != ombrix::WriteStatus::complete ||
        shown != expected + blank) {
      std::size_t first = 0;
      while (first < shown.size() && first < expected.size() &&
             shown[first] == expected[first]) {
        ++first;
      }
      const std::u16string_view seen(shown);
      const std::u16string_view wanted(expected);
      failed = fail(
          "offset %zu: outcome %d, error %u; the screen differs from unit "
          "%zu of %zu: shows %s, expected %s",
          offset, static_cast<int>(outcome.status), outcome.error, first,
          expected.size(), quoted(seen.substr(first, 12)).c_str(),
          quoted(wanted.substr(first, 12)).c_str());
    }
    if (observed.writes < 2) {
      failed =
          fail("offset %zu: %d write for %zu bytes, expected chunks of 4096",
               offset, observed.writes, text.size());
    }
  }
  SetConsoleOutputCP(original_code_page);
  CloseHandle(console);
  return failed;
}

constexpr case_runner::Case kCases[] = {
    {L"invalid-handle-value", case_invalid_handle_value},
    {L"diagnostic", case_diagnostic},
    {L"console-text", case_console_text},
};

}  // namespace

// The entry point, which the C runtime finds by name.
// NOLINTNEXTLINE(misc-use-internal-linkage)
int wmain(int argc, wchar_t** argv) {
  return case_runner::run_cases(
      kCases, std::span(argv + 1, static_cast<std::size_t>(argc - 1)));
}
