/*
 * Opens a pinned TLS connection to a relay, registers on it and waits for pairing. A configured
 * address is normalised to "host:port", turned into a TLS server name, resolved and connected over
 * TCP, then wrapped in TLS whose only certificate check is a SHA-256 pin of the leaf. Registration
 * reads the relay's challenge, signs a statement binding its nonce to the peer ID and expects the
 * relay to confirm that ID. Pairing then reads messages until PairReady, answering pings on the
 * way. The TLS configuration owns the OpenSSL context and the verifier that the verify callback
 * points into, so it must outlive each connection made from it; connection and pairing requests
 * are each raced against a time limit.
 */
#include "session/relay_client.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "proto/overloaded.hpp"
#include "proto/utf.hpp"
#include "session/framed_stream.hpp"
#include "session/net_util.hpp"
#include "session/tls_stream.hpp"
#include "runtime/channel.hpp"
#include "runtime/time_limit.hpp"
#include "proto/secret.hpp"

namespace norva {

// ------------------------------------------------------------------ errors --

std::string display(const ClientError& e) {
    using K = ClientError::Kind;
    // Every kind returns inside the switch; the return after it is reached only for a value
    // outside the enumerators.
    switch (e.kind()) {
    case K::MissingPin:
        return "missing server TLS certificate SHA-256 pin (and allow_insecure_dev is false)";
    case K::InvalidPinHex:
        return fmt::format("invalid server certificate SHA-256 hex: {}", e.text());
    case K::InvalidServerAddress:
        // Only a build without a default relay leaves the address empty.
        if (e.text().empty()) return std::string(NO_RELAY_SERVER_TEXT);
        return fmt::format("invalid server address: {}", e.text());
    case K::Tls:
        return fmt::format("TLS error: {}", e.text());
    case K::Protocol:
        // The nested protocol error supplies its own text, so the two displays compose into one
        // line.
        return fmt::format("protocol error: {}", display(e.protocol_error()));
    case K::Io:
        return fmt::format("I/O error: {}", e.text());
    case K::RegistrationRejected:
        return fmt::format("registration rejected ({}): {}", register_error_code_debug(e.register_code()), e.text());
    case K::PairingFailed:
        return fmt::format("pairing with {} failed ({}): {}", e.target(), pair_error_code_debug(e.pair_code()),
                           e.text());
    case K::SessionClosed:
        return fmt::format("relay session closed: {}", e.text());
    case K::Disconnected:
        return "disconnected from relay";
    case K::UnexpectedControl:
        return fmt::format("unexpected control message: {}", e.text());
    }
    return "unknown relay client error";
}

// Only the message is carried over; the IoError's kind is not kept in the ClientError.
ClientError client_error_from_io(IoError e) { return ClientError::io(std::move(e.message)); }

// ------------------------------------------------------- address literals --

namespace {

std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view s) {
    std::array<uint8_t, 4> out{};
    size_t part = 0, i = 0;
    while (true) {
        size_t start = i;
        unsigned value = 0;
        // The three-digit cap ends the run, so "1234" reads 123 and then fails because '4' is not
        // a dot; it also keeps `value` small.
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
            value = value * 10 + static_cast<unsigned>(s[i] - '0');
            ++i;
        }
        const size_t digits = i - start;
        // One to three digits, at most 255, no leading zero ("01" could be
        // read as octal by other parsers).
        if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return std::nullopt;
        out[part++] = static_cast<uint8_t>(value);
        // The fourth part must end the string, so a trailing dot or extra part rejects.
        if (part == 4) return i == s.size() ? std::optional(out) : std::nullopt;
        if (i >= s.size() || s[i] != '.') return std::nullopt;
        ++i;
    }
}

