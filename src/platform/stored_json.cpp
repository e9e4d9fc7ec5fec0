#include "platform/stored_json.hpp"

#include <limits>
#include <set>

#include <fmt/format.h>
#include <sodium/utils.h>

namespace norva::stored_json {
namespace {

// Builds the document like the library's own DOM parser, and refuses a key
// that an object already has.
class StrictDomBuilder {
public:
    StrictDomBuilder(Json& root, size_t max_depth) : root_(root), max_depth_(max_depth) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(Json::number_integer_t v) { return put(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
    bool number_float(Json::number_float_t v, const std::string&) { return put(v); }
    bool string(std::string& v) {
        put(v);
        // The lexer's buffer may hold a secret; it is refilled for the next token anyway.
        wipe_string(v);
        return true;
    }
    bool binary(Json::binary_t& v) { return put(std::move(v)); }

    bool start_object(size_t) {
        if (!enter()) return false;
        containers_.push_back(place(Json::value_t::object));
        keys_.emplace_back();
        return true;
    }
    bool key(std::string& k) {
        if (!keys_.back().insert(k).second) {
            error_ = fmt::format("duplicate field `{}`", k);
            return false;
        }
        member_ = &(*containers_.back())[k];
        return true;
    }
    bool end_object() {
        containers_.pop_back();
        keys_.pop_back();
        return true;
    }
    bool start_array(size_t) {
        if (!enter()) return false;
        containers_.push_back(place(Json::value_t::array));
        return true;
    }
    bool end_array() {
        containers_.pop_back();
        return true;
    }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = library_message(ex);
        return false;
    }

    const std::string& error() const { return error_; }

private:
    // Refuses an object or array nested deeper than max_depth_.
    bool enter() {
        if (containers_.size() < max_depth_) return true;
        error_ = fmt::format("recursion limit exceeded: JSON nested deeper than {} levels", max_depth_);
        return false;
    }
    template <class V>
    bool put(V&& v) {
        place(std::forward<V>(v));
        return true;
    }
    template <class V>
    Json* place(V&& v) {
        if (containers_.empty()) {
            root_ = Json(std::forward<V>(v));
            return &root_;
        }
        Json* parent = containers_.back();
        if (parent->is_array()) {
            parent->emplace_back(std::forward<V>(v));
            return &parent->back();
        }
        *member_ = Json(std::forward<V>(v));
        return member_;
    }

    Json& root_;
    size_t max_depth_;
    std::vector<Json*> containers_;
    std::vector<std::set<std::string>> keys_;
    Json* member_ = nullptr;
    std::string error_;
};

}  // namespace

std::string_view type_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::number_integer: return "integer";
        case Json::value_t::number_unsigned: return "integer";
        case Json::value_t::number_float: return "floating point";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

Parsed<Json> parse_strict(std::string_view text, size_t max_depth) {
    // The library skips a UTF-8 byte-order mark silently; these files must not have one.
    if (text.starts_with("\xEF\xBB\xBF")) return Err{std::string("byte-order mark before the JSON value")};
    Json root;
    StrictDomBuilder builder(root, max_depth);
    bool ok = false;
    try {
        ok = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, /*strict=*/true,
                             /*ignore_comments=*/false);
    } catch (const std::exception& e) {
        wipe_strings(root);
        return Err{library_message(e)};
    }
    if (!ok) {
        wipe_strings(root);
        return Err{builder.error().empty() ? std::string("invalid JSON") : builder.error()};
    }
    return root;
}

Parsed<std::vector<const Json*>> record_fields(const Json& value, std::string_view record,
                                               std::span<const FieldDef> fields) {
    std::vector<const Json*> out(fields.size(), nullptr);
    if (value.is_object()) {
        for (size_t i = 0; i < fields.size(); ++i) {
            auto it = value.find(std::string(fields[i].name));
            if (it != value.end()) out[i] = &*it;
        }
    } else if (value.is_array()) {
        size_t required = 0;
        for (const auto& f : fields) required += f.required ? 1 : 0;
        if (value.size() < required || value.size() > fields.size()) {
            return Err{fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record,
                                   required == fields.size() ? fmt::format("{}", required)
                                                             : fmt::format("{} to {}", required, fields.size()))};
        }
        for (size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    } else {
        return Err{fmt::format("invalid type: {}, expected struct {}", type_name(value), record)};
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !out[i]) return Err{fmt::format("missing field `{}`", fields[i].name)};
    }
    return out;
}

Parsed<uint32_t> get_u32(const Json* value, std::string_view field) {
    if (!value || !value->is_number_unsigned()) {
        return Err{fmt::format("invalid type for field `{}`: {}, expected u32", field,
                               value ? type_name(*value) : "nothing")};
    }
    auto v = value->get<Json::number_unsigned_t>();
    if (v > std::numeric_limits<uint32_t>::max()) {
        return Err{fmt::format("invalid value for field `{}`: integer `{}`, expected u32", field, v)};
    }
    return static_cast<uint32_t>(v);
}

Parsed<std::string> get_string(const Json* value, std::string_view field) {
    if (!value || !value->is_string()) {
        return Err{fmt::format("invalid type for field `{}`: {}, expected a string", field,
                               value ? type_name(*value) : "nothing")};
    }
    return value->get_ref<const std::string&>();
}

Parsed<std::optional<std::string>> get_opt_string(const Json* value, std::string_view field) {
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) {
        return Err{fmt::format("invalid type for field `{}`: {}, expected a string or null", field,
                               type_name(*value))};
    }
    return std::optional<std::string>(value->get_ref<const std::string&>());
}

std::string library_message(const std::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        auto end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

void wipe_string(std::string& text) noexcept {
    text.resize(text.capacity());
    sodium_memzero(text.data(), text.size());
    text.clear();
}

void wipe_strings(Json& value) noexcept {
    // Depth-first with a stack of our own: a document's depth never decides
    // how deep the call stack goes.
    std::vector<Json*> pending{&value};
    while (!pending.empty()) {
        Json* v = pending.back();
        pending.pop_back();
        if (v->is_string()) {
            wipe_string(v->get_ref<std::string&>());
        } else if (v->is_structured()) {
            for (auto& child : *v) pending.push_back(&child);
        }
    }
}

}  // namespace norva::stored_json
