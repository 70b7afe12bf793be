// ombrix_vpn_service for Windows: the service is not offered here, so the
// program says where it is and ends with a failure status.
#include <windows.h>

#include "exit_status.h"
#include "platform_notice.h"
#include "stderr_win32.h"
#include "stderr_writer.h"

// Arguments, input and environment are deliberately ignored.
int main() {
  ombrix::Win32Stderr standard_error;
  const ombrix::ExitStatus status =
      ombrix::write_notice(ombrix::platform_notice, standard_error);
  // Ends the process at once; nothing runs after the notice.
  ExitProcess(static_cast<UINT>(status));
}