// Returns -1 for anything that is not a hex digit; every caller checks the sign.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Groups of one to four hex digits separated by ':'; the last piece may be
// a dotted IPv4 address (two groups). Appends 16-bit groups to `out`.
bool parse_v6_groups(std::string_view s, bool may_end_in_v4, std::vector<uint16_t>& out) {
    // An empty side of "::" yields no groups, which lets "::1" and "1::" through.
    if (s.empty()) return true;
    size_t i = 0;
    while (true) {
        // When no colon is left, find gives npos and the clamp makes the last group run to the
        // end.
        const size_t end = std::min(s.find(':', i), s.size());
        const std::string_view group = s.substr(i, end - i);
        if (end == s.size() && may_end_in_v4 && group.find('.') != std::string_view::npos) {
            auto v4 = parse_ipv4(group);
            if (!v4) return false;
            out.push_back(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]));
            out.push_back(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]));
            return true;
        }
        // An empty group rejects a stray single colon such as ":1" or "1:".
        if (group.empty() || group.size() > 4) return false;
        unsigned value = 0;
        for (char c : group) {
            const int h = hex_value(c);
            if (h < 0) return false;
            // At most four digits, so the value never exceeds 0xFFFF.
            value = value << 4 | static_cast<unsigned>(h);
        }
        out.push_back(static_cast<uint16_t>(value));
        if (end == s.size()) return true;
        i = end + 1;
    }
}

// An IPv6 address in its usual text forms, "::" standing for at least one
// zero group; no zone identifier.
std::optional<std::array<uint8_t, 16>> parse_ipv6(std::string_view s) {
    std::vector<uint16_t> head, tail;
    // Only the first "::" splits; a second one leaves an empty group on the right, e.g. "1::2" as
    // a right side fails on the group between its colons.
    const size_t gap = s.find("::");
    if (gap == std::string_view::npos) {
        // Without "::" there must be exactly eight groups, a trailing IPv4 part counting as two.
        if (!parse_v6_groups(s, true, head) || head.size() != 8) return std::nullopt;
    } else {
        const std::string_view left = s.substr(0, gap);
        const std::string_view right = s.substr(gap + 2);
        if (!parse_v6_groups(left, false, head) || !parse_v6_groups(right, true, tail)) return std::nullopt;
        // Seven at most so that "::" always stands for at least one zero group; "1:2:3:4::5:6:7:8"
        // fails.
        if (head.size() + tail.size() > 7) return std::nullopt;
    }
    std::array<uint8_t, 16> out{};
    for (size_t g = 0; g < head.size(); ++g) {
        out[2 * g] = static_cast<uint8_t>(head[g] >> 8);
        out[2 * g + 1] = static_cast<uint8_t>(head[g]);
    }
    // Tail groups are right-aligned and the zeros in between come from the value-initialised
    // array: "fe80::1" puts 0xfe80 in bytes 0 and 1, and the tail's 1 at index 7, bytes 14 and 15.
    for (size_t g = 0; g < tail.size(); ++g) {
        const size_t at = 8 - tail.size() + g;
        out[2 * at] = static_cast<uint8_t>(tail[g] >> 8);
        out[2 * at + 1] = static_cast<uint8_t>(tail[g]);
    }
    return out;
}

std::optional<asio::ip::address> parse_ip(std::string_view s) {
    // A dotted quad never parses as IPv6 without "::", so trying IPv4 first decides nothing by
    // order alone.
    if (auto v4 = parse_ipv4(s)) return asio::ip::address(asio::ip::address_v4(*v4));
    if (auto v6 = parse_ipv6(s)) return asio::ip::address(asio::ip::address_v6(*v6));
    return std::nullopt;
}

