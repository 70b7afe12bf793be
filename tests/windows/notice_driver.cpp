// Test driver for ombrix_vpn_service.exe.
//
// Usage: notice_driver.exe PROGRAM [CASE...]
//
// Starts PROGRAM under the conditions each case names (all cases, when none
// is named), checks its exit status and what it wrote, and prints "PASS
// <case>" or "FAIL <case>: <reason>" for each. Exits with 0 when all passed.
// The console cases need a real console: run the driver under `wine
// --console`. PROGRAM may be a Unix absolute path, reached through drive Z:.

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <span>
#include <string>
#include <string_view>

#include "case_runner.h"
#include "expected_values.h"
#include "report_text.h"

namespace {

using case_runner::fail;
using report_text::quoted;

constexpr std::string_view kNotice = EXPECTED_NOTICE;
// The line the console shows: the notice without its line feed.
constexpr std::wstring_view kNoticeLine =
    std::wstring_view(L"" EXPECTED_NOTICE).substr(0, kNotice.size() - 1);
constexpr DWORD kTimeoutMs = 30000;
constexpr DWORD kUnreadMs = 500;

// The program under test, as a Windows path.
std::wstring program_under_test;

// Closes a handle when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  [[nodiscard]] HANDLE get() const { return h_; }
  [[nodiscard]] bool valid() const {
    return h_ != nullptr && h_ != INVALID_HANDLE_VALUE;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) {
      CloseHandle(h_);
    }
    h_ = h;
  }

 private:
  HANDLE h_;
};

// A started program under test; the process is killed if still running when
// this goes out of scope.
struct Child {
  Handle process;
  Handle thread;
  ~Child() {
    if (process.valid() &&
        WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
      TerminateProcess(process.get(), 255);
    }
  }
};

// Starts the program with CreateProcessW. On failure prints the reason and
// returns false.
bool start(const std::wstring& program, STARTUPINFOW& startup, BOOL inherit,
           DWORD flags, Child& child) {
  std::wstring command_line = L"\"" + program + L"\"";
  PROCESS_INFORMATION info{};
  if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                     inherit, flags, nullptr, nullptr, &startup, &info) == 0) {
    fail("CreateProcessW(%ls) failed with error %lu", program.c_str(),
         GetLastError());
    return false;
  }
  child.process.reset(info.hProcess);
  child.thread.reset(info.hThread);
  return true;
}

// Starts the program with no console and the given standard handles.
bool start_detached(const std::wstring& program, HANDLE input, HANDLE output,
                    HANDLE error, Child& child) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  return start(program, startup, TRUE, DETACHED_PROCESS, child);
}

// Waits for the child to end and checks its exit status.
bool expect_exit(Child& child, DWORD expected) {
  if (WaitForSingleObject(child.process.get(), kTimeoutMs) != WAIT_OBJECT_0) {
    fail("program did not exit within %lu ms", kTimeoutMs);
    return false;
  }
  DWORD status = 0;
  if (GetExitCodeProcess(child.process.get(), &status) == 0) {
    fail("GetExitCodeProcess failed with error %lu", GetLastError());
    return false;
  }
  if (status != expected) {
    fail("exit status %lu (0x%lx), expected %lu", status, status, expected);
    return false;
  }
  return true;
}

// Opens the NUL device as an inheritable handle.
HANDLE open_null_device() {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                     OPEN_EXISTING, 0, nullptr);
}

// No console and all three standard handles null: nothing can be written,
// and the status is still 1. DETACHED_PROCESS leaves the program without a
// console; CREATE_NO_WINDOW would give it a hidden one, whose handles Wine
// hands out in place of the null ones.
int case_null_handles() {
  Child child;
  if (!start_detached(program_under_test, nullptr, nullptr, nullptr, child)) {
    return 1;
  }
  return expect_exit(child, EXPECTED_STATUS_NOTICE_GIVEN) ? 0 : 1;
}

// Standard error set to INVALID_HANDLE_VALUE by the parent, which the
// program then gets back from GetStdHandle with no error set: there is no
// standard error, so the status is 1.
int case_invalid_handle_value() {
  Child child;
  if (!start_detached(program_under_test, nullptr, nullptr,
                      INVALID_HANDLE_VALUE, child)) {
    return 1;
  }
  return expect_exit(child, EXPECTED_STATUS_NOTICE_GIVEN) ? 0 : 1;
}

