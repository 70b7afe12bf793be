/* Written in C: NtWriteFile is declared only in mingw-w64's DDK headers,
   which do not compile as C++. */
#include "byte_path_write.h"

#include <ddk/ntifs.h>
#include <stddef.h>

/* The byte offset that asks for a write after the file's last byte. The
   Windows DDK defines it in wdm.h; mingw-w64's headers do not. */
#ifndef FILE_WRITE_TO_END_OF_FILE
#define FILE_WRITE_TO_END_OF_FILE 0xffffffff
#endif

struct ByteWriteResult byte_path_write(void *handle, const void *bytes,
                                       unsigned long length) {
  /* Static: a write that is given up while still pending may complete
     later, and the system then fills this in; it must not be on a stack. */
  static IO_STATUS_BLOCK status_block;
  struct ByteWriteResult result = {0, 0, 0};

  status_block.Status = STATUS_PENDING;
  status_block.Information = 0;
  NTSTATUS status = NtWriteFile(handle, NULL, NULL, NULL, &status_block,
                                (PVOID)bytes, length, NULL, NULL);
  if (status == STATUS_INVALID_PARAMETER) {
    /* A file opened for overlapped I/O keeps no position of its own, so the
       system refuses a write that does not say where it goes. Append, as a
       redirection to it would. Pipes and synchronous files never get here,
       so they keep their single call. */
    LARGE_INTEGER end_of_file;
    end_of_file.HighPart = -1;
    end_of_file.LowPart = FILE_WRITE_TO_END_OF_FILE;
    status = NtWriteFile(handle, NULL, NULL, NULL, &status_block, (PVOID)bytes,
                         length, &end_of_file, NULL);
  }
  if (status == STATUS_PENDING) {
    /* With no event given, the handle itself is signalled when the write
       completes. Zw is the user-mode alias of Nt in ntdll. A wait that
       fails (a handle without SYNCHRONIZE access, say) has its own error,
       and the status block says nothing then. */
    const NTSTATUS waited = ZwWaitForSingleObject(handle, FALSE, NULL);
    status = NT_SUCCESS(waited) ? status_block.Status : waited;
    if (status == STATUS_PENDING) {
      result.still_pending = 1;
      return result;
    }
  }
  if (!NT_SUCCESS(status)) {
    result.error = RtlNtStatusToDosError(status);
    return result;
  }
  result.taken = status_block.Information;
  return result;
}
