// The compact binary encoding shared by relay and session messages, and the
// debug form of every encoded type.
//
// One mechanism serves every message: a record lists its fields once with
// NORVA_WIRE_RECORD, an enumeration without fields is declared with
// NORVA_WIRE_ENUM, and a tagged union is a std::variant whose alternatives are
// in wire order, so that index() is the tag. Codec<T> then encodes, decodes
// and prints any such type; types with a wire form of their own specialise it.
#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "proto/error.hpp"
#include "runtime/result.hpp"
#include "proto/utf.hpp"

namespace norva {

using Bytes = std::vector<uint8_t>;

namespace wire {

// Reasons a decode fails, shown after "codec error: ".
inline constexpr const char* REASON_EOF = "Hit the end of buffer, expected more data";
// Set by Reader::varint when the last byte allowed for the width still has its continuation bit
// set, or carries more bits than the width has room for.
inline constexpr const char* REASON_VARINT = "LEB128 integer does not end within its maximum length or overflows its type";
inline constexpr const char* REASON_BOOL = "Found a bool that wasn't 0 or 1";
inline constexpr const char* REASON_UTF8 = "Tried to parse invalid utf-8";
inline constexpr const char* REASON_OPTION = "Found an Option discriminant that wasn't 0 or 1";
// Used both for a variant tag and for an enumeration index that is not below the number of
// alternatives or names.
inline constexpr const char* REASON_VARIANT = "Deserialization failed: variant index out of range";
// Set by decode_at_most when a sequence's count is above its limit, before any element is read.
inline constexpr const char* REASON_TOO_MANY = "Sequence longer than its message allows";

// Debug forms list at most this many elements of a byte vector or sequence.
inline constexpr size_t DEBUG_MAX_ELEMENTS = 64;
// Decoders reserve at most this many bytes' worth of elements up front.
inline constexpr size_t MAX_RESERVE_BYTES = 1048576;

// Builds an encoding in one byte vector; encode_into lends the caller's vector through bytes() and
// takes it back with take(), so appended output reuses existing capacity.
class Writer {
public:
    void byte(uint8_t b) { buf_.push_back(b); }
    void raw(const uint8_t* p, size_t n) { buf_.insert(buf_.end(), p, p + n); }
    // Unsigned LEB128, low seven bits first, high bit set on every byte but the last. Example: 300
    // gives 0x2C|0x80 = 0xAC, then 300 >> 7 = 2 gives 0x02, so AC 02. Zero is the single byte 00.
    void varint(uint64_t v) {
        while (v >= 0x80) {
            buf_.push_back(static_cast<uint8_t>(v | 0x80));
            v >>= 7;
        }
        buf_.push_back(static_cast<uint8_t>(v));
    }
    Bytes& bytes() { return buf_; }
    Bytes take() { return std::move(buf_); }

private:
    // Everything written so far, in order; encode_into reads its size before and after to measure
    // one value.
    Bytes buf_;
};

// Reads from a byte slice. The first failure sticks: later reads yield zeros
// and the decode as a whole fails with the first reason.
class Reader {
public:
    // The Reader does not own the bytes: the span, and every pointer take() returns into it, must
    // outlive it.
    explicit Reader(std::span<const uint8_t> in) : in_(in) {}

    bool ok() const { return reason_ == nullptr; }
    const char* reason() const { return reason_; }
    // Only the first reason is kept, so the reported reason is the earliest failure even if later
    // reads also fail.
    void fail(const char* reason) {
        if (!reason_) reason_ = reason;
    }
    // Zero once failed; pos_ never passes in_.size(), so the subtraction cannot wrap.
    size_t remaining() const { return ok() ? in_.size() - pos_ : 0; }

    // The next n bytes, or nullptr (and the end-of-input failure).
    const uint8_t* take(size_t n) {
        if (!ok()) return nullptr;
        // Compared as n > size - pos rather than pos + n > size, so a huge n cannot wrap around
        // and pass.
        if (n > in_.size() - pos_) {
            fail(REASON_EOF);
            return nullptr;
        }
        const uint8_t* p = in_.data() + pos_;
        pos_ += n;
        return p;
    }

