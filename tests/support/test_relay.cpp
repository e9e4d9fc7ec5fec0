/*
 * Builds a relay server for tests that listens on a loopback port. It uses a self-signed
 * certificate whose pin is the SHA-256 of its DER encoding, and speaks plain TCP or TLS. Each
 * accepted connection gets a RelayConn, a ConnectionLog and two coroutines: serve reads and
 * decodes frames and hands each message to Impl::on_message under Impl::mu, and writer_loop drains
 * the connection's Outgoing channel while applying latency, pause and bandwidth. Registration
 * fills `registry`, pairing links two connections by session id through weak partner pointers, and
 * payloads are forwarded with backpressure through the partner's OutBuffer. Test-thread methods
 * either take mu briefly or run a step on the relay's thread through on_relay_thread, and they
 * wait on `changed` to see the logs change.
 */
#include "support/test_relay.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "proto/frame.hpp"
#include "proto/identity.hpp"
#include "proto/os_random.hpp"
#include "runtime/runtime.hpp"
#include "support/watchdog.hpp"

namespace norva::test {

// ------------------------------------------------------------ certificate --

std::shared_ptr<const TestCertificate> TestCertificate::generate(bool expired) {
    std::shared_ptr<TestCertificate> c(new TestCertificate());
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    if (!key || !x) throw std::runtime_error("cannot make a test certificate");
    // The key and certificate are handed to `c` at once, so a throw from signing below still frees
    // both in ~TestCertificate.
    c->key_ = key;
    c->x509_ = x;
    uint64_t serial = 0;
    if (!os_random({reinterpret_cast<uint8_t*>(&serial), sizeof serial})) serial = 1;
    // Version 2 is the zero-based encoding of X.509 v3.
    X509_set_version(x, 2);
    // The random value is shifted right once so it fits a non-negative int64. For example,
    // 0xFFFFFFFFFFFFFFFF becomes 0x7FFFFFFFFFFFFFFF.
    ASN1_INTEGER_set_int64(X509_get_serialNumber(x), static_cast<int64_t>(serial >> 1));
    const long day = 86400;
    // An expired certificate is valid from two days ago to one day ago, so it is already past its
    // end when made. A normal one starts an hour back and lasts 30 days.
    X509_gmtime_adj(X509_getm_notBefore(x), expired ? -2 * day : -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), expired ? -day : 30 * day);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("norva-test-relay"),
                               -1, -1, 0);
    // Issuer and subject are the same name and the signature uses the certificate's own key, which
    // makes it self-signed.
    X509_set_issuer_name(x, name);
    if (X509_sign(x, key, EVP_sha256()) <= 0) throw std::runtime_error("cannot sign a test certificate");
    unsigned char* der = nullptr;
    const int len = i2d_X509(x, &der);
    unsigned int out = 0;
    // The pin is the SHA-256 of the DER bytes that i2d_X509 allocated. Those bytes are freed right
    // after hashing.
    EVP_Digest(der, static_cast<size_t>(len), c->pin_.data(), &out, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    return c;
}