// Decimal only and checked after each digit, so "65536" fails while "0" and leading zeros pass.
std::optional<uint16_t> parse_port(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

struct IpAndPort {
    asio::ip::address ip;
    uint16_t port;
};

// "1.2.3.4:80" or "[::1]:80".
std::optional<IpAndPort> parse_socket_addr(std::string_view s) {
    // The bracketed form needs "]:" right after the address, so "[::1]" without a port fails here.
    if (!s.empty() && s.front() == '[') {
        const size_t close = s.find(']');
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
        auto v6 = parse_ipv6(s.substr(1, close - 1));
        auto port = parse_port(s.substr(close + 2));
        if (!v6 || !port) return std::nullopt;
        return IpAndPort{asio::ip::address_v6(*v6), *port};
    }
    // The last colon splits host from port, and only an IPv4 host is accepted unbracketed.
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto v4 = parse_ipv4(s.substr(0, colon));
    auto port = parse_port(s.substr(colon + 1));
    if (!v4 || !port) return std::nullopt;
    return IpAndPort{asio::ip::address_v4(*v4), *port};
}

// A DNS name as the TLS client takes it: labels of ASCII letters, digits,
// '-' and '_', 1 to 63 bytes each, no label starting or ending with '-',
// the last label not all digits, at most 253 bytes, one trailing dot
// allowed.
bool is_valid_dns_name(std::string_view s) {
    // Checks one label at a time while scanning, tracking its length, whether it is all digits and
    // whether it ends in a hyphen.
    if (s.empty() || s.size() > 253) return false;
    size_t label_len = 0;
    bool label_numeric = true;
    bool last_was_hyphen = false;
    bool ended_with_dot = false;
    bool previous_label_numeric = false;
    for (char c : s) {
        ended_with_dot = false;
        if (c == '.') {
            // An empty label (leading dot or "..") or one ending in '-' rejects.
            if (label_len == 0 || last_was_hyphen) return false;
            previous_label_numeric = label_numeric;
            label_len = 0;
            label_numeric = true;
            ended_with_dot = true;
            continue;
        }
        const bool digit = c >= '0' && c <= '9';
        // Underscore counts as a letter, so it can end a label and makes it non-numeric.
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (c == '-') {
            if (label_len == 0) return false;
        } else if (!digit && !letter) {
            return false;
        }
        // Counts the character into the label and enforces the 63-byte cap per label.
        if (++label_len > 63) return false;
        label_numeric = label_numeric && digit;
        last_was_hyphen = c == '-';
    }
    // With a trailing dot the label before it is the last one; "host." passes, "1.2.3.4." fails
    // because "4" is all digits.
    if (ended_with_dot) return !previous_label_numeric;
    // The last label must not end in '-' nor be all digits, so a dotted quad or bare number is
    // never taken as a name.
    return !last_was_hyphen && !label_numeric;
}

}  // namespace


// ------------------------------------------------------------------- pins --