    // Returns 0 on failure; callers check ok() or rely on the failure being sticky.
    uint8_t byte() {
        const uint8_t* p = take(1);
        return p ? *p : 0;
    }

    // LEB128 of `width` bits (16, 32 or 64); longer-than-needed forms are
    // accepted within the maximum length.
    template <unsigned Width>
    uint64_t varint() {
        static_assert(Width == 16 || Width == 32 || Width == 64);
        // max_len is the fewest 7-bit groups covering the width (16→3, 32→5, 64→10); last_max is
        // the bits left for the final group (16-14=2 → 0x03, 32-28=4 → 0x0F, 64-63=1 → 0x01).
        constexpr unsigned max_len = Width == 16 ? 3 : Width == 32 ? 5 : 10;
        constexpr uint8_t last_max = Width == 16 ? 0x03 : Width == 32 ? 0x0F : 0x01;
        uint64_t value = 0;
        unsigned shift = 0;
        // i counts bytes read; the loop ends by returning at the first byte without a continuation
        // bit or by failing at max_len, so shift never goes past 63.
        for (unsigned i = 1;; ++i) {
            const uint8_t* p = take(1);
            if (!p) return 0;
            uint8_t b = *p;
            value |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) {
                // Example for 16 bits: FF FF 03 is 0x7F | 0x7F<<7 | 3<<14 = 65535 and is accepted;
                // FF FF 04 would be 65536 and fails. Padded forms such as 80 00 (zero) pass.
                if (i == max_len && b > last_max) {
                    fail(REASON_VARINT);
                    return 0;
                }
                return value;
            }
            // A continuation bit on the last permitted byte means the integer does not end in
            // time.
            if (i == max_len) {
                fail(REASON_VARINT);
                return 0;
            }
            shift += 7;
        }
    }

private:
    std::span<const uint8_t> in_;
    // Offset of the next unread byte; only take() advances it.
    size_t pos_ = 0;
    // Null while decoding succeeds; fail() stores the pointer it is given, and callers here pass
    // the static REASON_ constants.
    const char* reason_ = nullptr;
};

// Declared only: encoding a type with no matching specialisation does not compile. Enable lets
// partial specialisations select by enable_if (enumerations, records, non-byte vectors).
template <class T, class Enable = void>
struct Codec;

// The most elements a sequence of T may announce wherever it appears;
// element types that need a bound specialise it.
template <class T>
struct SequenceLimit {
    // No bound beyond what the input holds.
    static constexpr uint64_t value = UINT64_MAX;
};

// ---- record and enumeration declarations ----

template <class C, class M>
struct Field {
    std::string_view name;
    M C::*ptr;
};
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*ptr) {
    return {name, ptr};
}

// Met by any struct that uses NORVA_WIRE_RECORD inside it.
template <class T>
concept Record = requires { T::wire_fields(); T::wire_name; };

template <class T>
concept Newtype = Record<T> && requires { T::wire_newtype; };

// The unqualified call with a T* argument finds the wire_enum_names that NORVA_WIRE_ENUM defines
// beside the enumeration, by argument-dependent lookup.
template <class T>
concept WireEnum = std::is_enum_v<T> && requires { wire_enum_names(static_cast<T*>(nullptr)); };

template <class T>
constexpr auto enum_names() {
    return wire_enum_names(static_cast<T*>(nullptr));
}

template <class T>
    requires WireEnum<T>
std::string_view enum_name(T v) {
    constexpr auto names = enum_names<T>();
    // Names are positional: the value's underlying integer indexes the list, and anything past it
    // prints as "?".
    auto i = static_cast<size_t>(v);
    return i < names.size() ? names[i] : std::string_view("?");
}

// ---- debug helpers ----

inline void debug_text(std::string& out, std::string_view s) { out += debug_quote(s); }

