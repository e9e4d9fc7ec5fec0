// Interim file-transfer state for the host control code: the transfer list a
// session keeps, the received-files folder and the file sender, with the
// names the file-transfer code uses. Replaced by that code once it is in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "proto/session_messages.hpp"
#include "runtime/channel.hpp"
#include "runtime/result.hpp"

namespace norva {

enum class TransferDirection : uint8_t { Outgoing = 0, Incoming = 1 };

struct TransferStatus {
    enum class Kind : uint8_t { InProgress, Completed, Failed };
    Kind kind = Kind::InProgress;
    std::string error;  // Failed only

    static TransferStatus in_progress() { return {}; }
    static TransferStatus completed() { return {Kind::Completed, {}}; }
    static TransferStatus failed(std::string reason) { return {Kind::Failed, std::move(reason)}; }
    bool operator==(const TransferStatus&) const = default;
};

struct TransferEntry {
    std::string filename;
    TransferStatus status;
    uint64_t transfer_id = 0;
    uint64_t transferred = 0;
    uint64_t total = 0;
    TransferDirection direction = TransferDirection::Incoming;
    bool operator==(const TransferEntry&) const = default;
};

struct TransferState {
    std::vector<TransferEntry> transfers;
};

class TransferHub {
public:
    explicit TransferHub(std::filesystem::path download_dir) : download_dir(std::move(download_dir)) {}
    TransferHub(const TransferHub&) = delete;
    TransferHub& operator=(const TransferHub&) = delete;

    const std::filesystem::path download_dir;
    std::mutex mu;
    TransferState state;  // guarded by mu
};

std::shared_ptr<TransferHub> new_transfer_hub(std::filesystem::path download_dir);
void transfer_list_push(TransferHub& hub, uint64_t transfer_id, std::string filename, uint64_t total,
                        TransferStatus status);
std::vector<TransferEntry> transfer_list_snapshot(TransferHub& hub);
std::filesystem::path received_files_dir();

// Registers an Outgoing row for the file and queues nothing yet.
asio::awaitable<Result<void, std::string>> send_file(std::shared_ptr<TransferHub> hub,
                                                     rt::Sender<SessionMessage> outbound,
                                                     std::filesystem::path path);

}  // namespace norva
