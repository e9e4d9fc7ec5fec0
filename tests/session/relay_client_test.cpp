#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>

#include "session/relay_client.hpp"
#include "session/framed_stream.hpp"
#include "relay_fixture.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::RelayFixture;
using test::TestRelay;
using test::TestRelayOptions;
using test::config_for;
using test::new_identity;

const std::string PIN_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// ------------------------------------------------------------------ pins --

TEST(CertPin, AcceptsTheUsualWritings) {
    CertPin expected{};
    for (int i = 0; i < 32; ++i) expected[i] = static_cast<uint8_t>(i);
    std::string colons;
    for (int i = 0; i < 32; ++i) colons += fmt::format("{}{:02X}", i ? ":" : "", i);
    const std::vector<std::string> forms = {
        PIN_HEX,
        colons + "\n",
        "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\r\n\t10111213 14151617 18191a1b 1c1d1e1f\f",
    };
    for (const auto& form : forms) {
        auto pin = parse_cert_pin(form);
        ASSERT_TRUE(pin) << form;
        EXPECT_EQ(*pin, expected) << form;
    }
}

TEST(CertPin, RejectsWithTheDetail) {
    struct Case {
        std::string text;
        std::string display;
    };
    const std::vector<Case> cases = {
        {PIN_HEX.substr(1), "invalid server certificate SHA-256 hex: expected 64 hex characters, got 63"},
        {"", "invalid server certificate SHA-256 hex: expected 64 hex characters, got 0"},
        {PIN_HEX.substr(1) + "g", "invalid server certificate SHA-256 hex: non-hex character"},
        // Bytes, not characters: 63 digits and a two-byte character are 65.
        {PIN_HEX.substr(1) + "\xc3\xa9", "invalid server certificate SHA-256 hex: expected 64 hex characters, got 65"},
        // Vertical tab is not among the skipped characters.
        {PIN_HEX.substr(1) + "\v", "invalid server certificate SHA-256 hex: non-hex character"},
    };
    for (const auto& c : cases) {
        auto pin = parse_cert_pin(c.text);
        ASSERT_FALSE(pin) << c.text;
        EXPECT_EQ(pin.error().kind(), ClientError::Kind::InvalidPinHex);
        EXPECT_EQ(display(pin.error()), c.display);
    }
}

// ------------------------------------------------------------- addresses --

TEST(ServerAddr, NormalisesAndStaysNormalised) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"relay.example.com", "relay.example.com:7070"},
        {"10.0.0.1", "10.0.0.1:7070"},
        {"::1", "[::1]:7070"},
        {"fe80::1:2", "[fe80::1:2]:7070"},
        {"::ffff:192.168.1.2", "[::ffff:192.168.1.2]:7070"},
        {"[::1]", "[::1]:7070"},
        {"relay.example.com:9000", "relay.example.com:9000"},
        {"10.0.0.1:9000", "10.0.0.1:9000"},
        {"[fe80::1]:9000", "[fe80::1]:9000"},
        {"  relay.example.com \t", "relay.example.com:7070"},
        {"\xc2\xa0relay\xe3\x80\x80", "relay:7070"},  // no-break space, ideographic space
        {"", ""},
        {" \n ", ""},
        {"[oops", "[oops"},
        {"[x]:y", "[x]:y"},
        {"01.2.3.4", "01.2.3.4:7070"},        // not an IPv4 address: leading zero
        {"1.2.3.256:80", "1.2.3.256:80"},     // host with a port
        {"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9"},  // not IPv6, holds ':'
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(parse_server_addr(in), out) << in;
        EXPECT_EQ(parse_server_addr(out), out) << out;
    }
}

