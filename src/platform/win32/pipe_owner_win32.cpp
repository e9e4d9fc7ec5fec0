/*
 * Reports the process id at the server end of a connected pipe, or the Win32 error as an IoError.
 */
#include "platform/pipe_owner.hpp"

#include <windows.h>

namespace norva {

Result<uint32_t, IoError> pipe_server_process_id(PipeStream& client) {
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(client.native_handle(), &pid)) {
        return Err{IoError::from_os(static_cast<int>(GetLastError()))};
    }
    return static_cast<uint32_t>(pid);
}

}  // namespace norva