Result<CertPin, ClientError> parse_cert_pin(std::string_view text) {
    // Separators are dropped before counting, so "AB:CD:..." with 31 colons and 64 hex digits
    // passes the length check.
    std::string hex;
    hex.reserve(text.size());
    for (char c : text) {
        if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == ':') continue;
        hex.push_back(c);
    }
    // Length is checked first so the error can report the count found after stripping.
    if (hex.size() != 64) {
        return Err{ClientError::invalid_pin_hex(fmt::format("expected 64 hex characters, got {}", hex.size()))};
    }
    CertPin pin{};
    for (size_t i = 0; i < pin.size(); ++i) {
        const int hi = hex_value(hex[2 * i]);
        const int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return Err{ClientError::invalid_pin_hex("non-hex character")};
        // Two characters per byte, high nibble first, either case: "a0" and "A0" both give 0xA0.
        pin[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return pin;
}

// -------------------------------------------------------------- addresses --

std::string parse_server_addr(std::string_view text) {
    // Tries the most specific form first: full IP socket address kept, bare IPv4 gets the default
    // port, bare IPv6 gets brackets and the port ("::1" becomes "[::1]:7070").
    const std::string_view t = trim_unicode_white_space(text);
    if (t.empty()) return {};
    const std::string port = std::to_string(DEFAULT_RELAY_PORT);
    // An unbracketed IPv6 ending in digits is never split as a port here; "::1:80" falls to the
    // next lines and becomes "[::1:80]:7070".
    if (parse_socket_addr(t)) return std::string(t);
    if (parse_ipv4(t)) return fmt::format("{}:{}", t, port);
    if (parse_ipv6(t)) return fmt::format("[{}]:{}", t, port);
    // Bracketed text that is not valid IPv6 is kept as is, or gets the default port when it ends
    // in ']'.
    if (t.front() == '[') {
        if (t.find("]:") != std::string_view::npos) return std::string(t);
        if (t.back() == ']') return fmt::format("{}:{}", t, port);
        return std::string(t);
    }
    // Any colon is taken as an existing port, valid or not; tcp_connect rejects a bad port later.
    if (t.find(':') != std::string_view::npos) return std::string(t);
    // A plain host name gets the default port: "myhost" becomes "myhost:7070".
    return fmt::format("{}:{}", t, port);
}

Result<TlsServerName, ClientError> tls_server_name(std::string_view address) {
    const auto invalid = [&] { return Err{ClientError::invalid_server_address(std::string(address))}; };
    // An IP socket address yields an Ip name, which is never sent as SNI.
    if (auto sa = parse_socket_addr(address)) return TlsServerName{TlsServerName::Kind::Ip, {}, sa->ip};

    std::string_view host;
    if (!address.empty() && address.front() == '[') {
        const size_t close = address.find(']');
        // Without a closing bracket the host runs to the end of the text.
        host = address.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
        if (host.empty()) return invalid();
    } else {
        const size_t colon = address.rfind(':');
        // A colon at index 0 keeps the whole text as host, e.g. ":80", which then fails the name
        // check.
        host = (colon == std::string_view::npos || colon == 0) ? address : address.substr(0, colon);
    }
    if (auto ip = parse_ip(host)) return TlsServerName{TlsServerName::Kind::Ip, {}, *ip};
    if (!is_valid_dns_name(host)) return invalid();
    // The trailing dot is stripped only after validation, so the stored name has none.
    if (host.back() == '.') host.remove_suffix(1);
    return TlsServerName{TlsServerName::Kind::Dns, std::string(host), {}};
}

// ---------------------------------------------------------- TLS set-up --

PinnedOrDevCertVerifier::Verdict PinnedOrDevCertVerifier::verify_server_cert(
    std::span<const uint8_t> end_entity_der) const {
    // Without a pin the dev flag alone decides; nothing about the certificate is looked at.
    if (!expected_sha256) return allow_insecure_dev ? Verdict::Accepted : Verdict::UnknownIssuer;
    CertPin digest{};
    unsigned int len = 0;
    // A digest failure or unexpected length is reported the same as a mismatch.
    if (EVP_Digest(end_entity_der.data(), end_entity_der.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != digest.size()) {
        return Verdict::BadSignature;
    }
    // All 32 byte pairs are compared; the verdict has no early exit.
    return ct_equal(digest, *expected_sha256) ? Verdict::Accepted : Verdict::BadSignature;
}

std::string pinned_or_dev_cert_verifier_debug(const PinnedOrDevCertVerifier& v) {
    std::string pin = "None";
    // The pin is printed as its 32 byte values in decimal, not hex.
    if (v.expected_sha256) pin = fmt::format("Some([{}])", fmt::join(*v.expected_sha256, ", "));
    return fmt::format(
        "PinnedOrDevCertVerifier {{ expected_sha256: {}, allow_insecure_dev: {}, supported_algs: "
        "\"OpenSSL default provider\" }}",
        pin, v.allow_insecure_dev);
}

// Takes ownership of the context; the destructor frees it, and deleted copying keeps that to one
// free.
TlsClientConfig::TlsClientConfig(ssl_ctx_st* ctx, PinnedOrDevCertVerifier verifier)
    : ctx_(ctx), verifier_(std::move(verifier)) {}

TlsClientConfig::~TlsClientConfig() { SSL_CTX_free(ctx_); }

namespace {

// Reports the oldest queued OpenSSL error and drops the rest; with an empty queue only `what` is
// shown.
std::string openssl_error_text(std::string_view what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return fmt::format("{}: {}", what, buf);
}

// Takes the place of OpenSSL's whole chain verification.
int verify_with_pin(X509_STORE_CTX* store, void* arg) {
    // `arg` is the verifier registered on the context at set-up.
    const auto* verifier = static_cast<const PinnedOrDevCertVerifier*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    unsigned char* der = nullptr;
    // i2d_X509 allocates the DER buffer because `der` starts null; it is freed right after the
    // verdict.
    const int len = leaf ? i2d_X509(leaf, &der) : -1;
    // A missing or unencodable leaf rejects the handshake.
    if (len <= 0) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    // Only the leaf is hashed; any chain the server sends plays no part.
    const auto verdict = verifier->verify_server_cert({der, static_cast<size_t>(len)});
    OPENSSL_free(der);
    // Each verdict maps to an X509 error code so a failed handshake carries a reason; returning 1
    // accepts.
    switch (verdict) {
    case PinnedOrDevCertVerifier::Verdict::Accepted:
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    case PinnedOrDevCertVerifier::Verdict::BadSignature:
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_SIGNATURE_FAILURE);
        return 0;
    case PinnedOrDevCertVerifier::Verdict::UnknownIssuer:
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
        return 0;
    }
    return 0;
}

}  // namespace

Result<std::shared_ptr<const TlsClientConfig>, ClientError> relay_tls_config(std::optional<CertPin> pin,
                                                                              bool allow_insecure_dev) {
    // Clears stale errors so openssl_error_text reports only this call's.
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return Err{ClientError::tls(openssl_error_text("cannot create the TLS configuration"))};
    // Wrapped before any option is set, so every early return below frees the context through the
    // destructor.
    auto config = std::make_shared<TlsClientConfig>(ctx, PinnedOrDevCertVerifier{pin, allow_insecure_dev});
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        return Err{ClientError::tls(openssl_error_text("TLS 1.2 and 1.3 are not available"))};
    }
    // Nothing carries over from one connection attempt to the next.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // Peer verification on, with the callback below replacing chain verification; a 0 from it
    // fails the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // The pointer aims into the config's own verifier, valid while the shared config lives.
    SSL_CTX_set_cert_verify_callback(ctx, verify_with_pin, const_cast<PinnedOrDevCertVerifier*>(&config->verifier()));
    return std::shared_ptr<const TlsClientConfig>(std::move(config));
}