// Standard error is a pipe whose read end is already closed: writing fails
// and the status is 101.
int case_closed_pipe() {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (CreatePipe(&read_end, &write_end, nullptr, 0) == 0) {
    return fail("CreatePipe failed with error %lu", GetLastError());
  }
  Handle reader(read_end);
  Handle writer(write_end);
  reader.reset();
  if (SetHandleInformation(writer.get(), HANDLE_FLAG_INHERIT,
                           HANDLE_FLAG_INHERIT) == 0) {
    return fail("SetHandleInformation failed with error %lu", GetLastError());
  }
  const Handle null_device(open_null_device());
  if (!null_device.valid()) {
    return fail("opening NUL failed with error %lu", GetLastError());
  }

  Child child;
  if (!start_detached(program_under_test, null_device.get(), null_device.get(),
                      writer.get(), child)) {
    return 1;
  }
  writer.reset();
  return expect_exit(child, EXPECTED_STATUS_ABNORMAL_END) ? 0 : 1;
}

// Reads from an overlapped handle until the writer goes away. Returns false
// (after printing the reason) on an unexpected error or a timeout.
bool read_until_broken(HANDLE pipe, std::string& received) {
  const Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) {
    fail("CreateEventW failed with error %lu", GetLastError());
    return false;
  }
  const ULONGLONG deadline = GetTickCount64() + kTimeoutMs;
  for (;;) {
    char buffer[256];
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    DWORD count = 0;
    BOOL ok = ReadFile(pipe, buffer, sizeof buffer, &count, &overlapped);
    if ((ok == 0) && GetLastError() == ERROR_IO_PENDING) {
      const ULONGLONG now = GetTickCount64();
      const DWORD wait =
          now < deadline ? static_cast<DWORD>(deadline - now) : 0;
      if (WaitForSingleObject(event.get(), wait) != WAIT_OBJECT_0) {
        CancelIo(pipe);
        GetOverlappedResult(pipe, &overlapped, &count, TRUE);
        fail("pipe still open after %lu ms; received %s so far", kTimeoutMs,
             quoted(received).c_str());
        return false;
      }
      ok = GetOverlappedResult(pipe, &overlapped, &count, FALSE);
    }
    if (ok == 0) {
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE) {
        return true;
      }
      fail("reading the pipe failed with error %lu", error);
      return false;
    }
    received.append(buffer, count);
  }
}

// Standard error is the client end of a named pipe opened for overlapped
// I/O: exactly the notice arrives and the status is 1. The pipe buffers a
// single byte and nothing is read for the first half second, so the
// program's write is left pending and it has to wait for it to complete;
// a program that exits without waiting loses the write.
int case_overlapped_pipe() {
  wchar_t name[96];
  std::swprintf(name, sizeof name / sizeof name[0],
                L"\\\\.\\pipe\\ombrix-notice-%lu-%llu", GetCurrentProcessId(),
                GetTickCount64());
  const Handle server(
      CreateNamedPipeW(name,
                       PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED |
                           FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                           PIPE_REJECT_REMOTE_CLIENTS,
                       1, 0, 1, 0, nullptr));
  if (!server.valid()) {
    return fail("CreateNamedPipeW failed with error %lu", GetLastError());
  }
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  Handle client(CreateFileW(name, GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr));
  if (!client.valid()) {
    return fail("opening the pipe client failed with error %lu",
                GetLastError());
  }
  Handle null_device(open_null_device());
  if (!null_device.valid()) {
    return fail("opening NUL failed with error %lu", GetLastError());
  }

  Child child;
  if (!start_detached(program_under_test, null_device.get(), null_device.get(),
                      client.get(), child)) {
    return 1;
  }
  client.reset();
  null_device.reset();

  WaitForSingleObject(child.process.get(), kUnreadMs);
  std::string received;
  if (!read_until_broken(server.get(), received)) {
    return 1;
  }
  if (!expect_exit(child, EXPECTED_STATUS_NOTICE_GIVEN)) {
    return 1;
  }
  if (received != kNotice) {
    return fail("received %zu bytes %s, expected %zu bytes %s", received.size(),
                quoted(received).c_str(), kNotice.size(),
                quoted(kNotice).c_str());
  }
  return 0;
}

// Opens `path` for overlapped writes, as an inheritable handle.
HANDLE open_overlapped_for_writing(const wchar_t* path, DWORD disposition) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  return CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &inheritable, disposition, FILE_FLAG_OVERLAPPED, nullptr);
}

