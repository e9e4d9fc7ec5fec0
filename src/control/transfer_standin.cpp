/*
 * Keeps a TransferHub's list of transfers behind its mutex. transfer_list_push and send_file
 * append rows, transfer_list_snapshot returns a copy of the whole list, and received_files_dir
 * picks the download folder from the environment.
 */
#include "control/transfer_standin.hpp"

#include <cstdlib>
#include <system_error>

namespace norva {

std::shared_ptr<TransferHub> new_transfer_hub(std::filesystem::path download_dir) {
    return std::make_shared<TransferHub>(std::move(download_dir));
}

void transfer_list_push(TransferHub& hub, uint64_t transfer_id, std::string filename, uint64_t total,
                        TransferStatus status) {
    std::lock_guard lk(hub.mu);
    hub.state.transfers.push_back(
        TransferEntry{std::move(filename), std::move(status), transfer_id, 0, total, TransferDirection::Incoming});
}

std::vector<TransferEntry> transfer_list_snapshot(TransferHub& hub) {
    std::lock_guard lk(hub.mu);
    return hub.state.transfers;
}

std::filesystem::path received_files_dir() {
    const char* home = std::getenv("USERPROFILE");
    if (!home) home = std::getenv("HOME");
    // With USERPROFILE unset and HOME empty, the result is a relative folder under the working
    // directory.
    if (!home || !*home) return "norva-received";
    return std::filesystem::path(home) / "Downloads" / "norva-received";
}

asio::awaitable<Result<void, std::string>> send_file(std::shared_ptr<TransferHub> hub,
                                                     rt::Sender<SessionMessage> outbound,
                                                     std::filesystem::path path) {
    std::error_code ec;
    // An unreadable size is recorded as total 0 instead of failing the send.
    const auto size = std::filesystem::file_size(path, ec);
    // The lock is taken before the id is chosen, so two concurrent sends cannot both count the
    // same list length; the first row of an empty list gets id 1.
    std::lock_guard lk(hub->mu);
    const uint64_t id = hub->state.transfers.size() + 1;
    hub->state.transfers.push_back(TransferEntry{path.filename().string(), TransferStatus::in_progress(), id, 0,
                                                 ec ? 0 : static_cast<uint64_t>(size), TransferDirection::Outgoing});
    co_return Ok{};
}

}  // namespace norva