// ------------------------------------------------- connection and register --

RegistrationStatement registration_statement(const Key32& nonce, PeerId peer_id) {
    // The label fills bytes 0 to 16, the nonce starts at 17, and the peer ID fills bytes 49 to 52,
    // high byte first.
    RegistrationStatement s{};
    std::copy(REGISTER_LABEL.begin(), REGISTER_LABEL.end(), s.begin());
    std::copy(nonce.begin(), nonce.end(), s.begin() + 17);
    s[49] = static_cast<uint8_t>(peer_id.value >> 24);
    s[50] = static_cast<uint8_t>(peer_id.value >> 16);
    s[51] = static_cast<uint8_t>(peer_id.value >> 8);
    s[52] = static_cast<uint8_t>(peer_id.value);
    return s;
}

// A failed receive and a failed decode both surface as ProtocolError.
asio::awaitable<Result<RelayMessage, ProtocolError>> read_relay_message(FramedStream& stream) {
    auto body = co_await stream.recv();
    if (!body) co_return Err{std::move(body).error()};
    co_return decode_relay_message(*body);
}

// If encoding fails nothing is sent.
asio::awaitable<VoidResult> write_relay_message(FramedStream& stream, const RelayMessage& msg) {
    auto body = encode_relay_message(msg);
    if (!body) co_return Err{std::move(body).error()};
    co_return co_await stream.send(std::move(*body));
}