TEST(ServerAddr, GivesTheTlsServerName) {
    using K = TlsServerName::Kind;
    struct Case {
        std::string address;
        std::optional<TlsServerName> name;  // nullopt: InvalidServerAddress
    };
    auto ip = [](const char* s) { return TlsServerName{K::Ip, {}, asio::ip::make_address(s)}; };
    auto dns = [](const char* s) { return TlsServerName{K::Dns, s, {}}; };
    const std::vector<Case> cases = {
        {"[::1]:7070", ip("::1")},
        {"[2001:db8::7]", ip("2001:db8::7")},
        {"127.0.0.1:7070", ip("127.0.0.1")},
        {"relay.example.com:7070", dns("relay.example.com")},
        {"relay.example.com.:7070", dns("relay.example.com")},
        {"localhost:7070", dns("localhost")},
        {"under_score-1.example:7070", dns("under_score-1.example")},
        {"[]:7070", std::nullopt},
        {":7070", std::nullopt},
        {"", std::nullopt},
        {"bad host:7070", std::nullopt},
        {"-lead.example:7070", std::nullopt},
        {"trail-.example:7070", std::nullopt},
        {"1.2.3:7070", std::nullopt},  // all-numeric last label
        {"a..b:7070", std::nullopt},
        {std::string(64, 'a') + ".example:7070", std::nullopt},
    };
    for (const auto& c : cases) {
        auto name = tls_server_name(c.address);
        if (c.name) {
            ASSERT_TRUE(name) << c.address;
            EXPECT_EQ(*name, *c.name) << c.address;
        } else {
            ASSERT_FALSE(name) << c.address;
            // An empty address means no relay was configured at all.
            EXPECT_EQ(display(name.error()),
                      c.address.empty() ? std::string(NO_RELAY_SERVER_TEXT) : "invalid server address: " + c.address);
        }
    }
}

// ---------------------------------------------------------------- errors --

