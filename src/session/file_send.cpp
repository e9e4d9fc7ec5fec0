#include "session/file_send.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_sys.hpp"
#include "platform/storage_sys.hpp"
#include "proto/filename.hpp"
#include "proto/os_random.hpp"
#include "runtime/blocking.hpp"
#include "session/sha256.hpp"

namespace norva {
namespace {

// Reads of the hashing pass per job on the blocking pool (16 MiB): few
// hand-overs, yet an aborted send stops soon.
constexpr int HASH_READS_PER_JOB = 256;

constexpr const char* CHANNEL_CLOSED = "file transfer channel closed";

TransferError io_error(IoError e) { return TransferError{std::move(e)}; }
TransferError invalid_file(std::string text) { return TransferError{TransferError::InvalidFile{std::move(text)}}; }

// A transfer id that is neither 0 nor in use by an outgoing file. With the
// hub's lock held.
uint64_t draw_transfer_id(TransferHub& hub) {
    for (;;) {
        uint64_t id = 0;
        uint8_t bytes[sizeof id];
        if (os_random(bytes)) {
            std::memcpy(&id, bytes, sizeof id);
        } else {
            id = hub.next_fallback_id.fetch_add(1);
        }
        if (id != 0 && !hub.state.active_outgoing.contains(id)) return id;
    }
}

}  // namespace

asio::awaitable<Result<void, TransferError>> send_file(std::shared_ptr<TransferHub> hub,
                                                       rt::Sender<SessionMessage> outbound,
                                                       std::filesystem::path path) {
    auto stat = [&]() -> Result<std::filesystem::file_status, IoError> {
        std::error_code ec;
        auto st = std::filesystem::status(path, ec);
        if (ec) return Err{IoError::from_error_code(ec)};
        return st;
    };
    auto status = co_await rt::run_blocking(stat);
    if (!status) co_return Err{io_error(std::move(status).error())};
    if (status->type() != std::filesystem::file_type::regular) {
        co_return Err{invalid_file(fmt::format("{} is not a regular file", sys::path_to_utf8(path)))};
    }
    auto raw_name = file_name_text(path);
    if (!raw_name) co_return Err{invalid_file("missing UTF-8 filename")};
    auto validated = validate_file_name(*raw_name);
    if (!validated) co_return Err{TransferError{std::move(validated).error()}};
    const std::string name = std::move(*validated);

    auto open = [&]() { return sys::FileHandle::open_read(path); };
    auto opened = co_await rt::run_blocking(open);
    if (!opened) co_return Err{io_error(std::move(opened).error())};
    sys::FileHandle file = std::move(*opened);
    std::vector<uint8_t> buf(MAX_CHUNK_LEN, 0);

    // Hashing pass.
    enum class Hashed { More, End, TooLarge };
    Sha256 hasher;
    uint64_t size = 0;
    auto hash_some = [&]() -> Result<Hashed, IoError> {
        for (int i = 0; i < HASH_READS_PER_JOB; ++i) {
            const std::size_t n = NORVA_TRY(file.read(buf));
            if (n == 0) return Hashed::End;
            hasher.update({buf.data(), n});
            size += n;
            if (size > MAX_TRANSFER_SIZE) return Hashed::TooLarge;
        }
        return Hashed::More;
    };
    for (;;) {
        auto step = co_await rt::run_blocking(hash_some);
        if (!step) co_return Err{io_error(std::move(step).error())};
        if (*step == Hashed::TooLarge) co_return Err{invalid_file("file exceeds maximum supported transfer size")};
        if (*step == Hashed::End) break;
    }
    const Sha256::Digest digest = hasher.finish();
    auto rewind = [&]() { return file.rewind(); };
    if (auto back = co_await rt::run_blocking(rewind); !back) co_return Err{io_error(std::move(back).error())};

    uint64_t id = 0;
    {
        std::lock_guard lk(hub->mu);
        id = draw_transfer_id(*hub);
        hub->state.active_outgoing.insert(id);
        transfer_list_add(hub->state.transfers,
                          {name, TransferStatus::in_progress(), id, 0, size, TransferDirection::Outgoing});
    }

    SessionMessage offer = msg::FileOffer{id, name, size, digest};
    if (!co_await outbound.send(std::move(offer))) {
        transfer_list_finish(*hub, id, TransferStatus::failed(CHANNEL_CLOSED));
        co_return Err{TransferError{TransferError::ChannelClosed{}}};
    }

    uint64_t sent = 0;
    while (sent < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(size - sent, MAX_CHUNK_LEN));
        auto read = [&]() { return file.read({buf.data(), want}); };
        auto got = co_await rt::run_blocking(read);
        if (!got) {
            TransferError err = io_error(std::move(got).error());
            transfer_list_finish(*hub, id, TransferStatus::failed(format_transfer_error(err)));
            co_return Err{std::move(err)};
        }
        if (*got == 0) {
            transfer_list_finish(*hub, id, TransferStatus::failed("source file truncated while sending"));
            co_return Err{invalid_file("source file shrank while sending")};
        }
        SessionMessage chunk = msg::FileChunk{id, sent, Bytes(buf.begin(), buf.begin() + static_cast<long>(*got))};
        if (!co_await outbound.send(std::move(chunk))) {
            transfer_list_finish(*hub, id, TransferStatus::failed(CHANNEL_CLOSED));
            co_return Err{TransferError{TransferError::ChannelClosed{}}};
        }
        sent += *got;
        {
            std::lock_guard lk(hub->mu);
            transfer_list_update(hub->state.transfers, TransferDirection::Outgoing, id, sent);
        }
    }
    co_return Ok{};
}

}  // namespace norva