namespace {

using asio::ip::tcp;

ClientError io_text(IoErrorKind kind, std::string text) {
    return client_error_from_io(IoError::custom(kind, std::move(text)));
}

// Resolves "host:port" (name resolution runs on the resolver's own thread)
// and connects to the first address that accepts, in the resolver's order.
asio::awaitable<Result<tcp::socket, ClientError>> tcp_connect(const std::string& address) {
    auto ex = co_await asio::this_coro::executor;
    std::string_view host, port_text;
    if (!address.empty() && address.front() == '[') {
        // Splits the same shapes parse_server_addr produces: "[v6]:port" at "]:", otherwise at the
        // last colon.
        const size_t close = address.find("]:");
        if (close == std::string::npos) co_return Err{io_text(IoErrorKind::InvalidInput, "invalid socket address")};
        host = std::string_view(address).substr(1, close - 1);
        port_text = std::string_view(address).substr(close + 2);
    } else {
        const size_t colon = address.rfind(':');
        if (colon == std::string::npos) co_return Err{io_text(IoErrorKind::InvalidInput, "invalid socket address")};
        host = std::string_view(address).substr(0, colon);
        port_text = std::string_view(address).substr(colon + 1);
    }
    // The port is only validated here; numeric_service tells the resolver not to look it up as a
    // service name.
    if (!parse_port(port_text)) co_return Err{io_text(IoErrorKind::InvalidInput, "invalid port value")};

    // The system resolver runs on the resolver's own thread. Its operation
    // cannot be cancelled, so the result comes back through a queue: a
    // caller that gives up (a service stopping) stops waiting at once and
    // the lookup finishes unobserved.
    using Resolved = std::pair<std::error_code, tcp::resolver::results_type>;
    // Capacity one: the lookup delivers a single result.
    auto [tx, rx] = rt::make_channel<Resolved>(1);
    auto resolver = std::make_shared<tcp::resolver>(ex);
    // The handler holds the resolver and sender, so both live until the lookup completes even
    // after this coroutine has stopped waiting; a failed try_send is ignored.
    resolver->async_resolve(std::string(host), std::string(port_text), tcp::resolver::numeric_service,
                            [tx = std::move(tx), resolver](std::error_code ec, tcp::resolver::results_type r) {
                                (void)tx.try_send(Resolved(ec, std::move(r)));
                            });
    auto resolved = co_await rx.recv();
    // The channel closed without delivering a result.
    if (!resolved) co_return Err{io_text(IoErrorKind::Other, "name resolution stopped")};
    auto& [ec, results] = *resolved;
    if (ec) co_return Err{client_error_from_io(IoError::from_error_code(ec))};
    if (results.empty()) co_return Err{io_text(IoErrorKind::InvalidInput, "could not resolve to any address")};

    std::error_code last;
    // Each endpoint gets a fresh socket in resolver order; a failed socket is destroyed before the
    // next try.
    for (const auto& entry : results) {
        tcp::socket socket(ex);
        co_await socket.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, last));
        if (!last) co_return std::move(socket);
    }
    // `last` holds the final attempt's failure, which is the one reported.
    co_return Err{client_error_from_io(IoError::from_error_code(last))};
}

}  // namespace

asio::awaitable<Result<RelayStream, ClientError>> open_relay_stream(const RelayConfig& config) {
    // No server at all, then pin, address and server name, before any socket.
    const std::string address = parse_server_addr(config.server);
    // An empty result means a blank setting, shown as NO_RELAY_SERVER_TEXT.
    if (address.empty()) co_return Err{ClientError::invalid_server_address({})};
    std::optional<CertPin> pin;
    // A given pin is parsed and used even when the dev flag is set, so the pin then decides.
    if (config.cert_sha256) {
        pin = NORVA_CO_TRY(parse_cert_pin(*config.cert_sha256));
    } else if (!config.allow_insecure_dev) {
        co_return Err{ClientError::missing_pin()};
    }
    const auto name = NORVA_CO_TRY(tls_server_name(address));

    auto socket = co_await tcp_connect(address);
    if (!socket) co_return Err{std::move(socket).error()};
    tune_tcp_socket(*socket);
    std::optional<SocketAddr> local_addr;
    std::error_code ec;
    // The local endpoint is best effort; an error leaves it unset without failing.
    const auto local = socket->local_endpoint(ec);
    if (!ec) local_addr = socket_addr_from_endpoint(local);

    // A fresh context per attempt, so no TLS state carries over.
    const auto tls_config = NORVA_CO_TRY(relay_tls_config(pin, config.allow_insecure_dev));
    ERR_clear_error();
    SSL* ssl = SSL_new(tls_config->native_handle());
    if (!ssl) co_return Err{ClientError::tls(openssl_error_text("cannot create the TLS connection"))};
    // SNI is set only for DNS names; IP names are not sent.
    if (name.kind == TlsServerName::Kind::Dns && SSL_set_tlsext_host_name(ssl, name.dns.c_str()) != 1) {
        // The SSL is freed here because no stream has taken it yet.
        SSL_free(ssl);
        co_return Err{ClientError::tls(openssl_error_text("cannot set the server name"))};
    }
    // The stream holds the config, keeping the context and the callback's verifier alive as long
    // as the connection.
    auto tls = std::make_shared<TlsStream>(std::move(*socket), ssl, tls_config);
    auto shaken = co_await tls->handshake();
    if (!shaken) co_return Err{ClientError::tls(std::move(shaken).error())};
    co_return RelayStream{FramedStream::start(std::move(tls)), local_addr};
}