// to_chars gives the shortest form that reads back to the same float; a whole number such as "1"
// gets ".0" so it reads as a float, while "1e+10" already has an e and is left as is.
inline void debug_float(std::string& out, float f) {
    if (std::isnan(f)) {
        out += "NaN";
        return;
    }
    if (std::isinf(f)) {
        out += f > 0 ? "inf" : "-inf";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    out += s;
    if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// "[a, b, c]", listing at most DEBUG_MAX_ELEMENTS elements.
template <class It, class F>
void debug_list(std::string& out, It begin, size_t count, F&& each) {
    out.push_back('[');
    // Example: 70 elements prints the first 64, then ", ... (6 more)". `each` appends one element
    // to `out` itself.
    size_t shown = count < DEBUG_MAX_ELEMENTS ? count : DEBUG_MAX_ELEMENTS;
    It it = begin;
    for (size_t i = 0; i < shown; ++i, ++it) {
        if (i) out += ", ";
        each(*it);
    }
    if (shown < count) out += fmt::format(", ... ({} more)", count - shown);
    out.push_back(']');
}

// ---- scalar codecs ----

template <class T, unsigned Width>
struct UnsignedCodec {
    static void encode(Writer& w, T v) { w.varint(v); }
    // varint<Width> refuses values above the width, so the cast to T never truncates (16 bits tops
    // out at 65535).
    static void decode(Reader& r, T& v) { v = static_cast<T>(r.template varint<Width>()); }
    static void debug(std::string& out, T v) { out += fmt::format("{}", v); }
};

template <>
struct Codec<uint16_t> : UnsignedCodec<uint16_t, 16> {};
template <>
struct Codec<uint32_t> : UnsignedCodec<uint32_t, 32> {};
template <>
struct Codec<uint64_t> : UnsignedCodec<uint64_t, 64> {};

template <>
struct Codec<int32_t> {
    // Zigzag: v >> 31 is 0 for non-negative and all ones for negative, so 0→0, -1→1, 1→2, -2→3,
    // keeping small magnitudes short.
    static void encode(Writer& w, int32_t v) {
        uint32_t u = static_cast<uint32_t>(v);
        w.varint((u << 1) ^ static_cast<uint32_t>(v >> 31));
    }
    static void decode(Reader& r, int32_t& v) {
        auto u = static_cast<uint32_t>(r.varint<32>());
        // Inverse: 0u - (u & 1) is all ones when the low bit is set. Example u = 3: 3 >> 1 = 1,
        // XOR all ones gives -2.
        v = static_cast<int32_t>((u >> 1) ^ (0u - (u & 1u)));
    }
    static void debug(std::string& out, int32_t v) { out += fmt::format("{}", v); }
};

template <>
struct Codec<float> {
    // The IEEE bits, four bytes least significant first whatever the host's byte order.
    static void encode(Writer& w, float v) {
        uint32_t u = std::bit_cast<uint32_t>(v);
        uint8_t b[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
                        static_cast<uint8_t>(u >> 24)};
        w.raw(b, 4);
    }
    static void decode(Reader& r, float& v) {
        const uint8_t* p = r.take(4);
        // On end of input `v` stays as it was; the failure is already recorded.
        if (!p) return;
        uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                     static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
        v = std::bit_cast<float>(u);
    }
    static void debug(std::string& out, float v) { debug_float(out, v); }
};

template <>
struct Codec<bool> {
    static void encode(Writer& w, bool v) { w.byte(v ? 1 : 0); }
    static void decode(Reader& r, bool& v) {
        uint8_t b = r.byte();
        // A byte other than 0 or 1 fails; on end of input byte() gives 0, so `v` is false and the
        // failure is already set.
        if (b > 1) r.fail(REASON_BOOL);
        v = b == 1;
    }
    static void debug(std::string& out, bool v) { out += v ? "true" : "false"; }
};

// No length prefix: the count is part of the type, so exactly N bytes are written and read.
template <size_t N>
struct Codec<std::array<uint8_t, N>> {
    static void encode(Writer& w, const std::array<uint8_t, N>& v) { w.raw(v.data(), N); }
    static void decode(Reader& r, std::array<uint8_t, N>& v) {
        if (const uint8_t* p = r.take(N)) std::memcpy(v.data(), p, N);
    }
    static void debug(std::string& out, const std::array<uint8_t, N>& v) {
        debug_list(out, v.begin(), N, [&](uint8_t b) { out += fmt::format("{}", b); });
    }
};

template <>
struct Codec<std::string> {
    // Length in bytes, then the bytes with no terminator.
    static void encode(Writer& w, const std::string& v) {
        w.varint(v.size());
        w.raw(reinterpret_cast<const uint8_t*>(v.data()), v.size());
    }
    static void decode(Reader& r, std::string& v) {
        uint64_t len = r.varint<64>();
        if (!r.ok()) return;
        // The check is made on the full 64-bit length, before it is narrowed to size_t for take().
        if (len > r.remaining()) {
            r.fail(REASON_EOF);
            return;
        }
        const uint8_t* p = r.take(static_cast<size_t>(len));
        // Strict UTF-8 only; on failure `v` is left unassigned.
        if (!is_valid_utf8(std::span<const uint8_t>(p, static_cast<size_t>(len)))) {
            r.fail(REASON_UTF8);
            return;
        }
        v.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
    }
    static void debug(std::string& out, const std::string& v) { debug_text(out, v); }
};

// Byte vector: a length, then the bytes.
template <>
struct Codec<Bytes> {
    static void encode(Writer& w, const Bytes& v) {
        w.varint(v.size());
        w.raw(v.data(), v.size());
    }
    static void decode(Reader& r, Bytes& v) {
        uint64_t len = r.varint<64>();
        if (!r.ok()) return;
        if (len > r.remaining()) {
            r.fail(REASON_EOF);
            return;
        }
        const uint8_t* p = r.take(static_cast<size_t>(len));
        // len is no more than remaining(), so p + len stays inside the input.
        v.assign(p, p + len);
    }
    static void debug(std::string& out, const Bytes& v) {
        debug_list(out, v.begin(), v.size(), [&](uint8_t b) { out += fmt::format("{}", b); });
    }
};

// Sequence: a count, then each element.
template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
    static void encode(Writer& w, const std::vector<T>& v) {
        w.varint(v.size());
        for (const auto& e : v) Codec<T>::encode(w, e);
    }
    static void decode(Reader& r, std::vector<T>& v) { decode_at_most(r, v, SequenceLimit<T>::value); }
    // Refuses a count above `max_count` before any element is decoded.
    static void decode_at_most(Reader& r, std::vector<T>& v, uint64_t max_count) {
        uint64_t count = r.varint<64>();
        if (!r.ok()) return;
        if (count > max_count) {
            r.fail(REASON_TOO_MANY);
            return;
        }
        v.clear();
        // Reserving happens only when the count could fit in the bytes left, and then for at most
        // MAX_RESERVE_BYTES / sizeof(T) elements, e.g. 65536 for a 16-byte T; more grow through
        // push_back. A large announced count thus brings no large allocation up front.
        if (count <= r.remaining()) {
            uint64_t cap = MAX_RESERVE_BYTES / sizeof(T);
            v.reserve(static_cast<size_t>(count < cap ? count : cap));
        }
        // Stops at the first failure; `v` keeps the elements decoded until then, but the decode as
        // a whole fails.
        for (uint64_t i = 0; i < count && r.ok(); ++i) {
            T e{};
            Codec<T>::decode(r, e);
            if (!r.ok()) return;
            v.push_back(std::move(e));
        }
    }
    static void debug(std::string& out, const std::vector<T>& v) {
        debug_list(out, v.begin(), v.size(), [&](const T& e) { Codec<T>::debug(out, e); });
    }
};

template <class T>
struct Codec<std::optional<T>> {
    // One byte, 0 for absent or 1 followed by the value.
    static void encode(Writer& w, const std::optional<T>& v) {
        if (!v) {
            w.byte(0);
            return;
        }
        w.byte(1);
        Codec<T>::encode(w, *v);
    }
    static void decode(Reader& r, std::optional<T>& v) {
        uint8_t tag = r.byte();
        if (!r.ok()) return;
        if (tag == 0) {
            v.reset();
        } else if (tag == 1) {
            // The value is default-constructed in place, then decoded into.
            v.emplace();
            Codec<T>::decode(r, *v);
        } else {
            r.fail(REASON_OPTION);
        }
    }
    static void debug(std::string& out, const std::optional<T>& v) {
        if (!v) {
            out += "None";
            return;
        }
        out += "Some(";
        Codec<T>::debug(out, *v);
        out.push_back(')');
    }
};

// Enumeration without fields: its index as unsigned 32-bit LEB128.
template <class T>
struct Codec<T, std::enable_if_t<WireEnum<T>>> {
    // Written as unsigned 32-bit LEB128; decode refuses any index not below the count of declared
    // names, so no value outside them comes from the wire.
    static void encode(Writer& w, T v) { w.varint(static_cast<uint32_t>(v)); }
    static void decode(Reader& r, T& v) {
        auto i = r.varint<32>();
        if (!r.ok()) return;
        if (i >= enum_names<T>().size()) {
            r.fail(REASON_VARIANT);
            return;
        }
        v = static_cast<T>(i);
    }
    static void debug(std::string& out, T v) { out += enum_name(v); }
};

// Record: its fields in declared order. Named fields print in braces, a single
// unnamed payload in parentheses, a record without fields as its name alone.
// A record that decodes in a way of its own specialises Codec and inherits
// the rest from RecordCodec.
template <class T>
struct RecordCodec {
    static void encode(Writer& w, const T& v) {
        // The comma fold encodes fields strictly in wire_fields() order.
        std::apply([&](const auto&... f) { (encode_field(w, v.*(f.ptr)), ...); }, T::wire_fields());
    }
    static void decode(Reader& r, T& v) {
        // decode_field skips every field after a failure, so those fields keep the values they
        // had.
        std::apply([&](const auto&... f) { (decode_field(r, v.*(f.ptr)), ...); }, T::wire_fields());
    }
    static void debug(std::string& out, const T& v) {
        out += T::wire_name;
        // Example forms: "Ping" with no fields, "Name(value)" for a newtype, "Name { a: 1, b: true
        // }" otherwise.
        constexpr size_t n = std::tuple_size_v<decltype(T::wire_fields())>;
        if constexpr (n == 0) {
            return;
        } else if constexpr (Newtype<T>) {
            out.push_back('(');
            constexpr auto fields = T::wire_fields();
            debug_field(out, v.*(std::get<0>(fields).ptr));
            out.push_back(')');
        } else {
            out += " { ";
            bool first = true;
            std::apply(
                [&](const auto&... f) {
                    ((out += first ? "" : ", ", first = false, out += f.name, out += ": ",
                      debug_field(out, v.*(f.ptr))),
                     ...);
                },
                T::wire_fields());
            out += " }";
        }
    }

private:
    template <class M>
    static void encode_field(Writer& w, const M& m) {
        Codec<M>::encode(w, m);
    }
    template <class M>
    static void decode_field(Reader& r, M& m) {
        if (r.ok()) Codec<M>::decode(r, m);
    }
    template <class M>
    static void debug_field(std::string& out, const M& m) {
        Codec<M>::debug(out, m);
    }
};

// Every Record gets RecordCodec through this partial specialisation; an explicit Codec<T> for one
// record type takes its place for that type.
template <class T>
struct Codec<T, std::enable_if_t<Record<T>>> : RecordCodec<T> {};

// Tagged union: the alternative's index as unsigned 32-bit LEB128, then its fields.
template <class... Ts>
struct Codec<std::variant<Ts...>> {
    using V = std::variant<Ts...>;

    static void encode(Writer& w, const V& v) {
        // The tag is index(), so the order of Ts is the wire order and reordering alternatives
        // changes the encoding.
        w.varint(static_cast<uint32_t>(v.index()));
        std::visit([&](const auto& alt) { Codec<std::decay_t<decltype(alt)>>::encode(w, alt); }, v);
    }
    static void decode(Reader& r, V& v) {
        auto i = r.varint<32>();
        if (!r.ok()) return;
        // Checked before the table lookup in decode_alt, so index is always in range.
        if (i >= sizeof...(Ts)) {
            r.fail(REASON_VARIANT);
            return;
        }
        decode_alt(r, v, static_cast<size_t>(i), std::index_sequence_for<Ts...>{});
    }
    static void debug(std::string& out, const V& v) {
        std::visit([&](const auto& alt) { Codec<std::decay_t<decltype(alt)>>::debug(out, alt); }, v);
    }

private:
    template <size_t... I>
    static void decode_alt(Reader& r, V& v, size_t index, std::index_sequence<I...>) {
        using Fn = void (*)(Reader&, V&);
        // One function per alternative, built at compile time; the unary + turns each captureless
        // lambda into a plain function pointer. Each replaces the current alternative with a
        // default one, then decodes into it.
        static constexpr Fn table[] = {+[](Reader& rr, V& vv) {
            auto& alt = vv.template emplace<I>();
            Codec<std::variant_alternative_t<I, V>>::decode(rr, alt);
        }...};
        table[index](r, v);
    }
};

// ---- entry points ----

// Appends the encoding of `value` to `out`, reusing its capacity. An
// encoding above MAX_FRAME_LEN fails, with `out` back at its old length.
template <class T>
Result<void, ProtocolError> encode_into(const T& value, Bytes& out) {
    // `start` is the old length, so the limit applies to this value's bytes only: with 10 bytes
    // already present and 5 added, len is 5.
    const size_t start = out.size();
    Writer w;
    // The caller's vector is moved into the Writer so new bytes go at its end, and moved back
    // afterwards.
    w.bytes() = std::move(out);
    Codec<T>::encode(w, value);
    out = w.take();
    const size_t len = out.size() - start;
    if (len > MAX_FRAME_LEN) {
        // Drops only the bytes just appended, leaving earlier contents as they were.
        out.resize(start);
        return Err{ProtocolError::frame_too_large(len)};
    }
    return Ok{};
}

template <class T>
Result<Bytes, ProtocolError> encode(const T& value) {
    Bytes out;
    auto encoded = encode_into(value, out);
    if (!encoded) return Err{std::move(encoded).error()};
    return out;
}

template <class T>
Result<T, ProtocolError> decode(std::span<const uint8_t> bytes) {
    // Input longer than the frame limit is refused before any byte is read. Bytes after the
    // decoded value are not examined.
    if (bytes.size() > MAX_FRAME_LEN) return Err{ProtocolError::frame_too_large(bytes.size())};
    Reader r(bytes);
    T value{};
    Codec<T>::decode(r, value);
    // Any failure discards the partly decoded value and reports the first reason.
    if (!r.ok()) return Err{ProtocolError::codec(r.reason())};
    return value;
}

template <class T>
std::string debug_string(const T& value) {
    std::string out;
    Codec<T>::debug(out, value);
    return out;
}

}  // namespace wire
}  // namespace norva

