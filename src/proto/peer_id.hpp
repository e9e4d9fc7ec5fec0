// PeerId: the nine-digit number an endpoint is known by.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include "proto/wire.hpp"

namespace norva {

// The single field is the whole identity, so defaulted comparison, hashing and encoding all go
// through `value`.
struct PeerId {
    uint32_t value = 0;

    // Defaulted ordering compares `value` alone, so PeerIds sort and compare exactly as their
    // numbers do.
    auto operator<=>(const PeerId&) const = default;
};

// "PeerId(123456789)".
inline std::string peer_id_debug(PeerId id) { return fmt::format("PeerId({})", id.value); }

namespace wire {
template <>
struct Codec<PeerId> {
    static void encode(Writer& w, PeerId v) { w.varint(v.value); }
    // Reads a varint bounded by the template argument 32 before narrowing it to uint32_t.
    static void decode(Reader& r, PeerId& v) { v.value = static_cast<uint32_t>(r.varint<32>()); }
    static void debug(std::string& out, PeerId v) { out += peer_id_debug(v); }
};
}  // namespace wire

}  // namespace norva

template <>
struct std::hash<norva::PeerId> {
    // Hashes exactly as the underlying uint32_t, so equal PeerIds always hash equally.
    size_t operator()(norva::PeerId id) const noexcept { return std::hash<uint32_t>{}(id.value); }
};
