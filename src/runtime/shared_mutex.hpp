// A reader-writer lock for the cells that tasks and the window share, used
// with std::shared_lock and std::unique_lock as std::shared_mutex is.
//
// std::shared_mutex is not used: in the Windows build it is winpthreads'
// rwlock, made on its first use, and a thread that uses one for the first
// time while another does "takes" it without holding it; the lock then no
// longer excludes anyone and its counts go wrong. This one is one mutex and
// one condition, each touched only with the mutex held, so there is no first
// use to race. A waiting writer holds back new readers, so a steady stream
// of readers (the window drawing each frame) never starves the writer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace norva::rt {

class SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() {
        std::unique_lock lk(mu_);
        ++writers_waiting_;
        changed_.wait(lk, [this] { return !writer_ && readers_ == 0; });
        --writers_waiting_;
        writer_ = true;
    }
    bool try_lock() {
        std::lock_guard lk(mu_);
        if (writer_ || readers_ > 0) return false;
        writer_ = true;
        return true;
    }
    void unlock() {
        std::lock_guard lk(mu_);
        writer_ = false;
        changed_.notify_all();
    }

    void lock_shared() {
        std::unique_lock lk(mu_);
        changed_.wait(lk, [this] { return !writer_ && writers_waiting_ == 0; });
        ++readers_;
    }
    bool try_lock_shared() {
        std::lock_guard lk(mu_);
        if (writer_ || writers_waiting_ > 0) return false;
        ++readers_;
        return true;
    }
    void unlock_shared() {
        std::lock_guard lk(mu_);
        if (--readers_ == 0) changed_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::size_t readers_ = 0;
    std::size_t writers_waiting_ = 0;
    bool writer_ = false;
};

}  // namespace norva::rt