// ---- declaration macros ----

#define NORVA_WIRE_FIELD_(Type, name) ::norva::wire::field(#name, &Type::name)

// NORVA_WIRE_FE_N applies m to each of N arguments, comma-separated, by handling one and passing
// the rest to FE_(N-1).
#define NORVA_WIRE_FE_1(m, t, a) m(t, a)
#define NORVA_WIRE_FE_2(m, t, a, ...) m(t, a), NORVA_WIRE_FE_1(m, t, __VA_ARGS__)
#define NORVA_WIRE_FE_3(m, t, a, ...) m(t, a), NORVA_WIRE_FE_2(m, t, __VA_ARGS__)
#define NORVA_WIRE_FE_4(m, t, a, ...) m(t, a), NORVA_WIRE_FE_3(m, t, __VA_ARGS__)
#define NORVA_WIRE_FE_5(m, t, a, ...) m(t, a), NORVA_WIRE_FE_4(m, t, __VA_ARGS__)
#define NORVA_WIRE_FE_6(m, t, a, ...) m(t, a), NORVA_WIRE_FE_5(m, t, __VA_ARGS__)
#define NORVA_WIRE_FE_7(m, t, a, ...) m(t, a), NORVA_WIRE_FE_6(m, t, __VA_ARGS__)
#define NORVA_WIRE_FE_8(m, t, a, ...) m(t, a), NORVA_WIRE_FE_7(m, t, __VA_ARGS__)
#define NORVA_WIRE_FE_9(m, t, a, ...) m(t, a), NORVA_WIRE_FE_8(m, t, __VA_ARGS__)
#define NORVA_WIRE_FE_10(m, t, a, ...) m(t, a), NORVA_WIRE_FE_9(m, t, __VA_ARGS__)
#define NORVA_WIRE_FE_11(m, t, a, ...) m(t, a), NORVA_WIRE_FE_10(m, t, __VA_ARGS__)
#define NORVA_WIRE_FE_12(m, t, a, ...) m(t, a), NORVA_WIRE_FE_11(m, t, __VA_ARGS__)
// Returns its 13th argument: k fields followed by the descending list put FE_k there. Example with
// 3 fields: a, b, c, FE_12..FE_4 fill twelve places, so NAME is FE_3. Twelve fields is the most.
#define NORVA_WIRE_FE_PICK_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, NAME, ...) NAME
#define NORVA_WIRE_FOR_EACH_(m, t, ...)                                                                       \
    NORVA_WIRE_FE_PICK_(__VA_ARGS__, NORVA_WIRE_FE_12, NORVA_WIRE_FE_11, NORVA_WIRE_FE_10, NORVA_WIRE_FE_9, \
                        NORVA_WIRE_FE_8, NORVA_WIRE_FE_7, NORVA_WIRE_FE_6, NORVA_WIRE_FE_5, NORVA_WIRE_FE_4,  \
                        NORVA_WIRE_FE_3, NORVA_WIRE_FE_2, NORVA_WIRE_FE_1)                                    \
    (m, t, __VA_ARGS__)

