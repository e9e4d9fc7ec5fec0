// Shared set-up of the file-transfer tests: a runtime, a download folder, a
// hub and the outbound file channel, with helpers to drive the receiving
// engine message by message.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "session/file_receive.hpp"
#include "session/sha256.hpp"
#include "session/transfer_hub.hpp"

namespace norva {

// GoogleTest finds these PrintTo overloads by argument-dependent lookup and uses them to print
// rows and acks in failed expectations.
inline void PrintTo(const TransferEntry& e, std::ostream* os) {
    *os << "{" << e.filename << ", " << transfer_status_name(e.status.kind);
    // The error text is printed only when it is non-empty.
    if (!e.status.error.empty()) *os << "(" << e.status.error << ")";
    *os << ", id " << e.transfer_id << ", " << e.transferred << "/" << e.total << ", "
        << (e.direction == TransferDirection::Incoming ? "Incoming" : "Outgoing") << "}";
}

namespace msg {
// A FileAck is printed by wrapping it in a SessionMessage for session_message_debug.
inline void PrintTo(const FileAck& a, std::ostream* os) { *os << session_message_debug(SessionMessage{a}); }
}  // namespace msg

}  // namespace norva

namespace norva::test {

inline Sha256::Digest sha_of(std::string_view bytes) {
    return Sha256::of({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// The same seed always gives the same bytes, so content and its digest are reproducible.
inline std::string random_bytes(std::size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

inline TransferEntry row(std::string name, TransferStatus status, uint64_t id, uint64_t transferred, uint64_t total,
                         TransferDirection direction = TransferDirection::Incoming) {
    return TransferEntry{std::move(name), std::move(status), id, transferred, total, direction};
}

// A hub whose list holds `rows`, with `active` its outgoing ids awaiting
// their acknowledgement.
inline std::shared_ptr<TransferHub> hub_with(std::vector<TransferEntry> rows, std::set<uint64_t> active) {
    auto hub = new_transfer_hub("dl");
    // The hub's state is written under its mutex.
    std::lock_guard lk(hub->mu);
    hub->state.transfers = std::move(rows);
    hub->state.active_outgoing = std::move(active);
    return hub;
}

class TransferTest : public ::testing::Test {
protected:
    TransferTest() {
        // The engine sends its replies on out_tx, and acks() drains them from out_rx.
        auto [tx, rx] = rt::make_channel<SessionMessage>(256);
        out_tx = std::move(tx);
        out_rx = std::move(rx);
    }

    std::filesystem::path download_dir() const { return dir / "received"; }

    // Runs the engine on one message to completion on the runtime.
    Result<void, TransferError> engine(SessionMessage m, FileStepHook hook = {}) {
        return runtime.block_on(file_transfer_engine(hub, std::move(m), out_tx, std::move(hook)));
    }

    Result<void, TransferError> offer(uint64_t id, std::string name, std::string_view content,
                                      FileStepHook hook = {}) {
        return engine(msg::FileOffer{id, std::move(name), content.size(), sha_of(content)}, std::move(hook));
    }

    Result<void, TransferError> chunk(uint64_t id, uint64_t offset, std::string_view data, FileStepHook hook = {}) {
        return engine(msg::FileChunk{id, offset, Bytes(data.begin(), data.end())}, std::move(hook));
    }

    // Sends `content` in chunks of at most 64 KiB from `from` on.
    void chunks(uint64_t id, std::string_view content, uint64_t from = 0) {
        // Assuming the 64 KiB limit, 150000 bytes go as offsets 0, 65536 and 131072, and substr
        // cuts the last chunk to 18928 bytes.
        for (uint64_t off = from; off < content.size(); off += MAX_CHUNK_LEN) {
            // A failed ASSERT returns only from this helper, not from the calling test.
            ASSERT_TRUE(chunk(id, off, content.substr(off, MAX_CHUNK_LEN)));
        }
    }

    // The FileAcks queued so far.
    std::vector<msg::FileAck> acks() {
        std::vector<msg::FileAck> out;
        // try_recv drains without waiting, and any reply that is not a FileAck fails the test.
        while (auto m = out_rx.try_recv()) {
            if (auto* a = std::get_if<msg::FileAck>(&*m)) out.push_back(*a);
            else ADD_FAILURE() << "unexpected reply " << session_message_debug(*m);
        }
        return out;
    }

    std::vector<TransferEntry> rows() { return transfer_list_snapshot(*hub); }

    // The folder may not exist before any file arrives.
    std::vector<std::string> files() const {
        return std::filesystem::exists(download_dir()) ? TempDir::entries_of(download_dir())
                                                       : std::vector<std::string>{};
    }

    // dir is declared before hub, so download_dir() is valid when hub is initialized.
    TempDir dir;
    rt::Runtime runtime{2};
    std::shared_ptr<TransferHub> hub = new_transfer_hub(download_dir());
    rt::Sender<SessionMessage> out_tx;
    rt::Receiver<SessionMessage> out_rx;
};

inline msg::FileAck refused(uint64_t id, std::string text) { return msg::FileAck{id, false, std::move(text)}; }
inline msg::FileAck accepted(uint64_t id) { return msg::FileAck{id, true, std::nullopt}; }

}  // namespace norva::test
