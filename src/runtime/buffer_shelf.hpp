// A few byte buffers kept for reuse between the code that fills them and the
// code that is done with them, often on other threads: a large buffer that
// comes back keeps its memory, where freeing and allocating it again would
// hand it back to the system and fault it in anew each time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace norva::rt {

class BufferShelf {
public:
    // Keeps at most `max_buffers` buffers of at most `max_capacity` bytes
    // each; others given back are freed.
    BufferShelf(std::size_t max_buffers, std::size_t max_capacity)
        : max_(max_buffers), max_capacity_(max_capacity) {}
    BufferShelf(const BufferShelf&) = delete;
    BufferShelf& operator=(const BufferShelf&) = delete;

    // An empty buffer, with the capacity of one given back earlier when
    // there is one. Any thread.
    std::vector<uint8_t> take() {
        std::lock_guard lk(mu_);
        if (spare_.empty()) return {};
        std::vector<uint8_t> out = std::move(spare_.back());
        spare_.pop_back();
        return out;
    }

    // Keeps `buf` (emptied) for a later take(). Any thread.
    void give_back(std::vector<uint8_t>&& buf) {
        if (buf.capacity() == 0 || buf.capacity() > max_capacity_) return;
        buf.clear();
        std::vector<uint8_t> freed;  // freed after the unlock
        std::lock_guard lk(mu_);
        if (spare_.size() < max_) {
            spare_.push_back(std::move(buf));
        } else {
            freed = std::move(buf);
        }
    }

private:
    std::mutex mu_;
    std::size_t max_;
    std::size_t max_capacity_;
    std::vector<std::vector<uint8_t>> spare_;
};

}  // namespace norva::rt