TEST(ClientError, DisplayTexts) {
    const std::vector<std::pair<ClientError, std::string>> cases = {
        {ClientError::missing_pin(),
         "missing server TLS certificate SHA-256 pin (and allow_insecure_dev is false)"},
        {ClientError::invalid_pin_hex("non-hex character"),
         "invalid server certificate SHA-256 hex: non-hex character"},
        {ClientError::invalid_server_address("x:y"), "invalid server address: x:y"},
        {ClientError::tls("bad"), "TLS error: bad"},
        {ClientError::protocol(ProtocolError::unsupported_version(2)),
         "protocol error: unsupported protocol version: 2"},
        {ClientError::io("could not resolve to any address"), "I/O error: could not resolve to any address"},
        {ClientError::registration_rejected(RegisterErrorCode::InvalidNetworkKey, "no"),
         "registration rejected (InvalidNetworkKey): no"},
        {ClientError::pairing_failed(PeerId{123456789}, PairErrorCode::TargetOffline, "offline"),
         "pairing with 123 456 789 failed (TargetOffline): offline"},
        {ClientError::session_closed("bye"), "relay session closed: bye"},
        {ClientError::disconnected(), "disconnected from relay"},
        {ClientError::unexpected_control("x"), "unexpected control message: x"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(display(e), text);
    EXPECT_EQ(display(client_error_from_io(IoError::custom(IoErrorKind::Other, "boom"))),
              "I/O error: boom");
}

TEST(RelayStatement, EndsWithThePeerIdBigEndian) {
    Key32 nonce{};
    nonce.fill(0xAA);
    const auto s = registration_statement(nonce, PeerId{123456789});
    EXPECT_EQ(std::string(s.begin(), s.begin() + 17), "norva-register-v1");
    EXPECT_EQ(s[17], 0xAA);
    EXPECT_EQ(s[48], 0xAA);
    EXPECT_EQ((std::vector<uint8_t>(s.end() - 4, s.end())), (std::vector<uint8_t>{0x07, 0x5B, 0xCD, 0x15}));
}

// ------------------------------------------------------------------- TLS --

struct TlsRelay : RelayFixture {};

TEST_F(TlsRelay, ThePinAloneDecides) {
    const auto served = test::TestCertificate::generate();
    const auto other = test::TestCertificate::generate();
    const auto expired = test::TestCertificate::generate(true);
    struct Case {
        const char* name;
        std::shared_ptr<const test::TestCertificate> cert;
        std::optional<std::string> pin;
        bool dev;
        bool tls12_only;
        const char* version;  // nullptr: the handshake fails
    };
    const std::vector<Case> cases = {
        {"right pin", served, served->pin_hex(), false, false, "TLSv1.3"},
        {"other certificate", served, other->pin_hex(), false, false, nullptr},
        {"expired, right pin", expired, expired->pin_hex(), false, false, "TLSv1.3"},
        {"no pin, development", served, std::nullopt, true, false, "TLSv1.3"},
        {"wrong pin, development", served, other->pin_hex(), true, false, nullptr},
        {"relay with TLS 1.2 only", served, served->pin_hex(), false, true, "TLSv1.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelayOptions options;
        options.certificate = c.cert;
        options.tls12_only = c.tls12_only;
        TestRelay relay(options);
        auto config = config_for(relay);
        config.cert_sha256 = c.pin;
        config.allow_insecure_dev = c.dev;
        auto conn = run(connect_and_register(config, new_identity()));
        if (c.version) {
            ASSERT_TRUE(conn) << display(conn.error());
            EXPECT_EQ(conn->stream->tls_version(), c.version);
            ASSERT_TRUE(conn->local_addr);
            EXPECT_EQ(conn->local_addr->ip_string(), "127.0.0.1");
            // The relay saw the TLS version the client negotiated.
            EXPECT_EQ(relay.connections().at(0).tls_version, c.version);
        } else {
            ASSERT_FALSE(conn);
            EXPECT_EQ(conn.error().kind(), ClientError::Kind::Tls);
            EXPECT_NE(display(conn.error()).find("certificate verify failed"), std::string::npos)
                << display(conn.error());
        }
    }
}

TEST_F(TlsRelay, SendsTheServerNameOnlyForDnsNames) {
    TestRelay relay;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {fmt::format("localhost:{}", relay.port()), "localhost"},
        {fmt::format("127.0.0.1:{}", relay.port()), ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto config = config_for(relay);
        config.server = cases[i].first;
        auto conn = run(connect_and_register(config, new_identity()));
        ASSERT_TRUE(conn) << cases[i].first << ": " << display(conn.error());
        EXPECT_EQ(relay.connections().at(i).server_name, cases[i].second) << cases[i].first;
    }
}

// A caller may give up on a connection attempt at any point (the service
// does when it is told to stop); the attempt's connection closes with it.
TEST_F(TlsRelay, AnAbandonedAttemptClosesItsConnection) {
    using namespace asio::experimental::awaitable_operators;
    using asio::ip::tcp;
    tcp::acceptor silent(runtime.context(), {asio::ip::make_address("127.0.0.1"), 0});
    RelayConfig config;
    config.server = fmt::format("127.0.0.1:{}", silent.local_endpoint().port());
    config.allow_insecure_dev = true;
    // The caller gives up once the relay side has the first byte of the
    // ClientHello (however slow the machine), or after 5 s.
    tcp::socket s(runtime.context());
    Bytes all(1);
    const bool gave_up = run([&]() -> asio::awaitable<bool> {
        asio::steady_timer limit(co_await asio::this_coro::executor, 5s);
        auto hello = [&]() -> asio::awaitable<void> {
            s = co_await silent.async_accept(asio::use_awaitable);
            co_await asio::async_read(s, asio::buffer(all), asio::use_awaitable);
        };
        auto r = co_await (connect_and_register(config, new_identity()) || hello() ||
                           limit.async_wait(asio::use_awaitable));
        co_return r.index() == 1;
    }());
    ASSERT_TRUE(gave_up);
    // The relay side got a ClientHello and then the end of the connection.
    const auto ended = run([&]() -> asio::awaitable<bool> {
        asio::steady_timer limit(co_await asio::this_coro::executor, 5s);
        auto r = co_await ([&]() -> asio::awaitable<bool> {
            std::error_code ec;
            co_await asio::async_read(s, asio::dynamic_buffer(all), asio::redirect_error(asio::use_awaitable, ec));
            co_return ec == asio::error::eof && all.size() > 1;
        }() || limit.async_wait(asio::use_awaitable));
        co_return r.index() == 0 && std::get<0>(r);
    }());
    EXPECT_TRUE(ended);
}

// A relay that accepts and then says nothing, at the TLS handshake (a
// listener that never answers) or after it (the test relay holding back its
// challenge), fails the attempt at the limit and the connection is closed.
// The limits are of seconds: the connection, and in the second case the TLS
// handshake, come first however loaded the machine; only the silence runs
// them out.
TEST_F(TlsRelay, ASilentRelayFailsTheAttemptAtTheLimit) {
    using asio::ip::tcp;
    {
        SCOPED_TRACE("silent at the TLS handshake");
        tcp::acceptor listener(runtime.context(), {asio::ip::make_address("127.0.0.1"), 0});
        auto accepted = start([](tcp::acceptor& l) -> asio::awaitable<tcp::socket> {
            co_return co_await l.async_accept(asio::use_awaitable);
        }(listener));
        RelayConfig config;
        config.server = fmt::format("127.0.0.1:{}", listener.local_endpoint().port());
        config.allow_insecure_dev = true;
        auto conn = finish(start(connect_and_register(config, new_identity(), 2s)));
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error(), relay_connect_timed_out());
        EXPECT_EQ(display(conn.error()), "I/O error: timed out connecting to the relay");
        tcp::socket s = finish(accepted);
        const bool ended = run([&]() -> asio::awaitable<bool> {
            Bytes all;
            std::error_code ec;
            co_await asio::async_read(s, asio::dynamic_buffer(all), asio::redirect_error(asio::use_awaitable, ec));
            co_return ec == asio::error::eof;
        }());
        EXPECT_TRUE(ended);
    }
    {
        SCOPED_TRACE("silent after the TLS handshake");
        TestRelay relay;
        relay.set_paused(true);
        const RelayConfig config = config_for(relay);
        auto conn = finish(start(connect_and_register(config, new_identity(), 3s)));
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error(), relay_connect_timed_out());
        EXPECT_TRUE(relay.wait_for([](const std::vector<test::ConnectionLog>& logs) {
            return logs.size() == 1 && !logs[0].tls_version.empty() && logs[0].ended;
        }));
    }
}

TEST_F(TlsRelay, PlainTcpRelayFailsTheHandshake) {
    TestRelayOptions options;
    options.plain_tcp = true;
    TestRelay relay(options);
    auto conn = run(connect_and_register(config_for(relay), new_identity()));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind(), ClientError::Kind::Tls) << display(conn.error());
}

