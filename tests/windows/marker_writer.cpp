// marker_writer: stands in for a hostile program in the release tests.
// Writes a marker file, the path given as its argument or, with none,
// Z:\tmp\ombrix-marker-writer-ran, and exits with 0: whether the marker
// appears shows whether the program ran and what it could write to.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  const wchar_t* path =
      argc > 1 ? argv[1] : L"Z:\\tmp\\ombrix-marker-writer-ran";
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return 1;
  }
  DWORD written = 0;
  WriteFile(file, "ran\n", 4, &written, nullptr);
  CloseHandle(file);
  return 0;
}
