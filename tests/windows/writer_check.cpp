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
//   failed-wait           an overlapped write whose wait fails
//   partial-bytes         NtWriteFile taking fewer bytes than offered, on a
//                         file and a pipe
//   partial-console       WriteConsoleW taking fewer units than offered, on a
//                         code page 437 console (needs a real console)
// Runs the cases named, or all; prints "PASS <case>" or "FAIL <case>:
// <reason>" for each, and exits with 0 when all passed.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <span>
#include <string>
#include <string_view>

#include "case_runner.h"
#include "expected_values.h"
#include "report_text.h"
#include "stderr_win32.h"
#include "stderr_writer.h"

namespace {

using case_runner::fail;
using ombrix::CallResult;
using ombrix::StderrTarget;
using ombrix::Win32Stderr;
using report_text::quoted;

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

// This process's console screen at code page 437, as standard error, with
// room for `cells` cells so that nothing written scrolls away. The code
// page and standard error are restored when it goes out of scope.
class CodePage437Console {
 public:
  explicit CodePage437Console(std::size_t cells)
      : handle_(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr)) {
    if (handle_ == INVALID_HANDLE_VALUE) {
      fail("opening CONOUT$ failed with error %lu; is this a console?",
           GetLastError());
      return;
    }
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(handle_, &info) == 0) {
      fail("GetConsoleScreenBufferInfo failed with error %lu", GetLastError());
      return;
    }
    const auto width = static_cast<std::size_t>(info.dwSize.X);
    const auto rows_needed = static_cast<SHORT>((cells / width) + 2);
    size_ = {info.dwSize.X, std::max(info.dwSize.Y, rows_needed)};
    original_code_page_ = GetConsoleOutputCP();
    if ((size_.Y > info.dwSize.Y &&
         SetConsoleScreenBufferSize(handle_, size_) == 0) ||
        SetConsoleOutputCP(437) == 0) {
      fail("setting up the console failed with error %lu", GetLastError());
      return;
    }
    SetStdHandle(STD_ERROR_HANDLE, handle_);
    ready_ = true;
  }
  CodePage437Console(const CodePage437Console&) = delete;
  CodePage437Console& operator=(const CodePage437Console&) = delete;
  ~CodePage437Console() {
    if (original_code_page_ != 0) {
      SetConsoleOutputCP(original_code_page_);
    }
    if (handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
    }
  }

  // False when it could not be set up; fail() has said why.
  [[nodiscard]] bool ready() const { return ready_; }

  // Clears the screen, writes `text` through `sink`, and checks that the
  // screen then shows `expected` and the rest of its last row and one more
  // row blank. Says how it differs, for `run`, when it does not.
  template <typename Sink>
  bool shows(std::string_view text, std::u16string_view expected, Sink& sink,
             const char* run) {
    if (!clear()) {
      return false;
    }
    const ombrix::WriteOutcome outcome = ombrix::write_all(text, sink);
    const auto width = static_cast<std::size_t>(size_.X);
    const std::u16string shown =
        read_screen(handle_, static_cast<DWORD>(expected.size() + width));
    const std::u16string wanted =
        std::u16string(expected) + std::u16string(width, u' ');
    if (outcome.status == ombrix::WriteStatus::complete && shown == wanted) {
      return true;
    }
    std::size_t first = 0;
    while (first < shown.size() && first < wanted.size() &&
           shown[first] == wanted[first]) {
      ++first;
    }
    const std::u16string_view seen(shown);
    fail(
        "%s: outcome %d, error %u; the screen differs from unit %zu of %zu: "
        "shows %s, expected %s",
        run, static_cast<int>(outcome.status), outcome.error, first,
        expected.size(), quoted(seen.substr(first, 12)).c_str(),
        quoted(expected.substr(first, 12)).c_str());
    return false;
  }

 private:
  // Clears the screen buffer, leaving the cursor at the top left.
  bool clear() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const DWORD cells =
        static_cast<DWORD>(size_.X) * static_cast<DWORD>(size_.Y);
    DWORD done = 0;
    if (GetConsoleScreenBufferInfo(handle_, &info) == 0 ||
        FillConsoleOutputCharacterW(handle_, L' ', cells, {0, 0}, &done) == 0 ||
        FillConsoleOutputAttribute(handle_, info.wAttributes, cells, {0, 0},
                                   &done) == 0 ||
        SetConsoleCursorPosition(handle_, {0, 0}) == 0) {
      fail("clearing the console failed with error %lu", GetLastError());
      return false;
    }
    return true;
  }

  const SavedStderr saved_;
  HANDLE handle_;
  COORD size_{};
  UINT original_code_page_ = 0;
  bool ready_ = false;
};