namespace {

asio::awaitable<Result<RelayConnection, ClientError>> register_on_relay(const RelayConfig& config, Identity identity) {
    auto opened = co_await open_relay_stream(config);
    if (!opened) co_return Err{std::move(opened).error()};
    FramedStream& stream = *opened->stream;

    auto first = co_await read_relay_message(stream);
    if (!first) co_return Err{ClientError::protocol(std::move(first).error())};
    // The relay must speak first with a challenge; anything else ends the attempt with its debug
    // text.
    const auto* challenge = std::get_if<relay::RegisterChallenge>(&*first);
    if (!challenge) {
        co_return Err{ClientError::unexpected_control(
            fmt::format("expected RegisterChallenge, got {}", relay_message_debug(*first)))};
    }
    // The version is checked before anything is signed.
    if (challenge->protocol_version != PROTOCOL_VERSION) {
        co_return Err{ClientError::protocol(ProtocolError::unsupported_version(challenge->protocol_version))};
    }

    // The peer ID is derived from the public key, and the statement binds it to this connection's
    // nonce.
    const PeerId peer_id = peer_id_from_pubkey(identity.public_key());
    const auto statement = registration_statement(challenge->nonce, peer_id);
    relay::Register reg;
    reg.protocol_version = PROTOCOL_VERSION;
    reg.peer_id = peer_id;
    reg.pubkey = identity.public_key();
    reg.signature = sign_message(identity, statement);
    reg.network_key = config.network_key;
    const RelayMessage reg_msg(std::move(reg));
    auto sent = co_await write_relay_message(stream, reg_msg);
    if (!sent) co_return Err{ClientError::protocol(std::move(sent).error())};

    auto answer = co_await read_relay_message(stream);
    if (!answer) co_return Err{ClientError::protocol(std::move(answer).error())};
    auto confirmed = std::visit(
        Overloaded{
            [&](const relay::RegisterOk& ok) -> Result<void, ClientError> {
                // The relay must confirm exactly the ID sent; another ID is treated as an
                // unexpected control message.
                if (ok.peer_id != peer_id) {
                    return Err{ClientError::unexpected_control(
                        fmt::format("server confirmed unexpected peer_id {}", ok.peer_id))};
                }
                return Ok{};
            },
            [](const relay::RegisterError& rejected) -> Result<void, ClientError> {
                return Err{ClientError::registration_rejected(rejected.code, rejected.message)};
            },
            [&](const auto&) -> Result<void, ClientError> {
                return Err{ClientError::unexpected_control(
                    fmt::format("expected RegisterOk, got {}", relay_message_debug(*answer)))};
            },
        },
        *answer);
    // Leaves the coroutine with the error if the answer was not a matching RegisterOk.
    NORVA_CO_TRY(std::move(confirmed));
    RelayConnection conn;
    conn.stream = std::move(opened->stream);
    conn.local_addr = opened->local_addr;
    conn.peer_id = peer_id;
    co_return conn;
}

// `step`, unless `limit` passes first: then `timed_out`. Every step of the
// relay client gives way to cancellation (the lookup's queue, the socket,
// the TLS and frame waits), so the losing step ends at once and what it
// holds goes with it.
template <class T>
asio::awaitable<Result<T, ClientError>> within_limit(asio::awaitable<Result<T, ClientError>> step,
                                                     std::chrono::milliseconds limit, ClientError timed_out) {
    auto racing = rt::within(limit, std::move(step));
    auto done = co_await std::move(racing);
    // Only a timeout is replaced by `timed_out`; the step's own error passes through unchanged.
    if (!done) co_return Err{std::move(timed_out)};
    co_return std::move(*done);
}

}  // namespace

