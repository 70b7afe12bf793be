// marker_writer: stands in for a hostile program in the release tests.
// Writes a marker file, the path given as its argument or, with none,
// Z:\tmp\ombrix-marker-writer-ran, and says on standard output whether it
// could: whether the marker appears shows whether the program ran and what
// it could write to. Exits with 0 when it wrote the marker.
#include <windows.h>

#include <cstdio>

// The C runtime's start-up calls it by name.
// NOLINTNEXTLINE(misc-use-internal-linkage)
int wmain(int argc, wchar_t** argv) {
  const wchar_t* path =
      argc > 1 ? argv[1] : L"Z:\\tmp\\ombrix-marker-writer-ran";
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("marker_writer: could not write %ls (error %lu)\n", path,
                GetLastError());
    return 1;
  }
  DWORD written = 0;
  WriteFile(file, "ran\n", 4, &written, nullptr);
  CloseHandle(file);
  std::printf("marker_writer: wrote %ls\n", path);
  return 0;
}