TestCertificate::~TestCertificate() {
    X509_free(static_cast<X509*>(x509_));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

std::string TestCertificate::pin_hex() const {
    std::string s;
    // Each byte becomes two lowercase hex digits; for example, 0x0a gives "0a".
    for (uint8_t b : pin_) s += fmt::format("{:02x}", b);
    return s;
}

// ------------------------------------------------------------------ relay --

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// How long the relay's thread may take to get to a step asked of it.
constexpr std::chrono::seconds RELAY_THREAD_LIMIT{60};
using SslStream = asio::ssl::stream<tcp::socket>;

// not_before is the send time plus the latency in force then. The writer holds the item until that
// time.
struct Outgoing {
    Bytes bytes;  // already framed (or raw)
    Clock::time_point not_before;
};

// The length prefix, then the encoding, built in one buffer.
Bytes frame_of(const RelayMessage& msg) {
    // The first four bytes are reserved for the prefix and the encoding follows them. A 300-byte
    // encoding gets the prefix 00 00 01 2C. When encoding fails, an empty buffer is returned.
    Bytes out(4);
    if (!wire::encode_into(msg, out)) return {};
    const auto n = static_cast<uint32_t>(out.size() - 4);
    out[0] = static_cast<uint8_t>(n >> 24);
    out[1] = static_cast<uint8_t>(n >> 16);
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    return out;
}

// The 53 bytes are laid out as the 17-byte label at 0..16, the 32-byte nonce at 17..48, and the
// peer id big-endian at 49..52. Peer 0x01020304 ends the statement with 01 02 03 04.
std::array<uint8_t, 53> statement_of(const Key32& nonce, PeerId peer) {
    std::array<uint8_t, 53> s{};
    const std::string_view label = "norva-register-v1";
    std::copy(label.begin(), label.end(), s.begin());
    std::copy(nonce.begin(), nonce.end(), s.begin() + 17);
    for (int i = 0; i < 4; ++i) s[49 + i] = static_cast<uint8_t>(peer.value >> (24 - 8 * i));
    return s;
}

// Zero is never returned: a zero draw is redrawn, and a failing random source gives a fixed
// nonzero value.
uint64_t random_session_id() {
    uint64_t id = 0;
    while (id == 0) {
        if (!os_random({reinterpret_cast<uint8_t*>(&id), sizeof id})) id = 0x5eed;
    }
    return id;
}

// Both overloads give the TCP socket underneath, so serve closes plain and TLS streams the same
// way.
tcp::socket& lowest(SslStream& s) { return s.next_layer(); }
tcp::socket& lowest(tcp::socket& s) { return s; }

}  // namespace

// What waits on its way to one connection, shared by the relay's side and
// the connection's writer (which must not keep the RelayConn alive).
struct OutBuffer {
    std::mutex mu;
    // Woken by written() and end(); wait_below waits here.
    rt::WaitQueue room;       // readers of the partner, waiting for room
    std::size_t bytes = 0;    // queued, not yet written
    bool gone = false;        // the writer ended
    std::atomic<bool> to_host{false};  // shaped as the host's direction

    // Called by send_raw only when the channel took the item, so `bytes` counts exactly what the
    // writer still owes.
    void add(std::size_t n) {
        std::lock_guard lk(mu);
        bytes += n;
    }
    void written(std::size_t n) {
        std::lock_guard lk(mu);
        // The count is clamped so that it never wraps below zero.
        bytes -= std::min(n, bytes);
        room.notify_all();
    }
    // Wakes the waiters once the writer has gone, so a reader blocked in wait_below does not wait
    // on bytes that will never be written.
    void end() {
        std::lock_guard lk(mu);
        gone = true;
        room.notify_all();
    }
    // Resumes once fewer than `limit` bytes are queued, or at once if the writer has ended.
    asio::awaitable<void> wait_below(std::size_t limit) {
        co_await room.wait(mu, [this, limit] { return gone || bytes < limit; });
    }
};

struct RelayConn {
    // The id is 1-based; id - 1 indexes Impl::logs.
    uint64_t id = 0;
    rt::Sender<Outgoing> out;
    // The buffer is shared with writer_loop, which holds only this and not the RelayConn.
    std::shared_ptr<OutBuffer> buffer = std::make_shared<OutBuffer>();
    std::function<void()> close;       // on the relay's thread
    std::function<void()> key_update;  // on the relay's thread; TLS only
    // Below: guarded by Impl::mu.
    bool live = true;
    std::optional<PeerId> peer;
    Key32 pubkey{};
    Key32 nonce{};
    std::optional<uint64_t> session;
    // The partner is held weakly, so two paired connections do not keep each other alive.
    std::weak_ptr<RelayConn> partner;
    // Set when pairing. on_hint forwards hints only from the side marked host.
    bool is_host = false;
};

struct TestRelay::Impl {
    // Refers to TestRelay::options_, which outlives impl_ because the destructor resets impl_
    // first.
    const TestRelayOptions& opt;
    rt::Runtime runtime{1};
    asio::ssl::context ssl;
    tcp::acceptor acceptor;
    const Clock::time_point started = Clock::now();

    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::vector<ConnectionLog> logs;  // index: id - 1
    // Holds only connections that have not ended; on_end erases them. The destructor closes what
    // remains.
    std::map<uint64_t, std::shared_ptr<RelayConn>> conns;
    // Maps a peer id to its latest accepted registration.
    std::map<PeerId, std::shared_ptr<RelayConn>> registry;
    HintPolicy hint;

