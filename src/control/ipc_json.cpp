/*
 * Writes IPC requests and responses as compact JSON and reads them back, driven at compile time by
 * each record's wire_fields list. to_json dispatches on the member type: scalars and keys
 * directly, optionals as null or their value, vectors as arrays, variants through
 * alternative_to_json, and anything else as an object of its fields in declared order. Reading
 * mirrors this in from_json. record_from_json asks stored_json::record_fields for each field's
 * JSON in list order, and variant_from_json resolves a bare name or a one-member object by the
 * alternatives' wire names. Failures come back as texts that dump and parse wrap in a Codec
 * IpcError.
 */
#include "control/ipc_json.hpp"

#include <array>
#include <limits>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/stored_json.hpp"
#include "proto/overloaded.hpp"

namespace norva {
namespace {

using OJson = nlohmann::ordered_json;
using Json = stored_json::Json;
template <class T>
using Parsed = stored_json::Parsed<T>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

// Counts a record's listed fields; zero marks a unit alternative, which is written as its bare
// name.
template <class T>
constexpr size_t field_count() {
    return std::tuple_size_v<decltype(T::wire_fields())>;
}

// ---- writing ----

template <class T>
OJson to_json(const T& v);

template <class T>
OJson record_to_json(const T& v) {
    OJson obj = OJson::object();
    // Assigning through obj[...] on an ordered_json keeps insertion order, so the keys come out in
    // wire_fields order.
    std::apply([&](const auto&... f) { ((obj[std::string(f.name)] = to_json(v.*(f.ptr))), ...); },
               T::wire_fields());
    return obj;
}

template <class A>
OJson alternative_to_json(const A& alt) {
    const std::string name(A::wire_name);
    // Three shapes: no fields gives the name alone, e.g. "Ok"; a newtype gives {name: payload},
    // e.g. {"Error": "text"}; any other alternative gives {name: {fields}}.
    if constexpr (field_count<A>() == 0) {
        return OJson(name);
    } else if constexpr (wire::Newtype<A>) {
        OJson obj = OJson::object();
        obj[name] = to_json(alt.*(std::get<0>(A::wire_fields()).ptr));
        return obj;
    } else {
        OJson obj = OJson::object();
        obj[name] = record_to_json(alt);
        return obj;
    }
}

template <class T>
OJson to_json(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        return OJson(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return OJson(v);
    } else if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
        // Both widths go through uint64_t, so the JSON number is unsigned whatever the member's
        // size.
        return OJson(static_cast<uint64_t>(v));
    } else if constexpr (std::is_same_v<T, PeerId>) {
        return OJson(static_cast<uint64_t>(v.value));
    } else if constexpr (std::is_same_v<T, Key32>) {
        // A 32-byte key is written as an array of 32 numbers, each 0 to 255, not as a string.
        OJson arr = OJson::array();
        for (uint8_t b : v) arr.push_back(static_cast<uint64_t>(b));
        return arr;
    } else if constexpr (std::is_same_v<T, TransferDirection>) {
        return OJson(v == TransferDirection::Outgoing ? "Outgoing" : "Incoming");
    } else if constexpr (std::is_same_v<T, TransferStatus>) {
        const std::string name(transfer_status_name(v.kind));
        // A status with a reason becomes {name: reason}, one without a reason becomes the bare
        // name. These are the same shapes the transfer_status alternatives read back.
        return v.has_reason() ? OJson::object({{name, v.error}}) : OJson(name);
    } else if constexpr (wire::WireEnum<T>) {
        return OJson(std::string(wire::enum_name(v)));
    } else if constexpr (IsOptional<T>::value) {
        // An empty optional writes null; the reader turns null back into an empty optional.
        return v ? to_json(*v) : OJson(nullptr);
    } else if constexpr (IsVector<T>::value) {
        OJson arr = OJson::array();
        for (const auto& e : v) arr.push_back(to_json(e));
        return arr;
    } else if constexpr (IsVariant<T>::value) {
        return std::visit([](const auto& alt) { return alternative_to_json(alt); }, v);
    } else {
        return record_to_json(v);
    }
}

template <class T>
Result<std::string, IpcError> dump(const T& value) {
    try {
        // dump throws on a string that is not valid UTF-8. The exception's message becomes a Codec
        // error instead of escaping.
        return to_json(value).dump();
    } catch (const std::exception& e) {
        return Err{IpcError::codec(stored_json::library_message(e))};
    }
}

// ---- reading ----

// A transfer status read as the enumeration it is written as.
namespace transfer_status {
struct InProgress {
    NORVA_WIRE_RECORD(InProgress)
};
struct Completed {
    NORVA_WIRE_RECORD(Completed)
};
// The three statuses with a reason are newtypes, so each reads as {name: text}; the unit ones read
// from a bare name.
struct Failed {
    std::string text;
    NORVA_WIRE_NEWTYPE(Failed, text)
};
struct Unconfirmed {
    std::string text;
    NORVA_WIRE_NEWTYPE(Unconfirmed, text)
};
struct CutOff {
    std::string text;
    NORVA_WIRE_NEWTYPE(CutOff, text)
};
}  // namespace transfer_status


// Accepts only a non-negative JSON integer no larger than U's maximum. For example, -1 gets the
// invalid value message, 2.5 or a string gets the invalid type message, and 300 read as u8 fails
// the range check.
template <class U>
Parsed<U> read_unsigned(const Json& v, std::string_view what) {
    if (!v.is_number_unsigned()) {
        if (v.is_number_integer()) return Err{fmt::format("invalid value: integer `{}`, expected {}", v.get<int64_t>(), what)};
        return Err{fmt::format("invalid type: {}, expected {}", stored_json::type_name(v), what)};
    }
    const auto n = v.get<uint64_t>();
    if (n > std::numeric_limits<U>::max()) return Err{fmt::format("invalid value: integer `{}`, expected {}", n, what)};
    return static_cast<U>(n);
}

template <class T>
Parsed<T> from_json(const Json& v);

template <class T>
Parsed<T> record_from_json(const Json& v) {
    constexpr size_t n = field_count<T>();
    // In object form a field is required unless its member is std::optional; the all_required
    // table is used for the array form.
    std::array<stored_json::FieldDef, n> defs{};
    std::array<stored_json::FieldDef, n> all_required{};
    size_t i = 0;
    std::apply(
        [&](const auto&... f) {
            ((defs[i] = {f.name, !IsOptional<std::remove_cvref_t<decltype(std::declval<T>().*(f.ptr))>>::value},
              all_required[i] = {f.name, true}, ++i),
             ...);
        },
        T::wire_fields());
    // In the array form every field has its place, an absent one included.
    const auto& table = v.is_array() ? all_required : defs;
    // Gives one pointer per table entry in the same order, null for an absent optional field, or
    // an error that is passed through unchanged.
    auto fields = stored_json::record_fields(v, T::wire_name, table);
    if (!fields) return Err{std::move(fields).error()};
    T out{};
    // Once one field fails the rest are skipped, so the error names only the first bad field, as
    // "field `total`: " followed by the inner message.
    std::string error;
    i = 0;
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& field) {
                using M = std::remove_cvref_t<decltype(out.*(field.ptr))>;
                // i advances for every field, even after an error, so it stays in step with the
                // fields array.
                const Json* j = (*fields)[i++];
                if (!error.empty() || !j) return;  // absent optional field: stays empty
                auto r = from_json<M>(*j);
                if (!r) {
                    error = fmt::format("field `{}`: {}", field.name, r.error());
                    return;
                }
                out.*(field.ptr) = std::move(*r);
            };
            (one(f), ...);
        },
        T::wire_fields());
    if (!error.empty()) return Err{std::move(error)};
    return out;
}