TEST_F(TlsRelay, SettingsErrorsComeBeforeAnySocket) {
    TestRelay relay;
    struct Case {
        std::function<void(RelayConfig&)> change;
        std::string display;
    };
    const std::vector<Case> cases = {
        {[](RelayConfig& c) { c.cert_sha256.reset(); },
         "missing server TLS certificate SHA-256 pin (and allow_insecure_dev is false)"},
        {[](RelayConfig& c) { c.cert_sha256 = "abc"; },
         "invalid server certificate SHA-256 hex: expected 64 hex characters, got 3"},
        {[](RelayConfig& c) {
             c.cert_sha256 = "abc";
             c.allow_insecure_dev = true;
         },
         "invalid server certificate SHA-256 hex: expected 64 hex characters, got 3"},
        {[](RelayConfig& c) { c.server = ""; }, "no relay server configured (use --server or norva.toml)"},
        {[](RelayConfig& c) { c.server = "  "; }, "no relay server configured (use --server or norva.toml)"},
        // A build without a default relay or pin: the missing server is what needs fixing first.
        {[](RelayConfig& c) {
             c.server = "";
             c.cert_sha256.reset();
         },
         "no relay server configured (use --server or norva.toml)"},
        {[](RelayConfig& c) { c.server = "bad host"; }, "invalid server address: bad host:7070"},
    };
    for (const auto& c : cases) {
        auto config = config_for(relay);
        c.change(config);
        auto conn = run(connect_and_register(config, new_identity()));
        ASSERT_FALSE(conn);
        EXPECT_EQ(display(conn.error()), c.display);
    }
    EXPECT_EQ(relay.connection_count(), 0u);
}