    // These settings are read without mu by send_raw and writer_loop, so the test thread can
    // change them at any time.
    std::atomic<int64_t> latency_ms{0};
    std::atomic<uint64_t> to_viewer_rate{0};
    std::atomic<uint64_t> to_host_rate{0};
    std::atomic<bool> paused{false};

    Impl(const TestRelayOptions& options, SSL_CTX* ctx)
        : opt(options), ssl(ctx), acceptor(runtime.context()) {}

    asio::any_io_executor ex() { return runtime.executor(); }

    // --- sending (any thread) ---

    void send_raw(RelayConn& c, Bytes bytes) {
        // Latency is read at send time, so a change affects only later sends.
        const auto at = Clock::now() + std::chrono::milliseconds(latency_ms.load());
        const std::size_t n = bytes.size();
        // The count grows only when the channel accepts the item; a refused item is lost without a
        // trace in the count.
        if (c.out.try_send(Outgoing{std::move(bytes), at}) == rt::SendStatus::sent) c.buffer->add(n);
    }
    void send(RelayConn& c, const RelayMessage& m) {
        send_raw(c, frame_of(m));
    }

    // --- the protocol (relay thread, mu held) ---

    void greet(RelayConn& c) {
        // These configured messages go out in order, ahead of the challenge.
        for (const auto& m : opt.before_challenge) send(c, m);
        // The nonce is fresh for each connection. If the random source fails, it is filled with a
        // constant.
        if (!os_random(c.nonce)) c.nonce.fill(7);
        // on_register later checks the signature over statement_of(this nonce, peer).
        send(c, relay::RegisterChallenge{opt.challenge_version, c.nonce});
    }

    void start_pings(const std::shared_ptr<RelayConn>& c) {
        // Connections get no pings unless ping_interval is set.
        if (!opt.ping_interval) return;
        // The shared_ptr becomes ping_loop's weak_ptr parameter, so pinging never keeps a
        // connection alive.
        asio::co_spawn(ex(), ping_loop(this, c, *opt.ping_interval), asio::detached);
    }

    void accept_registration(const std::shared_ptr<RelayConn>& c, const relay::Register& reg) {
        // Another connection already registered under this id is closed later on the relay's
        // thread. By then the registry points to `c`, so the old one's on_end leaves the entry
        // alone.
        if (auto old = registry.find(reg.peer_id); old != registry.end() && old->second != c) {
            // A new registration replaces the old connection.
            auto gone = old->second;
            asio::post(ex(), [gone] { gone->close(); });
        }
        c->peer = reg.peer_id;
        c->pubkey = reg.pubkey;
        registry[reg.peer_id] = c;
        logs[c->id - 1].peer = reg.peer_id;
        start_pings(c);
    }

    // A register_reply override that returns a message replaces all checks below. The registration
    // then counts only if that message is a RegisterOk. An empty answer falls through to the
    // normal checks.
    void on_register(const std::shared_ptr<RelayConn>& c, const relay::Register& reg) {
        if (opt.register_reply) {
            if (auto answer = opt.register_reply(reg)) {
                send(*c, *answer);
                if (std::holds_alternative<relay::RegisterOk>(*answer)) accept_registration(c, reg);
                return;
            }
        }
        auto refuse = [&](RegisterErrorCode code, std::string text) {
            send(*c, relay::RegisterError{code, std::move(text)});
        };
        // The checks run in order, and the first failure decides the error code sent.
        if (reg.protocol_version != PROTOCOL_VERSION) {
            return refuse(RegisterErrorCode::UnsupportedVersion, "unsupported protocol version");
        }
        if (reg.network_key != opt.network_key) {
            return refuse(RegisterErrorCode::InvalidNetworkKey, "invalid network key");
        }
        if (peer_id_from_pubkey(reg.pubkey) != reg.peer_id) {
            return refuse(RegisterErrorCode::PeerIdDerivationMismatch, "peer id does not match the public key");
        }
        const auto statement = statement_of(c->nonce, reg.peer_id);
        if (!verify_signature(reg.pubkey, statement, reg.signature)) {
            return refuse(RegisterErrorCode::InvalidSignature, "invalid registration signature");
        }
        // The same peer id with the same key passes and replaces the old connection. A different
        // key is refused.
        if (auto old = registry.find(reg.peer_id); old != registry.end() && old->second->pubkey != reg.pubkey) {
            return refuse(RegisterErrorCode::PeerIdOwnershipMismatch, "peer id registered with another key");
        }
        send(*c, relay::RegisterOk{reg.peer_id});
        accept_registration(c, reg);
    }

