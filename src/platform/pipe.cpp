/*
 * Holds the pipe decisions that need no OS call: the worker pipe name, whether a client trusts a
 * server's owner, and how a server judges a client. The OS-specific code reads owners, images and
 * tokens; these functions decide only from what it passes in.
 */
#include "platform/pipe.hpp"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/service_files.hpp"
#include "platform/storage_sys.hpp"
#include "proto/os_random.hpp"

namespace norva {

Result<std::string, IoError> worker_pipe_name(uint64_t counter) {
    std::array<uint8_t, 16> random{};
    if (!os_random(random)) return Err{IoError::custom(IoErrorKind::Other, "no random bits for a worker pipe name")};
    // Each of the 16 bytes prints as two hex digits, e.g. pid 4242 and counter 7 give
    // \\.\pipe\norva-worker-4242-7- followed by 32 hex digits.
    return fmt::format("\\\\.\\pipe\\norva-worker-{}-{}-{:02x}", sys::current_process_id(), counter,
                       fmt::join(random, ""));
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

PipeTokenSummary unread_token_summary(PipeToken which) {
    PipeTokenSummary summary;
    const bool connection = which == PipeToken::Connection;
    // The unread values differ by token so an unread process token never matches: its all-ones
    // logon session and integrity fail both comparisons in judge_pipe_client.
    summary.logon_session = connection ? 0 : UINT64_MAX;
    summary.integrity = connection ? 0 : UINT32_MAX;
    return summary;
}

PipeClientJudgement judge_pipe_client(const PipeTokenSummary& connection,
                                      const std::optional<PipeTokenSummary>& process) {
    PipeClientJudgement judged;
    judged.privileged =
        (connection.local_system || connection.administrator) && connection.integrity >= INTEGRITY_HIGH;
    judged.identity = connection.user;
    if (connection.integrity >= INTEGRITY_MEDIUM) judged.session = connection.session;
    judged.open_as_process = process && !connection.user.empty() && process->user == connection.user &&
                             process->logon_session == connection.logon_session &&
                             process->integrity <= connection.integrity;
    return judged;
}

}  // namespace norva