template <class A>
Parsed<A> alternative_from_json(const Json& payload) {
    if constexpr (field_count<A>() == 0) {
        // A unit alternative written as a one-member object must carry null, e.g. {"Ok": null};
        // any other payload is refused.
        if (!payload.is_null()) return Err{fmt::format("invalid type: {}, expected unit variant {}", stored_json::type_name(payload), A::wire_name)};
        return A{};
    } else if constexpr (wire::Newtype<A>) {
        constexpr auto f = std::get<0>(A::wire_fields());
        using M = std::remove_cvref_t<decltype(std::declval<A>().*(f.ptr))>;
        auto r = from_json<M>(payload);
        if (!r) return Err{std::move(r).error()};
        A out{};
        out.*(f.ptr) = std::move(*r);
        return out;
    } else {
        return record_from_json<A>(payload);
    }
}

template <class... Ts>
std::string variant_names() {
    std::string out;
    ((out += out.empty() ? "" : ", ", out += "`", out += Ts::wire_name, out += "`"), ...);
    return out;
}

template <class V, size_t I = 0>
Parsed<V> variant_by_name(std::string_view name, const Json* payload) {
    if constexpr (I == std::variant_size_v<V>) {
        // An empty error text marks a name that matched no alternative; variant_from_json replaces
        // it with the unknown-variant message.
        return Err{std::string()};
    } else {
        using A = std::variant_alternative_t<I, V>;
        if (name != A::wire_name) return variant_by_name<V, I + 1>(name, payload);
        // A bare name is accepted only for an alternative without fields; "Status" alone fails,
        // since Status needs its payload.
        if (!payload) {
            if constexpr (field_count<A>() != 0) {
                return Err{fmt::format("invalid type: unit variant, expected variant {} with a payload", A::wire_name)};
            } else {
                return V{A{}};
            }
        }
        auto r = alternative_from_json<A>(*payload);
        if (!r) return Err{std::move(r).error()};
        return V{std::move(*r)};
    }
}