    void on_pair_request(const std::shared_ptr<RelayConn>& viewer, PeerId target) {
        auto refuse = [&](PairErrorCode code, std::string text) {
            send(*viewer, relay::PairError{target, code, std::move(text)});
        };
        // on_message calls this only for registered connections, so *viewer->peer is set.
        if (target == *viewer->peer) return refuse(PairErrorCode::InvalidTarget, "cannot pair with yourself");
        auto it = registry.find(target);
        if (it == registry.end()) return refuse(PairErrorCode::TargetOffline, "target is offline");
        auto host = it->second;
        // A pair is refused when either side already has a session.
        if (host->session || viewer->session) return refuse(PairErrorCode::TargetBusy, "target is busy");
        const uint64_t sid = random_session_id();
        viewer->session = sid;
        host->session = sid;
        viewer->partner = host;
        host->partner = viewer;
        viewer->is_host = false;
        host->is_host = true;
        // These flags choose the rate writer_loop applies: bytes written to the host's connection
        // use to_host_rate.
        viewer->buffer->to_host = false;
        host->buffer->to_host = true;
        send(*viewer, relay::PairReady{sid, *host->peer, host->pubkey, true});
        send(*host, relay::PairReady{sid, *viewer->peer, viewer->pubkey, false});
    }

    // Returns the partner only when `sid` is c's current session and the partner still exists.
    // Messages for any other session are dropped.
    std::shared_ptr<RelayConn> partner_in(const RelayConn& c, uint64_t sid) {
        if (!c.session || *c.session != sid) return nullptr;
        return c.partner.lock();
    }

    void on_hint(const RelayConn& host, relay::DirectLanHint hint_msg) {
        auto viewer = partner_in(host, hint_msg.session_id);
        // A hint is forwarded only when it comes from the host side of a live pair and the policy
        // does not drop it. rewrite may change it first.
        if (!viewer || !host.is_host || hint.drop) return;
        if (hint.rewrite) hint.rewrite(hint_msg);
        send(*viewer, hint_msg);
    }

    void end_pairing(RelayConn& c, const std::string& reason, bool tell_partner) {
        if (!c.session) return;
        const uint64_t sid = *c.session;
        // The partner is unlinked only if it is still in the same session. tell_partner adds a
        // PairClosed to it.
        if (auto p = c.partner.lock(); p && p->session == sid) {
            if (tell_partner) send(*p, relay::PairClosed{sid, reason});
            p->session.reset();
            p->partner.reset();
        }
        c.session.reset();
        c.partner.reset();
    }

    // Handles what `c` sent; gives the partner a payload went to.
    std::shared_ptr<RelayConn> on_message(const std::shared_ptr<RelayConn>& c, RelayMessage msg) {
        std::shared_ptr<RelayConn> forwarded_to;
        std::lock_guard lk(mu);
        // Payload contents are logged empty unless log_payload_data is set, which keeps large
        // transfers out of the logs.
        if (const auto* p = std::get_if<relay::RelayPayload>(&msg); p && !opt.log_payload_data) {
            logs[c->id - 1].received.push_back(relay::RelayPayload{p->session_id, {}});
        } else {
            logs[c->id - 1].received.push_back(msg);
        }
        // Before registering, only Register is acted on; PairRequest is refused and everything
        // else is logged and ignored.
        if (!c->peer) {
            if (const auto* reg = std::get_if<relay::Register>(&msg)) on_register(c, *reg);
            if (const auto* req = std::get_if<relay::PairRequest>(&msg)) {
                send(*c, relay::PairError{req->target, PairErrorCode::NotRegistered, "not registered"});
            }
        } else if (const auto* req = std::get_if<relay::PairRequest>(&msg)) {
            // With silent_pairing a request gets no reply at all.
            if (!opt.silent_pairing) on_pair_request(c, req->target);
        } else if (const auto* p = std::get_if<relay::RelayPayload>(&msg)) {
            if (auto partner = partner_in(*c, p->session_id)) {
                send(*partner, msg);
                forwarded_to = std::move(partner);
            }
        } else if (auto* h = std::get_if<relay::DirectLanHint>(&msg)) {
            on_hint(*c, std::move(*h));
        } else if (const auto* closed = std::get_if<relay::PairClosed>(&msg)) {
            // The PairClosed is forwarded as it came, so end_pairing must not send a second one.
            if (partner_in(*c, closed->session_id)) {
                send(*c->partner.lock(), msg);
                end_pairing(*c, closed->reason, false);
            }
        }
        // Every message wakes wait_for, so predicates over `received` are checked again.
        changed.notify_all();
        return forwarded_to;
    }