// Text of at least `length` bytes made of the pieces, starting with
// `offset` ASCII letters, as UTF-8 and as the console shows it.
struct PieceText {
  std::string utf8;
  std::u16string utf16;
};
PieceText piece_text(std::size_t offset, std::size_t length) {
  PieceText text{std::string(offset, 'a'), std::u16string(offset, u'a')};
  while (text.utf8.size() < length) {
    for (const Piece& piece : kPieces) {
      text.utf8 += piece.utf8;
      text.utf16 += piece.utf16;
    }
  }
  return text;
}

// Text of more than 4096 bytes, mixing characters of every UTF-8 length,
// goes to a code page 437 console through the conversion and WriteConsoleW
// in chunks. Each run starts the pieces at another offset, so that the cut
// at 4096 bytes falls at every position inside a character, and the screen
// must show each character once, in order.
int case_console_text() {
  CodePage437Console console(5100);
  if (!console.ready()) {
    return 1;
  }
  int failed = 0;
  for (std::size_t offset = 0; offset < 4; ++offset) {
    const PieceText text = piece_text(offset, 5000);
    ObservedStderr observed;
    char run[32];
    std::snprintf(run, sizeof run, "offset %zu", offset);
    if (!console.shows(text.utf8, text.utf16, observed, run)) {
      failed = 1;
    }
    if (observed.writes < 2) {
      failed =
          fail("offset %zu: %d write for %zu bytes, expected chunks of 4096",
               offset, observed.writes, text.utf8.size());
    }
  }
  return failed;
}

// The slot of this program's import address table through which it calls
// `function` of `module`, or nullptr. The writer's calls go through these
// slots, so what a slot points at is what the writer calls.
void** import_slot(const char* module, const char* function) {
  // NOLINTNEXTLINE(*-reinterpret-cast)
  const auto* base = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
  const auto at = [base](DWORD rva) { return base + rva; };
  // The SDK's image structures are read in place, and its thunks are
  // unions whose member the import descriptor's field decides.
  // NOLINTBEGIN(*-reinterpret-cast,*-union-access)
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(
      at(static_cast<DWORD>(dos->e_lfanew)));
  const IMAGE_DATA_DIRECTORY& imports =
      headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (const auto* library = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
           at(imports.VirtualAddress));
       library->Name != 0; ++library) {
    if (lstrcmpiA(reinterpret_cast<const char*>(at(library->Name)), module) !=
        0) {
      continue;
    }
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(
        at(library->OriginalFirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(
        const_cast<BYTE*>(at(library->FirstThunk)));  // NOLINT(*-const-cast)
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
        continue;
      }
      const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(
          at(static_cast<DWORD>(names->u1.AddressOfData)));
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) ==
          0) {
        return reinterpret_cast<void**>(&slots->u1.Function);
      }
    }
  }
  // NOLINTEND(*-reinterpret-cast,*-union-access)
  return nullptr;
}

// Points an import slot at `replacement` for as long as this lives.
class PatchedImport {
 public:
  PatchedImport(const char* module, const char* function, void* replacement)
      : slot_(import_slot(module, function)) {
    if (slot_ == nullptr) {
      fail("this program does not import %s from %s", function, module);
    } else if (!exchange(replacement, original_)) {
      slot_ = nullptr;
    }
  }
  PatchedImport(const PatchedImport&) = delete;
  PatchedImport& operator=(const PatchedImport&) = delete;
  ~PatchedImport() {
    if (slot_ != nullptr) {
      void* replaced = nullptr;
      exchange(original_, replaced);
    }
  }

  // False when the slot could not be patched; fail() has said why.
  [[nodiscard]] bool ready() const { return slot_ != nullptr; }
  // What the slot pointed at before.
  [[nodiscard]] void* original() const { return original_; }

 private:
  bool exchange(void* value, void*& previous) {
    DWORD protection = 0;
    if (VirtualProtect(static_cast<void*>(slot_), sizeof *slot_, PAGE_READWRITE,
                       &protection) == 0) {
      fail("VirtualProtect failed with error %lu", GetLastError());
      return false;
    }
    previous = *slot_;
    *slot_ = value;
    VirtualProtect(static_cast<void*>(slot_), sizeof *slot_, protection,
                   &protection);
    return true;
  }

  void** slot_;
  void* original_ = nullptr;
};

// Casts between a function and the pointer an import slot holds.
template <typename Function>
void* as_slot(Function* function) {
  return reinterpret_cast<void*>(function);  // NOLINT(*-reinterpret-cast)
}
template <typename Function>
Function* from_slot(void* slot) {
  return reinterpret_cast<Function*>(slot);  // NOLINT(*-reinterpret-cast)
}

