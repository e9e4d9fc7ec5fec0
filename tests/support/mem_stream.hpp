// An in-memory Asio stream for tests: reads come from a script of chunks,
// writes are collected, and either side can be told to misbehave.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

namespace norva::test {

class MemStream {
public:
    using executor_type = asio::any_io_executor;

    explicit MemStream(executor_type ex) : ex_(std::move(ex)) {}
    executor_type get_executor() { return ex_; }

    // Bytes the next reads deliver; each chunk is delivered by at most one read.
    void feed(std::vector<uint8_t> chunk) { chunks_.push_back(std::move(chunk)); }
    // After the fed chunks the stream reports end of stream.
    std::vector<uint8_t> written;
    // Largest number of bytes one write takes; 0 makes writes take nothing.
    size_t write_limit = SIZE_MAX;
    // Number of leading reads and writes that fail with EINTR first.
    int interrupts = 0;
    size_t reads = 0;
    size_t bytes_read = 0;
    // The most room one read offered.
    size_t largest_read = 0;

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& bufs, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, size_t)>(
            [this, bufs](auto handler) {
                std::error_code ec;
                size_t n = 0;
                ++reads;
                largest_read = std::max(largest_read, asio::buffer_size(bufs));
                if (interrupts > 0) {
                    --interrupts;
                    ec = std::make_error_code(std::errc::interrupted);
                } else if (chunks_.empty()) {
                    ec = asio::error::eof;
                } else {
                    auto& c = chunks_.front();
                    n = asio::buffer_copy(bufs, asio::buffer(c));
                    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
                    if (c.empty()) chunks_.pop_front();
                    bytes_read += n;
                }
                asio::post(ex_, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
            },
            token);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& bufs, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, size_t)>(
            [this, bufs](auto handler) {
                std::error_code ec;
                size_t n = 0;
                if (interrupts > 0) {
                    --interrupts;
                    ec = std::make_error_code(std::errc::interrupted);
                } else {
                    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
                        asio::const_buffer b(*it);
                        size_t take = std::min(b.size(), write_limit - n);
                        auto p = static_cast<const uint8_t*>(b.data());
                        written.insert(written.end(), p, p + take);
                        n += take;
                        if (n == write_limit) break;
                    }
                }
                asio::post(ex_, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
            },
            token);
    }

private:
    executor_type ex_;
    std::deque<std::vector<uint8_t>> chunks_;
};

}  // namespace norva::test
