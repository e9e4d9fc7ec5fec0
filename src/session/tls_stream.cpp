#include "session/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "proto/error.hpp"

namespace norva {

namespace {

constexpr std::size_t INPUT_CHUNK = 65536;

class TlsCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "tls"; }
    std::string message(int ev) const override {
        char buf[256];
        ERR_error_string_n(static_cast<unsigned long>(static_cast<unsigned int>(ev)), buf, sizeof buf);
        return buf;
    }
};

// The earliest error OpenSSL queued on this thread; the queue is emptied.
unsigned long take_first_error() {
    unsigned long first = ERR_get_error();
    while (ERR_get_error() != 0) {
    }
    return first;
}

std::error_code tls_error_code(unsigned long code) {
    if (code == 0) return std::make_error_code(std::errc::protocol_error);
    return {static_cast<int>(static_cast<unsigned int>(code)), tls_error_category()};
}

// What a failed handshake step tells: OpenSSL's first queued error, and the
// certificate verdict when the certificate check refused the peer.
std::string handshake_error_text(SSL* ssl, int ssl_error) {
    const unsigned long code = take_first_error();
    std::string text;
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text = buf;
    } else if (ssl_error == SSL_ERROR_SYSCALL) {
        text = "unexpected end of the TLS handshake";
    } else {
        text = "TLS handshake failed (SSL error " + std::to_string(ssl_error) + ")";
    }
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
        text += " (";
        text += X509_verify_cert_error_string(verdict);
        text += ")";
    }
    return text;
}

}  // namespace

const std::error_category& tls_error_category() {
    static const TlsCategory category;
    return category;
}

TlsStream::TlsStream(socket_type socket, ssl_st* ssl, std::shared_ptr<const void> keep)
    : socket_(std::move(socket)), ssl_(ssl), keep_(std::move(keep)), input_(INPUT_CHUNK) {
    // Both memory BIOs report "retry" when empty; the SSL object owns them.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in, out);
    SSL_set_connect_state(ssl_);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

std::string TlsStream::protocol_version() const { return SSL_get_version(ssl_); }

asio::awaitable<Result<void, std::string>> TlsStream::handshake() {
    for (;;) {
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_);
        const int ssl_error = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        std::string failure;
        if (r != 1 && ssl_error != SSL_ERROR_WANT_READ) failure = handshake_error_text(ssl_, ssl_error);

        // Send what the step produced: the next flight, or the alert that
        // tells the server why the handshake ends.
        if (take_output()) {
            std::error_code ec;
            co_await asio::async_write(socket_, asio::buffer(out_), asio::redirect_error(asio::use_awaitable, ec));
            if (ec && failure.empty()) co_return Err{IoError::from_error_code(ec).message};
        }
        if (!failure.empty()) co_return Err{std::move(failure)};
        if (r == 1) co_return Ok{};

        std::error_code ec;
        const std::size_t n = co_await socket_.async_read_some(asio::buffer(input_),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) co_return Err{std::string("connection closed during the TLS handshake")};
        if (ec) co_return Err{IoError::from_error_code(ec).message};
        feed_input(n);
    }
}

TlsStream::Step TlsStream::read_plain(void* data, std::size_t size) {
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl_, data, size, &n);
    if (r == 1) return {StepKind::data, n, {}};
    switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
        // Also after a record without application data (a TLS 1.3 session
        // ticket or key update): OpenSSL consumed it and wants more input.
        return {StepKind::want_input, 0, {}};
    case SSL_ERROR_ZERO_RETURN:
        return {StepKind::eof, 0, {}};
    default:
        return {StepKind::error, 0, tls_error_code(take_first_error())};
    }
}

void TlsStream::feed_input(std::size_t n) {
    if (n > 0) BIO_write(SSL_get_rbio(ssl_), input_.data(), static_cast<int>(n));
}

TlsStream::Step TlsStream::encrypt_plain() {
    ERR_clear_error();
    std::size_t n = 0;
    // The output BIO grows as needed, so the whole chunk is taken at once.
    const int r = SSL_write_ex(ssl_, plain_.data(), plain_.size(), &n);
    if (r == 1) return {StepKind::data, n, {}};
    return {StepKind::error, 0, tls_error_code(take_first_error())};
}

bool TlsStream::take_output() {
    BIO* out = SSL_get_wbio(ssl_);
    const std::size_t pending = BIO_ctrl_pending(out);
    out_.resize(pending);
    if (pending == 0) return false;
    const int n = BIO_read(out, out_.data(), static_cast<int>(pending));
    out_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return !out_.empty();
}

void TlsStream::start_close_notify() {
    if (close_notify_sent_) return;
    close_notify_sent_ = true;
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
}

}  // namespace norva