    void on_end(const std::shared_ptr<RelayConn>& c, bool close_notify, bool fin) {
        std::lock_guard lk(mu);
        auto& log = logs[c->id - 1];
        log.ended = true;
        log.close_notify = close_notify;
        // Set only when a TLS close_notify was followed by the TCP end of stream.
        log.fin_after_close_notify = fin;
        c->live = false;
        conns.erase(c->id);
        if (c->peer) {
            // The entry is erased only if it still points to this connection, so a connection
            // replaced by a newer registration leaves the new entry alone.
            if (auto it = registry.find(*c->peer); it != registry.end() && it->second == c) registry.erase(it);
        }
        end_pairing(*c, "peer disconnected", true);
        changed.notify_all();
    }

    // --- coroutines (relay thread) ---

    static asio::awaitable<void> ping_loop(Impl* self, std::weak_ptr<RelayConn> weak, std::chrono::milliseconds every) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_after(every);
            std::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            auto c = weak.lock();
            // Pinging stops when the timer fails or the connection has been freed.
            if (ec || !c) co_return;
            std::lock_guard lk(self->mu);
            if (!c->live) co_return;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - self->started);
            // The timestamp is the milliseconds since the relay started, plus one. A ping sent at
            // 0 ms carries 1.
            self->send(*c, relay::Ping{static_cast<uint64_t>(ms.count()) + 1});
        }
    }

    template <class Stream>
    static asio::awaitable<void> writer_loop(Impl* self, std::shared_ptr<Stream> stream, rt::Receiver<Outgoing> out,
                                             std::shared_ptr<OutBuffer> buffer) {
        // On every way out (the channel closed, a write failed, or the frame was destroyed) the
        // buffer is marked ended, which wakes its waiters.
        struct Ended {
            OutBuffer& b;
            ~Ended() { b.end(); }
        } ended{*buffer};
        asio::steady_timer timer(co_await asio::this_coro::executor);
        std::error_code ec;
        // Under a bandwidth cap the bytes go out in slices of 10 ms worth,
        // each at its turn, so a large frame arrives slowly rather than late.
        Clock::time_point next_slot = Clock::now();
        while (auto item = co_await out.recv()) {
            // Latency: the item waits until the time set in send_raw.
            if (item->not_before > Clock::now()) {
                timer.expires_at(item->not_before);
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            // While paused, the received item is held and the flag is polled every 5 ms.
            while (self->paused.load()) {
                timer.expires_after(std::chrono::milliseconds(5));
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            std::span<const uint8_t> rest(item->bytes);
            while (!rest.empty()) {
                const uint64_t rate = buffer->to_host ? self->to_host_rate.load() : self->to_viewer_rate.load();
                // Each slice is 10 ms worth of bytes, at least 1. At 100000 B/s the slices are
                // 1000 bytes, so a 2500-byte frame goes out as 1000, 1000 and 500.
                const size_t slice = rate ? std::max<size_t>(1, rate / 100) : rest.size();
                const auto now = rest.first(std::min(slice, rest.size()));
                if (rate) {
                    const auto at = Clock::now();
                    if (next_slot > at) {
                        timer.expires_at(next_slot);
                        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    }
                    // Each slice pushes the next slot by size/rate: 1000 bytes at 100000 B/s is 10
                    // ms. Taking the max with now stops idle time from building up a burst.
                    next_slot = std::max(next_slot, at) + std::chrono::duration_cast<Clock::duration>(
                                                              std::chrono::duration<double>(double(now.size()) / rate));
                }
                // A failed write ends the writer; Ended then marks the buffer gone.
                if (!co_await write_all(*stream, now)) co_return;
                rest = rest.subspan(now.size());
            }
            // Room is released only once the whole item is written.
            buffer->written(item->bytes.size());
        }
    }

    template <class Stream>
    static asio::awaitable<void> serve(Impl* self, std::shared_ptr<Stream> stream, std::shared_ptr<RelayConn> c,
                                       rt::Receiver<Outgoing> out) {
        auto ex = co_await asio::this_coro::executor;
        if constexpr (std::is_same_v<Stream, SslStream>) {
            std::error_code ec;
            // A failed handshake ends the connection before any greeting. Its log records no
            // close_notify.
            co_await stream->async_handshake(asio::ssl::stream_base::server,
                                             asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                self->on_end(c, false, false);
                co_return;
            }
            std::lock_guard lk(self->mu);
            self->logs[c->id - 1].tls_version = SSL_get_version(stream->native_handle());
            const char* sni = SSL_get_servername(stream->native_handle(), TLSEXT_NAMETYPE_host_name);
            self->logs[c->id - 1].server_name = sni ? sni : "";
            // Only TLS connections get key_update, so request_key_update returns false for plain
            // ones.
            c->key_update = [stream] { SSL_key_update(stream->native_handle(), SSL_KEY_UPDATE_REQUESTED); };
        }
        // The writer starts only after the handshake, so nothing queued is written before TLS is
        // up.
        asio::co_spawn(ex, writer_loop(self, stream, std::move(out), c->buffer), asio::detached);
        {
            std::lock_guard lk(self->mu);
            self->greet(*c);
        }
        for (;;) {
            auto frame = co_await frame_read_bytes(*stream);
            // Reading stops at the first failed read or undecodable frame; both end the
            // connection.
            if (!frame) break;
            auto msg = decode_relay_message(*frame);
            if (!msg) break;
            auto partner = self->on_message(c, std::move(*msg));
            // Nothing more is read from this side while its partner's buffer
            // is full.
            if (partner) co_await partner->buffer->wait_below(self->opt.forward_buffer);
        }
        bool close_notify = false, fin = false;
        if constexpr (std::is_same_v<Stream, SslStream>) {
            // Checks whether the peer sent TLS close_notify before the stream ended.
            close_notify = (SSL_get_shutdown(stream->native_handle()) & SSL_RECEIVED_SHUTDOWN) != 0;
            if (close_notify) {
                // After the alert, the end of the TCP stream should follow.
                std::array<uint8_t, 256> sink{};
                std::error_code ec;
                // The raw TCP stream is drained after the alert. fin is true only when the drain
                // ends with end of stream rather than another error.
                while (!ec) {
                    co_await stream->next_layer().async_read_some(asio::buffer(sink),
                                                                  asio::redirect_error(asio::use_awaitable, ec));
                }
                fin = ec == asio::error::eof;
            }
        }
        // The end is logged and the partner told before the socket closes; closing also ends the
        // writer's pending writes.
        self->on_end(c, close_notify, fin);
        std::error_code ignored;
        lowest(*stream).close(ignored);
    }

    static asio::awaitable<void> accept_loop(Impl* self) {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            tcp::socket socket(ex);
            std::error_code ec;
            co_await self->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            // Closing the acceptor (the destructor does) ends the loop. Other accept errors drop
            // just that socket.
            if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
            if (ec) continue;
            // Option failures are ignored: ec is overwritten and is not checked.
            socket.set_option(tcp::no_delay(true), ec);
            if (self->opt.socket_buffer > 0) {
                socket.set_option(asio::socket_base::receive_buffer_size(self->opt.socket_buffer), ec);
                socket.set_option(asio::socket_base::send_buffer_size(self->opt.socket_buffer), ec);
            }
            // The sender goes to the RelayConn and the receiver to serve, which passes it to
            // writer_loop.
            auto [tx, rx] = rt::make_channel<Outgoing>(0);
            auto c = std::make_shared<RelayConn>();
            c->out = std::move(tx);
            {
                std::lock_guard lk(self->mu);
                // Ids are the log's length plus one, so they start at 1 and are never reused.
                c->id = self->logs.size() + 1;
                self->logs.push_back(ConnectionLog{c->id, {}, {}, {}, {}, false, false, false});
                self->conns[c->id] = c;
                self->changed.notify_all();
            }
            if (self->opt.plain_tcp) {
                auto s = std::make_shared<tcp::socket>(std::move(socket));
                // For plain TCP, close just closes the socket, which makes serve's pending read
                // fail.
                c->close = [s] {
                    std::error_code ignored;
                    s->close(ignored);
                };
                asio::co_spawn(ex, serve(self, s, c, std::move(rx)), asio::detached);
            } else {
                auto s = std::make_shared<SslStream>(std::move(socket), self->ssl);
                // For TLS, only the TCP layer is closed, so no close_notify is sent.
                c->close = [s] {
                    std::error_code ignored;
                    s->next_layer().close(ignored);
                };
                asio::co_spawn(ex, serve(self, s, c, std::move(rx)), asio::detached);
            }
        }
    }

    // Runs `f` on the relay's thread and waits for its value, at most
    // RELAY_THREAD_LIMIT: a relay thread that does not get to it by then is
    // stuck, and the program ends saying so rather than wait for it.
    template <class F>
    auto on_relay_thread(F f) {
        // The task is held by a shared_ptr so the posted handler can be copied; the future stays
        // here.
        auto job = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto done = job->get_future();
        asio::post(ex(), [job] { (*job)(); });
        if (done.wait_for(RELAY_THREAD_LIMIT) != std::future_status::ready) {
            std::fprintf(stderr, "the test relay's thread did not run a step within %lld s\n",
                         static_cast<long long>(RELAY_THREAD_LIMIT.count()));
            // The output is flushed by hand because _Exit ends the program without flushing
            // streams or running destructors.
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(1);
        }
        return done.get();
    }
};