// Starts the program with `error` as its standard error and NUL for the
// other two, and checks that it ends with status 1.
bool run_with_stderr(const std::wstring& program, HANDLE error) {
  const Handle null_device(open_null_device());
  if (!null_device.valid()) {
    fail("opening NUL failed with error %lu", GetLastError());
    return false;
  }
  Child child;
  return start_detached(program, null_device.get(), null_device.get(), error,
                        child) &&
         expect_exit(child, EXPECTED_STATUS_NOTICE_GIVEN);
}

// Standard error is a regular file opened for overlapped I/O, which keeps
// no file position: the notice goes after what the file already holds, and
// the status is 1. A write that names no offset is refused on such a file.
int case_overlapped_file() {
  wchar_t folder[MAX_PATH];
  wchar_t path[MAX_PATH];
  if (GetTempPathW(MAX_PATH, folder) == 0 ||
      GetTempFileNameW(folder, L"omb", 0, path) == 0) {
    return fail("making a temporary file failed with error %lu",
                GetLastError());
  }
  struct RemoveFile {
    const wchar_t* path;
    ~RemoveFile() { DeleteFileW(path); }
  } const remove_file{path};

  const std::string earlier = "an earlier line\n";
  {
    const Handle file(CreateFileW(path, GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
    DWORD written = 0;
    if (!file.valid() ||
        WriteFile(file.get(), earlier.data(),
                  static_cast<DWORD>(earlier.size()), &written, nullptr) == 0) {
      return fail("writing the earlier line failed with error %lu",
                  GetLastError());
    }
  }
  {
    const Handle file(open_overlapped_for_writing(path, OPEN_EXISTING));
    if (!file.valid()) {
      return fail("opening the file for overlapped I/O failed with error %lu",
                  GetLastError());
    }
    if (!run_with_stderr(program_under_test, file.get())) {
      return 1;
    }
  }

  const Handle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  std::string content(256, '\0');
  DWORD count = 0;
  if (!file.valid() ||
      ReadFile(file.get(), content.data(), static_cast<DWORD>(content.size()),
               &count, nullptr) == 0) {
    return fail("reading the file back failed with error %lu", GetLastError());
  }
  content.resize(count);
  const std::string expected = earlier + std::string(kNotice);
  if (content != expected) {
    return fail("the file holds %s, expected %s", quoted(content).c_str(),
                quoted(expected).c_str());
  }
  return 0;
}

// Standard error is NUL opened for overlapped I/O: the write is taken, as
// on any file, and the status is 1.
int case_overlapped_nul() {
  const Handle null_device(open_overlapped_for_writing(L"NUL", OPEN_EXISTING));
  if (!null_device.valid()) {
    return fail("opening NUL for overlapped I/O failed with error %lu",
                GetLastError());
  }
  return run_with_stderr(program_under_test, null_device.get()) ? 0 : 1;
}

// Reads one row of the screen buffer.
bool read_row(HANDLE console, SHORT width, SHORT row, std::wstring& text) {
  text.assign(static_cast<size_t>(width), L'\0');
  DWORD count = 0;
  if (ReadConsoleOutputCharacterW(console, text.data(),
                                  static_cast<DWORD>(width), {0, row},
                                  &count) == 0) {
    fail("ReadConsoleOutputCharacterW failed with error %lu", GetLastError());
    return false;
  }
  text.resize(count);
  return true;
}

// Clears the screen buffer, puts the cursor at the top left, starts the
// program on this console and checks the notice is the only thing shown.
int check_console_output(const std::wstring& program, HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(console, &info) == 0) {
    return fail("GetConsoleScreenBufferInfo failed with error %lu",
                GetLastError());
  }
  const SHORT width = info.dwSize.X;
  if (width <= static_cast<SHORT>(kNoticeLine.size()) || info.dwSize.Y < 2) {
    return fail("console buffer %dx%d is too small", width, info.dwSize.Y);
  }
  const DWORD cells =
      static_cast<DWORD>(width) * static_cast<DWORD>(info.dwSize.Y);
  DWORD done = 0;
  if ((FillConsoleOutputCharacterW(console, L' ', cells, {0, 0}, &done) == 0) ||
      (FillConsoleOutputAttribute(console, info.wAttributes, cells, {0, 0},
                                  &done) == 0) ||
      (SetConsoleCursorPosition(console, {0, 0}) == 0)) {
    return fail("clearing the console failed with error %lu", GetLastError());
  }
  if (GetConsoleScreenBufferInfo(console, &info) == 0) {
    return fail("GetConsoleScreenBufferInfo failed with error %lu",
                GetLastError());
  }
  const COORD before = info.dwCursorPosition;
  if (before.X != 0 || before.Y != 0) {
    return fail("cursor at %d,%d after moving it to 0,0", before.X, before.Y);
  }

  // Standard error on this console, standard output on NUL: whatever the
  // program wrote to standard output would be missing from the screen.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const Handle child_console(
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                  OPEN_EXISTING, 0, nullptr));
  const Handle null_device(open_null_device());
  if (!child_console.valid() || !null_device.valid()) {
    return fail("opening the child's handles failed with error %lu",
                GetLastError());
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_device.get();
  startup.hStdOutput = null_device.get();
  startup.hStdError = child_console.get();
  Child child;
  if (!start(program, startup, TRUE, 0, child)) {
    return 1;
  }
  if (!expect_exit(child, EXPECTED_STATUS_NOTICE_GIVEN)) {
    return 1;
  }

  if (GetConsoleScreenBufferInfo(console, &info) == 0) {
    return fail("GetConsoleScreenBufferInfo failed with error %lu",
                GetLastError());
  }
  const COORD after = info.dwCursorPosition;
  std::wstring row;
  if (!read_row(console, width, before.Y, row)) {
    return 1;
  }
  const std::wstring expected =
      std::wstring(kNoticeLine) +
      std::wstring(static_cast<size_t>(width) - kNoticeLine.size(), L' ');
  if (row != expected) {
    return fail("row %d shows %s", before.Y, quoted(row).c_str());
  }
  if (after.X != 0 || after.Y != before.Y + 1) {
    return fail("cursor at column %d row %d, expected column 0 row %d", after.X,
                after.Y, before.Y + 1);
  }
  if (!read_row(console, width, after.Y, row)) {
    return 1;
  }
  if (row != std::wstring(static_cast<size_t>(width), L' ')) {
    return fail("row %d after the notice shows %s", after.Y,
                quoted(row).c_str());
  }
  return 0;
}

