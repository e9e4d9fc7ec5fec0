// Which process serves the other end of a connected pipe client.
#pragma once

#include <cstdint>

#include "platform/pipe.hpp"
#include "proto/error.hpp"
#include "runtime/result.hpp"

namespace norva {

// The process id of the server of a connected client end
// (GetNamedPipeServerProcessId; the peer's credentials of a Unix socket).
Result<uint32_t, IoError> pipe_server_process_id(PipeStream& client);

}  // namespace norva