namespace {

// The minimum is TLS 1.2; the maximum is 1.2 too when tls12_only is set, otherwise 1.3.
SSL_CTX* make_server_ctx(const TestCertificate& cert, bool tls12_only) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw std::runtime_error("cannot create the relay's TLS context");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, tls12_only ? TLS1_2_VERSION : TLS1_3_VERSION);
    if (SSL_CTX_use_certificate(ctx, static_cast<X509*>(cert.x509())) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(cert.private_key())) != 1) {
        // The context is freed here because a throw means it never reaches Impl.
        SSL_CTX_free(ctx);
        throw std::runtime_error("cannot load the relay's certificate");
    }
    return ctx;
}

}  // namespace

TestRelay::TestRelay(TestRelayOptions options) : options_(std::move(options)) {
    // A certificate given in the options is shared as it is, so several relays can have the same
    // pin.
    cert_ = options_.certificate ? options_.certificate : TestCertificate::generate(options_.expired_certificate);
    impl_ = std::make_unique<Impl>(options_, make_server_ctx(*cert_, options_.tls12_only));
    const auto ip = asio::ip::make_address(options_.bind_address);
    // The address is checked after Impl exists. A non-loopback address throws before anything is
    // bound.
    if (!ip.is_loopback()) throw std::invalid_argument("the test relay listens on loopback addresses only");
    // Port 0 lets the system choose; the chosen port is read back after listen.
    const tcp::endpoint ep(ip, 0);
    impl_->acceptor.open(ep.protocol());
    if (options_.socket_buffer > 0) {
        // Before listening, so that the window scale of accepted connections
        // fits the buffer.
        impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(options_.socket_buffer));
    }
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // The accept loop starts last, once the acceptor is listening.
    asio::co_spawn(impl_->ex(), Impl::accept_loop(impl_.get()), asio::detached);
}

