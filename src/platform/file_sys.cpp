// The parts of the file-transfer calls every target shares.
#include "platform/file_sys.hpp"

#include <atomic>
#include <limits>
#include <utility>

namespace norva::sys {
namespace {

constexpr uint64_t NO_FAILURE = std::numeric_limits<uint64_t>::max();
std::atomic<uint64_t> g_reads_left{NO_FAILURE};

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
    if (this != &o) {
        close();
        h_ = o.h_;
        o.h_ = INVALID;
    }
    return *this;
}

FileDeleter::FileDeleter(FileDeleter&& o) noexcept
    : h_(std::exchange(o.h_, INVALID)), name_(std::move(o.name_)), device_(o.device_), inode_(o.inode_) {}

FileDeleter& FileDeleter::operator=(FileDeleter&& o) noexcept {
    if (this != &o) {
        release();
        h_ = std::exchange(o.h_, INVALID);
        name_ = std::move(o.name_);
        device_ = o.device_;
        inode_ = o.inode_;
    }
    return *this;
}

ScopedFileReadFailure::ScopedFileReadFailure(uint64_t reads_allowed) noexcept {
    g_reads_left.store(reads_allowed, std::memory_order_relaxed);
}

ScopedFileReadFailure::~ScopedFileReadFailure() { g_reads_left.store(NO_FAILURE, std::memory_order_relaxed); }

namespace detail {

bool injected_read_failure() noexcept {
    uint64_t left = g_reads_left.load(std::memory_order_relaxed);
    for (;;) {
        if (left == NO_FAILURE) return false;
        if (left == 0) return true;
        if (g_reads_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return false;
    }
}

}  // namespace detail
}  // namespace norva::sys