// What the shortening stand-ins below pass on: the real function, at most
// `limit` bytes or units per call, and how many calls they shortened.
struct Shortening {
  void* real = nullptr;
  unsigned long limit = 0;
  int shortened = 0;
};
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
Shortening shortening;

// NtWriteFile as ntdll exports it; the pointers are the I/O status block,
// the APC routine and its context, the buffer, the offset and the key.
using NtWriteFileFunction = LONG WINAPI(HANDLE, HANDLE, void*, void*, void*,
                                        void*, ULONG, void*, void*);

// NtWriteFile given at most `shortening.limit` of the bytes: the system
// takes those and says so, as it may take fewer than offered.
LONG WINAPI shortened_nt_write_file(HANDLE handle, HANDLE event, void* routine,
                                    void* context, void* status_block,
                                    void* buffer, ULONG length, void* offset,
                                    void* key) {
  if (length > shortening.limit) {
    length = shortening.limit;
    ++shortening.shortened;
  }
  return from_slot<NtWriteFileFunction>(shortening.real)(
      handle, event, routine, context, status_block, buffer, length, offset,
      key);
}

// WriteConsoleW given at most `shortening.limit` of the units: the console
// shows those and says so.
BOOL WINAPI shortened_write_console(HANDLE console, const void* units,
                                    DWORD length, DWORD* written,
                                    void* reserved) {
  if (length > shortening.limit) {
    length = shortening.limit;
    ++shortening.shortened;
  }
  return from_slot<decltype(WriteConsoleW)>(shortening.real)(
      console, units, length, written, reserved);
}

// Everything that arrives at the reading end of a pipe whose writing end
// has been closed.
std::string drain(HANDLE reader) {
  std::string received;
  char buffer[512];
  DWORD count = 0;
  while (ReadFile(reader, buffer, sizeof buffer, &count, nullptr) != 0 &&
         count > 0) {
    received.append(buffer, count);
  }
  return received;
}

// A wait that Windows refuses, as it refuses one on a handle opened without
// SYNCHRONIZE access. Wine does not check that access, and its real wait
// would last for ever on the pipe below.
constexpr LONG kStatusAccessDenied = static_cast<LONG>(0xC0000022);
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
int refused_waits = 0;
LONG WINAPI refused_wait(HANDLE /*handle*/, BOOLEAN /*alertable*/,
                         void* /*timeout*/) {
  ++refused_waits;
  return kStatusAccessDenied;
}