TestRelay::~TestRelay() {
    const Step step("the test relay's stop");
    // On the relay's thread the acceptor is closed and every live connection is closed, so serve,
    // writer and accept coroutines end. This waits for that step to run.
    impl_->on_relay_thread([this] {
        std::error_code ignored;
        impl_->acceptor.close(ignored);
        std::vector<std::shared_ptr<RelayConn>> live;
        {
            std::lock_guard lk(impl_->mu);
            // The connections are copied under mu and closed after it is released.
            for (auto& [id, c] : impl_->conns) live.push_back(c);
        }
        for (auto& c : live) c->close();
        return 0;
    });
    // The runtime is stopped before impl_ is reset.
    impl_->runtime.stop();
    impl_.reset();  // its connections and io context, within the step
}

std::string TestRelay::address() const {
    if (options_.bind_address.find(':') != std::string::npos) {
        // An address with a colon is IPv6 and gets brackets: "::1" on port 5000 gives
        // "[::1]:5000".
        return fmt::format("[{}]:{}", options_.bind_address, port_);
    }
    return fmt::format("{}:{}", options_.bind_address, port_);
}

const Pin& TestRelay::pin() const { return cert_->pin(); }
std::string TestRelay::pin_hex() const { return cert_->pin_hex(); }

bool TestRelay::inject(PeerId peer, RelayMessage msg) { return inject_raw(peer, frame_of(msg)); }

