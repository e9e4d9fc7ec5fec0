// The error of every pipe operation, on the IPC pipe and on worker pipes.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "proto/error.hpp"

namespace norva {

// Largest payload of one frame on a worker pipe.
inline constexpr uint64_t WORKER_MAX_FRAME_LEN = 268435456;

// Holds a kind plus the one payload that kind uses: text for most kinds, an I/O kind for Io, a
// length for FrameTooLarge. Unused members keep their defaults, so the defaulted equality below
// compares them too.
class IpcError {
public:
    enum class Kind : uint8_t { Io, Codec, MalformedWorkerFrame, FrameTooLarge, Service, UnexpectedResponse };

    // Keeps the I/O error's message as the text and its kind separately, so display and io_kind
    // each read their own part.
    static IpcError io(IoError e) {
        IpcError r(Kind::Io, std::move(e.message));
        r.io_kind_ = e.kind;
        return r;
    }
    static IpcError codec(std::string t) { return IpcError(Kind::Codec, std::move(t)); }
    static IpcError malformed_worker_frame(std::string t) { return IpcError(Kind::MalformedWorkerFrame, std::move(t)); }
    // Carries no text; display shows the length instead.
    static IpcError frame_too_large(uint64_t len) {
        IpcError r(Kind::FrameTooLarge, {});
        r.len_ = len;
        return r;
    }
    static IpcError service(std::string t) { return IpcError(Kind::Service, std::move(t)); }
    static IpcError unexpected_response(std::string t) { return IpcError(Kind::UnexpectedResponse, std::move(t)); }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    IoErrorKind io_kind() const { return io_kind_; }
    uint64_t frame_len() const { return len_; }

    bool operator==(const IpcError&) const = default;

private:
    // Private, so every error is built through a named maker that sets that kind's own payload.
    IpcError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}

    Kind kind_;
    std::string text_;
    IoErrorKind io_kind_ = IoErrorKind::Other;
    uint64_t len_ = 0;
};

std::string display(const IpcError& e);

}  // namespace norva
