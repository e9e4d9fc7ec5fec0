#include "platform/pipe.hpp"

#include <fmt/format.h>

#include "platform/storage_sys.hpp"

namespace norva {

std::string worker_pipe_name(uint64_t counter) {
    return fmt::format("\\\\.\\pipe\\norva-worker-{}-{}", sys::current_process_id(), counter);
}

}  // namespace norva
