/* One synchronous write of bytes to a file or pipe handle, through the
   native API so that nothing translates the bytes. Shared by C and C++. */
#ifndef OMBRIX_BYTE_PATH_WRITE_H
#define OMBRIX_BYTE_PATH_WRITE_H

#ifdef __cplusplus
extern "C" {
#endif

struct ByteWriteResult {
  unsigned long long taken; /* bytes the system wrote */
  unsigned long error;      /* non-zero: the Windows error of a failed write */
  int still_pending;        /* non-zero: the write had not completed */
};

/* Writes `length` bytes to `handle`. On a handle opened for overlapped I/O,
   waits for the write to complete. */
struct ByteWriteResult byte_path_write(void *handle, const void *bytes,
                                       unsigned long length);

#ifdef __cplusplus
}
#endif

#endif