TEST_F(TlsRelay, ConnectFailureIsAnIoError) {
    TestRelay relay;
    auto config = config_for(relay);
    const uint16_t port = relay.port();
    config.server = fmt::format("127.0.0.1:{}", port);
    {
        // A port that was just free: nothing listens there.
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        config.server = fmt::format("127.0.0.1:{}", probe.local_endpoint().port());
    }
    auto conn = run(connect_and_register(config, new_identity()));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind(), ClientError::Kind::Io) << display(conn.error());
}

// ---------------------------------------------------------- registration --

struct RelayRegistration : RelayFixture {};

TEST_F(RelayRegistration, SendsTheSignedRegistration) {
    TestRelay relay;
    auto id = new_identity();
    const auto key = id.public_key();
    auto conn = must_register(config_for(relay), std::move(id));
    EXPECT_EQ(conn.peer_id, peer_id_from_pubkey(key));
    const auto sent = relay.received_from(conn.peer_id);
    ASSERT_EQ(sent.size(), 1u);
    const auto& reg = std::get<relay::Register>(sent[0]);
    EXPECT_EQ(reg.protocol_version, 1);
    EXPECT_EQ(reg.peer_id, conn.peer_id);
    EXPECT_EQ(reg.pubkey, key);
    EXPECT_EQ(reg.network_key, "norva-test");
}

