// Test hook: builds a SessionCipher from explicit keys, counters and
// direction bytes.
#pragma once

#include <cstdint>
#include <span>

#include "proto/cipher.hpp"

namespace norva {

struct SessionCipherTesting {
    static SessionCipher make(std::span<const uint8_t, 32> send_key, uint8_t send_dir, uint64_t send_counter,
                              std::span<const uint8_t, 32> recv_key, uint8_t recv_dir, uint64_t recv_counter) {
        SessionCipher c;
        c.send_.key = SessionKey(send_key);
        c.send_.dir = send_dir;
        c.send_.counter = send_counter;
        c.recv_.key = SessionKey(recv_key);
        c.recv_.dir = recv_dir;
        c.recv_.counter = recv_counter;
        return c;
    }
};

}  // namespace norva
