#include "platform/pipe.hpp"

#include <fmt/format.h>

#include "platform/service_files.hpp"
#include "platform/storage_sys.hpp"

namespace norva {

std::string worker_pipe_name(uint64_t counter) {
    return fmt::format("\\\\.\\pipe\\norva-worker-{}-{}", sys::current_process_id(), counter);
}

bool pipe_server_trusted(PipeServerOwner owner, const std::optional<std::filesystem::path>& server_image,
                         const std::optional<std::filesystem::path>& service_image) {
    switch (owner) {
        case PipeServerOwner::LocalSystem:
        case PipeServerOwner::SameUser:
            return true;
        case PipeServerOwner::Administrators:
            return server_image && service_image && !service_image->empty() &&
                   same_path_text(*server_image, *service_image);
        case PipeServerOwner::Other:
            break;
    }
    return false;
}

PipeClientJudgement judge_pipe_client(const PipeTokenSummary& connection,
                                      const std::optional<PipeTokenSummary>& process) {
    PipeClientJudgement judged;
    judged.privileged = connection.local_system || connection.administrator;
    judged.identity = connection.user;
    judged.session = connection.session;
    judged.open_as_process = process && !connection.user.empty() && process->user == connection.user &&
                             process->logon_session == connection.logon_session &&
                             process->integrity <= connection.integrity;
    return judged;
}

}  // namespace norva
