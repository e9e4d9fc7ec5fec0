#include "platform/pipe_owner.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace norva {

Result<uint32_t, IoError> pipe_server_process_id(PipeStream& client) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(client.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return Err{IoError::from_os(errno)};
    }
    return static_cast<uint32_t>(cred.pid);
}

}  // namespace norva