// Inside a struct: its wire name and its fields in wire order (none for a
// variant without fields).
#define NORVA_WIRE_RECORD(Type, ...)                                                              \
    static constexpr std::string_view wire_name = #Type;                                          \
    static constexpr auto wire_fields() {                                                         \
        return std::make_tuple(__VA_OPT__(NORVA_WIRE_FOR_EACH_(NORVA_WIRE_FIELD_, Type, __VA_ARGS__))); \
    }                                                                                             \
    bool operator==(const Type&) const = default;

// Inside a struct with one unnamed payload: printed as Type(value).
#define NORVA_WIRE_NEWTYPE(Type, member)         \
    NORVA_WIRE_RECORD(Type, member)              \
    static constexpr bool wire_newtype = true;

// At namespace scope: an enumeration without fields, encoded by its index.
#define NORVA_WIRE_ENUM(Type, ...)                                                                     \
    enum class Type : uint8_t { __VA_ARGS__ };                                                         \
    constexpr auto wire_enum_names(Type*) {                                                            \
        constexpr std::string_view all_ = #__VA_ARGS__;                                                \
        return ::norva::wire::detail_split_names<::norva::wire::detail_count_names(all_)>(all_);      \
    }

namespace norva::wire {

// Commas plus one: "A, B, C" gives 3.
constexpr size_t detail_count_names(std::string_view all) {
    size_t n = 1;
    for (char c : all)
        if (c == ',') ++n;
    return n;
}

// Splits the stringized enumerator list at commas and trims spaces and newlines at each end,
// giving names in declaration order to match the indices.
template <size_t N>
constexpr std::array<std::string_view, N> detail_split_names(std::string_view all) {
    std::array<std::string_view, N> out{};
    size_t start = 0;
    for (size_t i = 0; i < N; ++i) {
        size_t end = all.find(',', start);
        if (end == std::string_view::npos) end = all.size();
        std::string_view name = all.substr(start, end - start);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\n')) name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\n')) name.remove_suffix(1);
        out[i] = name;
        // Moves past the comma; after the last name this is one beyond the end, and the loop stops
        // as i reaches N.
        start = end + 1;
    }
    return out;
}

}  // namespace norva::wire
