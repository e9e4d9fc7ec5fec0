// Reading and writing the JSON data files of the data directory.
//
// Reading is strict where the JSON library is lenient: a byte-order mark, a
// key given twice in one object and anything after the value are errors, and
// number fields must be unsigned integers that fit. Records may be objects
// (keys in any order, unknown keys skipped) or arrays of their field values in
// declared order.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace norva::stored_json {

using Json = nlohmann::json;

// Errors are plain texts; callers put them after "invalid JSON in {path}: ".
template <class T>
using Parsed = Result<T, std::string>;

// Objects and arrays may nest this deep at most; the data files need three
// levels.
inline constexpr size_t MAX_DEPTH = 128;

// Parses one JSON value, with white space (space, tab, line feed, carriage
// return) around it and nothing else, nested at most `max_depth` deep.
Parsed<Json> parse_strict(std::string_view text, size_t max_depth = MAX_DEPTH);

struct FieldDef {
    std::string_view name;
    bool required;
};

// The fields of a record in declared order, each pointing into `value`, or
// null when it was not given. Optional fields come last; in the array form
// they may be left off.
Parsed<std::vector<const Json*>> record_fields(const Json& value, std::string_view record,
                                               std::span<const FieldDef> fields);

// The kind of a value as error texts name it: "map", "sequence", "integer"...
std::string_view type_name(const Json& value);

Parsed<uint32_t> get_u32(const Json* value, std::string_view field);
Parsed<std::string> get_string(const Json* value, std::string_view field);
// null or missing: nothing.
Parsed<std::optional<std::string>> get_opt_string(const Json* value, std::string_view field);

// The JSON library's exception text without its "[json.exception...] " tag.
std::string library_message(const std::exception& e);

// Overwrites every string held in `value` (keys excluded) with zeros.
void wipe_strings(Json& value) noexcept;
// Overwrites the string's whole buffer with zeros and empties it.
void wipe_string(std::string& text) noexcept;

}  // namespace norva::stored_json