template <class... Ts>
Parsed<std::variant<Ts...>> variant_from_json(const Json& v) {
    using V = std::variant<Ts...>;
    std::string name;
    const Json* payload = nullptr;
    if (v.is_string()) {
        name = v.get_ref<const std::string&>();
    } else if (v.is_object() && v.size() == 1) {
        name = v.begin().key();
        payload = &v.begin().value();
    } else if (v.is_object()) {
        return Err{fmt::format("invalid type: map with {} entries, expected an enum as one name or a map with one entry", v.size())};
    } else {
        return Err{fmt::format("invalid type: {}, expected an enum", stored_json::type_name(v))};
    }
    auto r = variant_by_name<V>(name, payload);
    if (!r && r.error().empty()) {
        return Err{fmt::format("unknown variant `{}`, expected one of {}", name, variant_names<Ts...>())};
    }
    return r;
}

// Unpacks a std::variant type into its alternatives so that from_json can call variant_from_json
// with them.
template <class T>
struct VariantReader;
template <class... Ts>
struct VariantReader<std::variant<Ts...>> {
    static Parsed<std::variant<Ts...>> read(const Json& v) { return variant_from_json<Ts...>(v); }
};

template <class T>
Parsed<T> from_json(const Json& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return Err{fmt::format("invalid type: {}, expected a string", stored_json::type_name(v))};
        return v.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return Err{fmt::format("invalid type: {}, expected a boolean", stored_json::type_name(v))};
        return v.get<bool>();
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return read_unsigned<uint32_t>(v, "u32");
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return read_unsigned<uint64_t>(v, "u64");
    } else if constexpr (std::is_same_v<T, PeerId>) {
        auto n = read_unsigned<uint32_t>(v, "u32");
        if (!n) return Err{std::move(n).error()};
        return PeerId{*n};
    } else if constexpr (std::is_same_v<T, Key32>) {
        if (!v.is_array()) return Err{fmt::format("invalid type: {}, expected an array of length 32", stored_json::type_name(v))};
        if (v.size() != 32) return Err{fmt::format("invalid length {}, expected an array of length 32", v.size())};
        Key32 out{};
        for (size_t i = 0; i < 32; ++i) {
            auto b = read_unsigned<uint8_t>(v[i], "u8");
            if (!b) return Err{std::move(b).error()};
            out[i] = *b;
        }
        return out;
    } else if constexpr (std::is_same_v<T, TransferDirection>) {
        // Accepts the bare name or the name with a null payload, the same shapes a unit variant
        // takes elsewhere.
        if (v == Json("Outgoing") || v == Json::object({{"Outgoing", nullptr}})) return TransferDirection::Outgoing;
        if (v == Json("Incoming") || v == Json::object({{"Incoming", nullptr}})) return TransferDirection::Incoming;
        return Err{std::string("invalid transfer direction, expected one of `Outgoing`, `Incoming`")};
    } else if constexpr (std::is_same_v<T, TransferStatus>) {
        // Read first as a variant of the five wire shapes, then mapped onto the matching
        // TransferStatus maker, with the reason text moved across.
        auto r = variant_from_json<transfer_status::InProgress, transfer_status::Completed, transfer_status::Failed,
                                   transfer_status::Unconfirmed, transfer_status::CutOff>(v);
        if (!r) return Err{std::move(r).error()};
        return std::visit(Overloaded{
                              [](transfer_status::InProgress&) { return TransferStatus::in_progress(); },
                              [](transfer_status::Completed&) { return TransferStatus::completed(); },
                              [](transfer_status::Failed& f) { return TransferStatus::failed(std::move(f.text)); },
                              [](transfer_status::Unconfirmed& u) {
                                  return TransferStatus::unconfirmed(std::move(u.text));
                              },
                              [](transfer_status::CutOff& c) { return TransferStatus::cut_off(std::move(c.text)); },
                          },
                          *r);
    } else if constexpr (wire::WireEnum<T>) {
        // The value returned is the name's position in enum_names cast to T; a name at index 2
        // becomes static_cast<T>(2).
        constexpr auto names = wire::enum_names<T>();
        const Json* payload = nullptr;
        std::string name;
        if (v.is_string()) {
            name = v.get_ref<const std::string&>();
        } else if (v.is_object() && v.size() == 1) {
            name = v.begin().key();
            payload = &v.begin().value();
        } else {
            return Err{fmt::format("invalid type: {}, expected an enum", stored_json::type_name(v))};
        }
        // A one-member object is accepted only when its payload is null, e.g. {"Reject": null}.
        if (payload && !payload->is_null()) return Err{fmt::format("invalid type: {}, expected unit variant {}", stored_json::type_name(*payload), name)};
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return static_cast<T>(i);
        }
        std::string expected;
        for (auto n : names) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", n);
        return Err{fmt::format("unknown variant `{}`, expected one of {}", name, expected)};
    } else if constexpr (IsOptional<T>::value) {
        if (v.is_null()) return T{};
        auto r = from_json<typename T::value_type>(v);
        if (!r) return Err{std::move(r).error()};
        return T{std::move(*r)};
    } else if constexpr (IsVector<T>::value) {
        if (!v.is_array()) return Err{fmt::format("invalid type: {}, expected a sequence", stored_json::type_name(v))};
        T out;
        // Reserves the array's length up front, so pushing the elements does not reallocate.
        out.reserve(v.size());
        for (const auto& e : v) {
            auto r = from_json<typename T::value_type>(e);
            if (!r) return Err{std::move(r).error()};
            out.push_back(std::move(*r));
        }
        return out;
    } else if constexpr (IsVariant<T>::value) {
        return VariantReader<T>::read(v);
    } else {
        return record_from_json<T>(v);
    }
}