// An overlapped write that is left pending, on a handle without SYNCHRONIZE
// access, so that waiting for it fails: that is a system error, reported
// with the wait's own error (ERROR_ACCESS_DENIED) on the next standard
// error, and the status is 101.
int case_failed_wait() {
  const PatchedImport patch("ntdll.dll", "ZwWaitForSingleObject",
                            as_slot(&refused_wait));
  if (!patch.ready()) {
    return 1;
  }
  refused_waits = 0;
  wchar_t name[96];
  std::swprintf(name, sizeof name / sizeof name[0],
                L"\\\\.\\pipe\\ombrix-wait-%lu-%llu", GetCurrentProcessId(),
                GetTickCount64());
  // A pipe that buffers one byte and is never read: the write stays
  // pending.
  HANDLE server = CreateNamedPipeW(name,
                                   PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED |
                                       FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE |
                                       PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   1, 0, 1, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) {
    return fail("CreateNamedPipeW failed with error %lu", GetLastError());
  }
  HANDLE client = CreateFileW(name, FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  if (client == INVALID_HANDLE_VALUE) {
    CloseHandle(server);
    return fail("opening the pipe client failed with error %lu",
                GetLastError());
  }
  const TemporaryFile file;
  if (file.handle() == INVALID_HANDLE_VALUE) {
    CloseHandle(client);
    CloseHandle(server);
    return fail("making a temporary file failed with error %lu",
                GetLastError());
  }

  std::uint32_t status = 0;
  ObservedStderr observed;
  {
    const SavedStderr saved;
    SetStdHandle(STD_ERROR_HANDLE, client);
    observed.next_stderr = file.handle();
    status = static_cast<std::uint32_t>(
        ombrix::write_notice("The notice.\n", observed));
  }
  CloseHandle(client);
  CloseHandle(server);

  // The system's message for the error lies between these two, whatever
  // its wording.
  constexpr std::string_view opening = "failed printing to stderr: ";
  constexpr std::string_view ending = " (os error 5)\n";
  const std::string written = file.content();
  if (refused_waits != 1) {
    return fail("the write waited %d times, expected once", refused_waits);
  }
  if (status != kStatusAbnormalEnd || observed.writes != 2 ||
      written.size() <= opening.size() + ending.size() ||
      !written.starts_with(opening) || !written.ends_with(ending)) {
    return fail(
        "status %u after %d writes, and standard error got %s; expected "
        "status %u after 2 writes, and %s, a message and %s",
        status, observed.writes, quoted(written).c_str(), kStatusAbnormalEnd,
        quoted(opening).c_str(), quoted(ending).c_str());
  }
  return 0;
}

// The limits per call the system is made to impose below: a byte or unit
// at a time, and counts that cut the text at every place in a character.
constexpr unsigned long kLimits[] = {1, 3, 7, 40};

// NtWriteFile takes only part of each write, on a file and on a pipe: the
// writer goes on from where the system stopped, one call for each part,
// and the file or pipe holds the whole text once.
int case_partial_bytes() {
  const PatchedImport patch("ntdll.dll", "NtWriteFile",
                            as_slot(&shortened_nt_write_file));
  if (!patch.ready()) {
    return 1;
  }
  shortening = {.real = patch.original()};
  const std::string text = piece_text(1, 100).utf8;
  int failed = 0;
  for (const unsigned long limit : kLimits) {
    for (const bool to_pipe : {false, true}) {
      const TemporaryFile file;
      HANDLE reader = nullptr;
      HANDLE writer = file.handle();
      if (to_pipe && CreatePipe(&reader, &writer, nullptr, 4096) == 0) {
        return fail("CreatePipe failed with error %lu", GetLastError());
      }
      if (writer == INVALID_HANDLE_VALUE) {
        return fail("making a temporary file failed with error %lu",
                    GetLastError());
      }
      shortening.limit = limit;
      shortening.shortened = 0;
      ObservedStderr observed;
      ombrix::WriteOutcome outcome;
      {
        const SavedStderr saved;
        SetStdHandle(STD_ERROR_HANDLE, writer);
        outcome = ombrix::write_all(text, observed);
      }
      std::string written;
      if (to_pipe) {
        CloseHandle(writer);
        written = drain(reader);
        CloseHandle(reader);
      } else {
        written = file.content();
      }
      const auto calls = static_cast<int>((text.size() + limit - 1) / limit);
      if (outcome.status != ombrix::WriteStatus::complete ||
          observed.writes != calls || shortening.shortened != calls - 1 ||
          written != text) {
        failed = fail(
            "%s, %lu bytes a call: outcome %d, error %u after %d writes, %d "
            "of them shortened, and %s got %s; expected the whole text "
            "after %d writes, %d shortened",
            to_pipe ? "pipe" : "file", limit, static_cast<int>(outcome.status),
            outcome.error, observed.writes, shortening.shortened,
            to_pipe ? "the pipe" : "the file", quoted(written).c_str(), calls,
            calls - 1);
      }
    }
  }
  return failed;
}

// WriteConsoleW takes only part of each chunk on a code page 437 console,
// cutting surrogate pairs as well: the writer goes on from where the
// console stopped, and the screen shows each character once, in order.
int case_partial_console() {
  const PieceText text = piece_text(1, 300);
  CodePage437Console console(text.utf16.size());
  if (!console.ready()) {
    return 1;
  }
  const PatchedImport patch("kernel32.dll", "WriteConsoleW",
                            as_slot(&shortened_write_console));
  if (!patch.ready()) {
    return 1;
  }
  shortening = {.real = patch.original()};
  int failed = 0;
  for (const unsigned long limit : kLimits) {
    shortening.limit = limit;
    shortening.shortened = 0;
    ObservedStderr observed;
    char run[40];
    std::snprintf(run, sizeof run, "%lu units a call", limit);
    const bool shown = console.shows(text.utf8, text.utf16, observed, run);
    const auto least =
        static_cast<int>((text.utf16.size() + limit - 1) / limit);
    if (shown && (observed.writes < least || shortening.shortened == 0)) {
      failed = fail(
          "%s: %d writes, %d of them shortened; expected at least %d "
          "writes, some shortened",
          run, observed.writes, shortening.shortened, least);
    }
    if (!shown) {
      failed = 1;
    }
  }
  return failed;
}

constexpr case_runner::Case kCases[] = {
    {L"invalid-handle-value", case_invalid_handle_value},
    {L"diagnostic", case_diagnostic},
    {L"console-text", case_console_text},
    {L"failed-wait", case_failed_wait},
    {L"partial-bytes", case_partial_bytes},
    {L"partial-console", case_partial_console},
};

}  // namespace

// The entry point, which the C runtime finds by name.
// NOLINTNEXTLINE(misc-use-internal-linkage)
int wmain(int argc, wchar_t** argv) {
  return case_runner::run_cases(
      kCases, std::span(argv + 1, static_cast<std::size_t>(argc - 1)));
}