// The program runs on this process's console with its output code page set
// to `code_page`; the notice appears on its own line and the status is 1.
int run_on_console(UINT code_page) {
  // The driver's own standard error may be elsewhere (a trace file, say):
  // the console is what CONOUT$ opens.
  const Handle console(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
  DWORD mode = 0;
  if (!console.valid() || GetConsoleMode(console.get(), &mode) == 0) {
    return fail("the driver has no console: CONOUT$ gave error %lu",
                GetLastError());
  }

  const UINT original = GetConsoleOutputCP();
  if (SetConsoleOutputCP(code_page) == 0) {
    return fail("SetConsoleOutputCP(%u) failed with error %lu", code_page,
                GetLastError());
  }
  int result = 0;
  if (GetConsoleOutputCP() != code_page) {
    result = fail("output code page is %u after setting %u",
                  GetConsoleOutputCP(), code_page);
  } else {
    result = check_console_output(program_under_test, console.get());
  }
  SetConsoleOutputCP(original);
  return result;
}

// A console at the US OEM code page, at UTF-8 (where the program writes
// bytes) and at a double-byte Japanese one.
int case_console_437() { return run_on_console(437); }
int case_console_65001() { return run_on_console(65001); }
int case_console_932() { return run_on_console(932); }

constexpr case_runner::Case kCases[] = {
    {L"null-handles", case_null_handles},
    {L"invalid-handle-value", case_invalid_handle_value},
    {L"closed-pipe", case_closed_pipe},
    {L"overlapped-pipe", case_overlapped_pipe},
    {L"overlapped-file", case_overlapped_file},
    {L"overlapped-nul", case_overlapped_nul},
    {L"console-437", case_console_437},
    {L"console-65001", case_console_65001},
    {L"console-932", case_console_932},
};

}  // namespace

// The entry point, which the C runtime finds by name.
// NOLINTNEXTLINE(misc-use-internal-linkage)
int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::printf("usage: notice_driver PROGRAM [CASE...]\n");
    return 2;
  }
  program_under_test = report_text::windows_path(argv[1]);
  return case_runner::run_cases(
      kCases, std::span(argv + 2, static_cast<std::size_t>(argc - 2)));
}