TEST_F(RelayRegistration, ReportsWhatTheRelayAnswers) {
    struct Case {
        const char* name;
        std::function<void(TestRelayOptions&)> script;
        std::string display;
        bool register_sent;
    };
    const std::vector<Case> cases = {
        {"ping before the challenge",
         [](TestRelayOptions& o) { o.before_challenge = {relay::Ping{5}}; },
         "unexpected control message: expected RegisterChallenge, got Ping { timestamp_ms: 5 }", false},
        {"challenge of version 2", [](TestRelayOptions& o) { o.challenge_version = 2; },
         "protocol error: unsupported protocol version: 2", false},
        {"confirmation of another peer",
         [](TestRelayOptions& o) {
             o.register_reply = [](const relay::Register&) {
                 return RelayMessage(relay::RegisterOk{PeerId{123456789}});
             };
         },
         "unexpected control message: server confirmed unexpected peer_id 123 456 789", true},
        {"refusal",
         [](TestRelayOptions& o) {
             o.register_reply = [](const relay::Register&) {
                 return RelayMessage(relay::RegisterError{RegisterErrorCode::AlreadyConnected, "already here"});
             };
         },
         "registration rejected (AlreadyConnected): already here", true},
        {"something else",
         [](TestRelayOptions& o) {
             o.register_reply = [](const relay::Register&) { return RelayMessage(relay::Ping{1}); };
         },
         "unexpected control message: expected RegisterOk, got Ping { timestamp_ms: 1 }", true},
        {"wrong network key", [](TestRelayOptions& o) { o.network_key = "another network"; },
         "registration rejected (InvalidNetworkKey): invalid network key", true},
        {"a refusal with a right-to-left override, 2 MiB long",
         [](TestRelayOptions& o) {
             o.register_reply = [](const relay::Register&) {
                 return RelayMessage(relay::RegisterError{RegisterErrorCode::AlreadyConnected,
                                                          "\xE2\x80\xAE" + std::string(2u << 20, 'n')});
             };
         },
         "registration rejected (AlreadyConnected): \xEF\xBF\xBD" + std::string(254, 'n') + "\xE2\x80\xA6", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelayOptions options;
        c.script(options);
        TestRelay relay(options);
        auto config = config_for(relay);
        config.network_key = "norva-test";
        auto conn = run(connect_and_register(config, new_identity()));
        ASSERT_FALSE(conn);
        EXPECT_EQ(display(conn.error()), c.display);
        EXPECT_EQ(relay.connections().at(0).received.size(), c.register_sent ? 1u : 0u);
    }
}

// The relay's own checks, fed with registrations the client never makes.
TEST_F(RelayRegistration, TestRelayChecksEveryField) {
    TestRelay relay;
    struct Case {
        std::function<void(relay::Register&)> spoil;
        RegisterErrorCode code;
    };
    const std::vector<Case> cases = {
        {[](relay::Register& r) { r.protocol_version = 2; }, RegisterErrorCode::UnsupportedVersion},
        {[](relay::Register& r) { r.network_key = "x"; }, RegisterErrorCode::InvalidNetworkKey},
        {[](relay::Register& r) { r.peer_id.value += 1; }, RegisterErrorCode::PeerIdDerivationMismatch},
        {[](relay::Register& r) { r.signature[0] ^= 1; }, RegisterErrorCode::InvalidSignature},
    };
    for (const auto& c : cases) {
        auto answer = run([&]() -> asio::awaitable<std::optional<RelayMessage>> {
            auto opened = co_await open_relay_stream(config_for(relay));
            if (!opened) co_return std::nullopt;
            auto challenge = co_await read_relay_message(*opened->stream);
            if (!challenge) co_return std::nullopt;
            auto id = new_identity();
            relay::Register reg;
            reg.protocol_version = 1;
            reg.peer_id = peer_id_from_pubkey(id.public_key());
            reg.pubkey = id.public_key();
            reg.signature = sign_message(
                id, registration_statement(std::get<relay::RegisterChallenge>(*challenge).nonce, reg.peer_id));
            reg.network_key = "norva-test";
            c.spoil(reg);
            const RelayMessage msg = std::move(reg);
            (void)co_await write_relay_message(*opened->stream, msg);
            auto reply = co_await read_relay_message(*opened->stream);
            if (!reply) co_return std::nullopt;
            co_return std::move(*reply);
        }());
        ASSERT_TRUE(answer);
        const auto* refused = std::get_if<relay::RegisterError>(&*answer);
        ASSERT_TRUE(refused) << relay_message_debug(*answer);
        EXPECT_EQ(refused->code, c.code);
    }
}

TEST_F(RelayRegistration, ANewRegistrationReplacesTheOldConnection) {
    TestRelay relay;
    auto id = new_identity();
    auto first = must_register(config_for(relay), id.clone());
    auto waiting = start(wait_for_pairing(first));
    auto second = must_register(config_for(relay), std::move(id));
    // The host loop sees its old connection end: the frame layer's error.
    auto ended = finish(waiting);
    ASSERT_FALSE(ended);
    EXPECT_EQ(display(ended.error()), "protocol error: I/O error (UnexpectedEof): early eof");
    EXPECT_EQ(second.peer_id, first.peer_id);
}

// --------------------------------------------------------------- pairing --

struct RelayPairing : RelayFixture {};

TEST_F(RelayPairing, PairsTheViewerWithTheHost) {
    TestRelay relay;
    auto config = config_for(relay);
    auto host_id = new_identity();
    const auto host_key = host_id.public_key();
    auto viewer_id = new_identity();
    const auto viewer_key = viewer_id.public_key();
    auto host = must_register(config, std::move(host_id));
    auto viewer = must_register(config, std::move(viewer_id));
    auto waiting = start(wait_for_pairing(host));
    auto asked = run(request_pairing(viewer, host.peer_id));
    auto got = finish(waiting);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(got);
    EXPECT_NE(asked->session_id, 0u);
    EXPECT_EQ(asked->session_id, got->session_id);
    EXPECT_TRUE(asked->is_initiator);
    EXPECT_FALSE(got->is_initiator);
    EXPECT_EQ(asked->peer_id, host.peer_id);
    EXPECT_EQ(asked->peer_pubkey, host_key);
    EXPECT_EQ(got->peer_id, viewer.peer_id);
    EXPECT_EQ(got->peer_pubkey, viewer_key);
}

TEST_F(RelayPairing, ReportsTheRelaysRefusals) {
    TestRelay relay;
    auto config = config_for(relay);
    auto host = must_register(config, new_identity());
    auto viewer = must_register(config, new_identity());
    auto rival = must_register(config, new_identity());
    // The rival takes the host first.
    auto waiting = start(wait_for_pairing(host));
    ASSERT_TRUE(run(request_pairing(rival, host.peer_id)));
    ASSERT_TRUE(finish(waiting));

    struct Case {
        PeerId target;
        PairErrorCode code;
        std::string display;
    };
    const std::vector<Case> cases = {
        {PeerId{123456789}, PairErrorCode::TargetOffline,
         "pairing with 123 456 789 failed (TargetOffline): target is offline"},
        {viewer.peer_id, PairErrorCode::InvalidTarget,
         fmt::format("pairing with {} failed (InvalidTarget): cannot pair with yourself", viewer.peer_id)},
        {host.peer_id, PairErrorCode::TargetBusy,
         fmt::format("pairing with {} failed (TargetBusy): target is busy", host.peer_id)},
    };
    for (const auto& c : cases) {
        auto asked = run(request_pairing(viewer, c.target));
        ASSERT_FALSE(asked);
        EXPECT_EQ(asked.error().kind(), ClientError::Kind::PairingFailed);
        EXPECT_EQ(asked.error().pair_code(), c.code);
        EXPECT_EQ(display(asked.error()), c.display);
    }
}

// Pings, pongs and closes that reach either side while it waits for its
// PairReady.
TEST_F(RelayPairing, KeepAliveAndClosesWhileWaiting) {
    TestRelay relay;
    auto config = config_for(relay);
    auto host = must_register(config, new_identity());
    auto viewer = must_register(config, new_identity());

    // Host: answers the ping, ignores PairClosed and Pong, then pairs.
    relay.inject(host.peer_id, relay::Ping{41});
    relay.inject(host.peer_id, relay::PairClosed{9, "old"});
    relay.inject(host.peer_id, relay::Pong{3});
    auto waiting = start(wait_for_pairing(host));
    EXPECT_TRUE(relay.wait_for_message<relay::Pong>(host.peer_id, [](auto& p) { return p.timestamp_ms == 41; }));

    // Viewer: answers the ping, then a PairClosed ends its request.
    relay.inject(viewer.peer_id, relay::Ping{42});
    relay.inject(viewer.peer_id, relay::PairClosed{9, "x"});
    auto asked = run(request_pairing(viewer, host.peer_id));
    ASSERT_FALSE(asked);
    EXPECT_EQ(display(asked.error()),
              "unexpected control message: unexpected message during pairing: PairClosed { session_id: 9, reason: "
              "\"x\" }");
    EXPECT_TRUE(relay.wait_for_message<relay::Pong>(viewer.peer_id, [](auto& p) { return p.timestamp_ms == 42; }));

    // The relay did pair them; the host's wait ends with it.
    auto got = finish(waiting);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->peer_id, viewer.peer_id);
}