ClientError relay_connect_timed_out() {
    return client_error_from_io(IoError::custom(IoErrorKind::TimedOut, std::string(RELAY_CONNECT_TIMEOUT_TEXT)));
}

ClientError relay_pair_timed_out() {
    return client_error_from_io(IoError::custom(IoErrorKind::TimedOut, std::string(RELAY_PAIR_TIMEOUT_TEXT)));
}

asio::awaitable<Result<RelayConnection, ClientError>> connect_and_register(const RelayConfig& config,
                                                                           Identity identity,
                                                                           std::chrono::milliseconds limit) {
    // The limit covers everything, from resolution to the relay's RegisterOk.
    co_return co_await within_limit(register_on_relay(config, std::move(identity)), limit, relay_connect_timed_out());
}

namespace {

// Reads relay messages until the pairing is ready, answering pings. While
// requesting, a PairError ends the wait; while waiting for an incoming pair,
// a PairClosed of an earlier pairing is passed over. Anything else is
// unexpected and named in the error with `context`.
asio::awaitable<Result<relay::PairReady, ClientError>> await_pair_ready(FramedStream& stream, bool requesting,
                                                                        std::string_view context) {
    // Loops until a message ends the wait; pings and passed-over messages go round again.
    for (;;) {
        auto msg = co_await read_relay_message(stream);
        if (!msg) co_return Err{ClientError::protocol(std::move(msg).error())};
        std::optional<relay::PairReady> ready;
        std::optional<ClientError> failed;
        std::optional<uint64_t> ping_ts;
        const auto unexpected = [&] {
            failed = ClientError::unexpected_control(fmt::format("{}: {}", context, relay_message_debug(*msg)));
        };
        // Handlers take mutable references so PairReady and the error message can be moved out.
        std::visit(Overloaded{
                       [&](relay::PairReady& r) { ready = std::move(r); },
                       [&](relay::PairError& e) {
                           // A PairError while waiting for an incoming pair is unexpected, not a
                           // pairing failure.
                           if (!requesting) return unexpected();
                           failed = ClientError::pairing_failed(e.target, e.code, std::move(e.message));
                       },
                       [&](const relay::Ping& ping) { ping_ts = ping.timestamp_ms; },
                       [](const relay::Pong&) {},
                       [&](const relay::PairClosed&) {
                           // A PairClosed is passed over only while waiting; while requesting it
                           // is unexpected.
                           if (requesting) unexpected();
                       },
                       [&](const auto&) { unexpected(); },
                   },
                   *msg);
        // Outcomes are acted on after the visit, so the Pong write happens outside the handlers.
        if (ready) co_return std::move(*ready);
        if (failed) co_return Err{std::move(*failed)};
        if (ping_ts) {
            // The Pong echoes the ping's timestamp.
            const RelayMessage pong_msg = relay::Pong{*ping_ts};
            auto pong = co_await write_relay_message(stream, pong_msg);
            if (!pong) co_return Err{ClientError::protocol(std::move(pong).error())};
        }
    }
}

// PairRequest for `target`, then the relay's answer.
asio::awaitable<Result<relay::PairReady, ClientError>> ask_to_pair(FramedStream& stream, PeerId target) {
    const RelayMessage request = relay::PairRequest{target};
    auto sent = co_await write_relay_message(stream, request);
    if (!sent) co_return Err{ClientError::protocol(std::move(sent).error())};
    // Waits in requesting mode, so a PairError becomes pairing_failed.
    co_return co_await await_pair_ready(stream, true, "unexpected message during pairing");
}

}  // namespace

asio::awaitable<Result<relay::PairReady, ClientError>> request_pairing(RelayConnection& conn, PeerId target,
                                                                       std::chrono::milliseconds limit) {
    // The limit spans sending the request and the wait, and pings do not extend it.
    co_return co_await within_limit(ask_to_pair(*conn.stream, target), limit, relay_pair_timed_out());
}

asio::awaitable<Result<relay::PairReady, ClientError>> wait_for_pairing(RelayConnection& conn) {
    // No time limit: the host waits as long as the relay keeps the connection.
    co_return co_await await_pair_ready(*conn.stream, false, "unexpected message while waiting for incoming pair");
}

}  // namespace norva
