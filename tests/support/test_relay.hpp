// A relay server for tests, built on the protocol core: registration with
// the signed challenge, pairing, forwarding of payloads, hints and closes,
// and keep-alive pings, plus what tests need to provoke and observe the
// clients: a certificate made at start (or a given, an expired one, or plain
// TCP), scripted answers, injection of any message, traffic shaping and a
// log of everything each connection sent.
//
// It runs on a single thread of its own; every public member may be called
// from any thread. It listens on a loopback address only.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proto/relay_messages.hpp"

namespace norva::test {

using Pin = std::array<uint8_t, 32>;

// A self-signed certificate (EC P-256, SHA-256 signature) and its key,
// made with OpenSSL when the process runs.
class TestCertificate {
public:
    // Valid from an hour ago for 30 days; `expired`: ended yesterday.
    static std::shared_ptr<const TestCertificate> generate(bool expired = false);
    ~TestCertificate();

    // SHA-256 of the DER encoding: what a client pins.
    const Pin& pin() const noexcept { return pin_; }
    std::string pin_hex() const;

    void* x509() const noexcept { return x509_; }     // X509*
    void* private_key() const noexcept { return key_; }  // EVP_PKEY*

private:
    TestCertificate() = default;
    void* x509_ = nullptr;
    void* key_ = nullptr;
    Pin pin_{};
};

struct TestRelayOptions {
    // "127.0.0.1" or "::1".
    std::string bind_address = "127.0.0.1";
    std::string network_key = "norva-test";
    // Plain TCP instead of TLS.
    bool plain_tcp = false;
    // Served certificate; a fresh one (expired when asked) when empty.
    std::shared_ptr<const TestCertificate> certificate;
    bool expired_certificate = false;
    // Offer nothing newer than TLS 1.2.
    bool tls12_only = false;
    // Ping every registered connection at this interval (never disconnects
    // anyone for missing pongs).
    std::optional<std::chrono::milliseconds> ping_interval;
    // Bytes the relay holds on their way to one connection: while that much
    // waits (a slow or capped link), it reads nothing more from the
    // connection's partner, as a real relay with a bounded buffer per
    // direction does. A message is always taken whole, so one larger than
    // this passes too.
    std::size_t forward_buffer = 256 * 1024;
    // The system's receive and send buffers of the relay's sockets (0: the
    // system's own, self-tuning ones). Small ones make a relay that stops
    // reading hold back its sender sooner.
    int socket_buffer = 0;
    // The log keeps the bytes of forwarded payloads (off: each RelayPayload
    // is logged with empty data, as benchmarks want).
    bool log_payload_data = true;

    // Registration script: messages sent before the challenge, the
    // challenge's version, and an answer that replaces the relay's own
    // verdict on a Register (nullopt: let the relay decide).
    std::vector<RelayMessage> before_challenge;
    uint16_t challenge_version = 1;
    std::function<std::optional<RelayMessage>(const relay::Register&)> register_reply;
    // A relay that never answers a registered client's PairRequest.
    bool silent_pairing = false;
};

// The default relay, with each socket's system buffers set to `bytes`.
inline TestRelayOptions with_socket_buffers(int bytes) {
    TestRelayOptions options;
    options.socket_buffer = bytes;
    return options;
}

// What happens to a DirectLanHint on its way from host to viewer.
struct HintPolicy {
    bool drop = false;
    // Applied before forwarding (for example to put other addresses first).
    std::function<void(relay::DirectLanHint&)> rewrite;
};

struct ConnectionLog {
    uint64_t id = 0;
    std::optional<PeerId> peer;          // once registered
    std::vector<RelayMessage> received;  // everything the client sent, in order
    std::string tls_version;             // "TLSv1.3"; empty on plain TCP or before the handshake
    std::string server_name;             // the client's SNI; empty when it sent none
    bool ended = false;
    // The client's close_notify arrived, and after it the end of its TCP
    // sending direction.
    bool close_notify = false;
    bool fin_after_close_notify = false;
};

class TestRelay {
public:
    explicit TestRelay(TestRelayOptions options = {});
    ~TestRelay();
    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;

    uint16_t port() const noexcept { return port_; }
    // "127.0.0.1:40123" or "[::1]:40123".
    std::string address() const;
    const Pin& pin() const;
    std::string pin_hex() const;
    const TestRelayOptions& options() const noexcept { return options_; }

    // Sends a message (or raw bytes, unframed) to the live connection
    // registered as `peer`; false when there is none.
    bool inject(PeerId peer, RelayMessage msg);
    bool inject_raw(PeerId peer, std::vector<uint8_t> bytes);
    // Closes the connection registered as `peer`.
    bool drop(PeerId peer);
    // TLS 1.3: has the relay update its sending keys and ask `peer` to
    // update its own, then sends it a Ping (which carries the update).
    bool request_key_update(PeerId peer, uint64_t ping_timestamp);

    void set_hint_policy(HintPolicy policy);
    // Shaping of everything the relay sends: added latency, a bandwidth cap
    // in bytes per second (0: none), and a pause. The cap may differ per
    // direction: towards the viewer of a pairing (and towards connections
    // not paired yet), and towards the host.
    enum class Direction { to_viewer, to_host };
    void set_latency(std::chrono::milliseconds latency);
    void set_bandwidth(uint64_t bytes_per_second);
    void set_bandwidth(Direction direction, uint64_t bytes_per_second);
    void set_paused(bool paused);

    std::vector<ConnectionLog> connections() const;
    size_t connection_count() const;
    // Everything sent by connections that registered as `peer`.
    std::vector<RelayMessage> received_from(PeerId peer) const;
    // Waits until `pred` holds for the connection logs (checked after every
    // change); false on timeout.
    bool wait_for(const std::function<bool(const std::vector<ConnectionLog>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until the relay saw a message of type M from `peer` matching `pred`.
    template <class M>
    bool wait_for_message(PeerId peer, const std::function<bool(const M&)>& pred = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return wait_for(
            [&](const std::vector<ConnectionLog>& logs) {
                for (const auto& c : logs) {
                    if (c.peer != peer) continue;
                    for (const auto& m : c.received) {
                        if (const auto* x = std::get_if<M>(&m); x && (!pred || pred(*x))) return true;
                    }
                }
                return false;
            },
            timeout);
    }

    struct Impl;

private:
    TestRelayOptions options_;
    uint16_t port_ = 0;
    std::shared_ptr<const TestCertificate> cert_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norva::test