TEST_F(RelayPairing, HostWaitEndsOnUnexpectedMessageOrClosedRelay) {
    TestRelay relay;
    auto config = config_for(relay);
    auto host = must_register(config, new_identity());
    relay.inject(host.peer_id, relay::RelayPayload{5, {1}});
    auto first = run(wait_for_pairing(host));
    ASSERT_FALSE(first);
    EXPECT_EQ(display(first.error()),
              "unexpected control message: unexpected message while waiting for incoming pair: RelayPayload { "
              "session_id: 5, data: [1] }");

    auto other = must_register(config, new_identity());
    auto waiting = start(wait_for_pairing(other));
    relay.drop(other.peer_id);
    auto ended = finish(waiting);
    ASSERT_FALSE(ended);
    EXPECT_EQ(display(ended.error()), "protocol error: I/O error (UnexpectedEof): early eof");
}

TEST_F(RelayPairing, RelayPingsAreAnsweredOnTheirOwn) {
    TestRelayOptions options;
    options.ping_interval = 20ms;
    TestRelay relay(options);
    auto host = must_register(config_for(relay), new_identity());
    auto waiting = start(wait_for_pairing(host));
    // Several pings answered with their own timestamps; nobody is dropped.
    EXPECT_TRUE(relay.wait_for([&](const std::vector<test::ConnectionLog>& logs) {
        int pongs = 0;
        for (const auto& m : logs.at(0).received) pongs += std::holds_alternative<relay::Pong>(m);
        return pongs >= 3;
    }));
    waiting.abort();
    (void)test::join_within(runtime, waiting, "the aborted wait for a pairing");
}

}  // namespace
}  // namespace norva