// The bytes are queued as they are, with no length prefix, and get the same latency and bandwidth
// as other sends. Returns false when no connection is registered under `peer`.
bool TestRelay::inject_raw(PeerId peer, std::vector<uint8_t> bytes) {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->registry.find(peer);
    if (it == impl_->registry.end()) return false;
    impl_->send_raw(*it->second, std::move(bytes));
    return true;
}

bool TestRelay::drop(PeerId peer) {
    std::shared_ptr<RelayConn> c;
    {
        std::lock_guard lk(impl_->mu);
        auto it = impl_->registry.find(peer);
        if (it == impl_->registry.end()) return false;
        c = it->second;
    }
    // Closing happens later on the relay's thread, so this returns before the connection has
    // ended.
    asio::post(impl_->ex(), [c] { c->close(); });
    return true;
}

bool TestRelay::request_key_update(PeerId peer, uint64_t ping_timestamp) {
    std::shared_ptr<RelayConn> c;
    {
        std::lock_guard lk(impl_->mu);
        auto it = impl_->registry.find(peer);
        if (it == impl_->registry.end() || !it->second->key_update) return false;
        c = it->second;
    }
    // Waits until the key update has been asked for and the Ping queued behind it.
    impl_->on_relay_thread([this, c, ping_timestamp] {
        c->key_update();
        std::lock_guard lk(impl_->mu);
        impl_->send(*c, relay::Ping{ping_timestamp});
        return 0;
    });
    return true;
}

void TestRelay::set_hint_policy(HintPolicy policy) {
    std::lock_guard lk(impl_->mu);
    // Taken under mu because on_hint reads the policy under mu.
    impl_->hint = std::move(policy);
}

// Only sends made after this call get the new latency.
void TestRelay::set_latency(std::chrono::milliseconds latency) { impl_->latency_ms = latency.count(); }
// Sets the same rate for both directions; zero means no cap.
void TestRelay::set_bandwidth(uint64_t bytes_per_second) {
    set_bandwidth(Direction::to_viewer, bytes_per_second);
    set_bandwidth(Direction::to_host, bytes_per_second);
}
void TestRelay::set_bandwidth(Direction direction, uint64_t bytes_per_second) {
    (direction == Direction::to_host ? impl_->to_host_rate : impl_->to_viewer_rate) = bytes_per_second;
}
void TestRelay::set_paused(bool paused) { impl_->paused = paused; }

std::vector<ConnectionLog> TestRelay::connections() const {
    std::lock_guard lk(impl_->mu);
    // Returns a copy, taken under mu.
    return impl_->logs;
}

size_t TestRelay::connection_count() const {
    std::lock_guard lk(impl_->mu);
    return impl_->logs.size();
}

std::vector<RelayMessage> TestRelay::received_from(PeerId peer) const {
    std::lock_guard lk(impl_->mu);
    std::vector<RelayMessage> out;
    // Connections are taken in log order, so when a peer registered more than once, its messages
    // from each connection follow one another.
    for (const auto& c : impl_->logs) {
        if (c.peer == peer) out.insert(out.end(), c.received.begin(), c.received.end());
    }
    return out;
}

bool TestRelay::wait_for(const std::function<bool(const std::vector<ConnectionLog>&)>& pred,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    // pred runs under mu after each change and returns false if it still fails at the timeout.
    return impl_->changed.wait_for(lk, timeout, [&] { return pred(impl_->logs); });
}

}  // namespace norva::test