template <class T>
Result<T, IpcError> parse(std::span<const uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The depth passed is one below IPC_MAX_JSON_DEPTH, so a value nested IPC_MAX_JSON_DEPTH deep
    // is refused.
    auto json = stored_json::parse_strict(text, IPC_MAX_JSON_DEPTH - 1);
    if (!json) return Err{IpcError::codec(std::move(json).error())};
    auto r = from_json<T>(*json);
    // Runs after from_json has copied out what it needs and before either outcome is returned.
    stored_json::wipe_strings(*json);
    if (!r) return Err{IpcError::codec(std::move(r).error())};
    return std::move(*r);
}

}  // namespace

Result<std::string, IpcError> ipc_to_json(const IpcRequest& request) { return dump(request); }
Result<std::string, IpcError> ipc_to_json(const IpcResponse& response) { return dump(response); }
// Measures a row by writing it out; a write failure gives none instead of an error.
std::optional<size_t> ipc_json_size(const IpcTransferEntry& row) {
    auto text = dump(row);
    if (!text) return std::nullopt;
    return text->size();
}

// Only IpcRequest and IpcResponse are specialised, and both go through the same strict parse.
template <>
Result<IpcRequest, IpcError> ipc_from_json<IpcRequest>(std::span<const uint8_t> bytes) {
    return parse<IpcRequest>(bytes);
}
template <>
Result<IpcResponse, IpcError> ipc_from_json<IpcResponse>(std::span<const uint8_t> bytes) {
    return parse<IpcResponse>(bytes);
}

}  // namespace norva
