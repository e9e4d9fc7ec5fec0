/*
 * Reads and writes the data directory's small JSON files: identity.json holds the host's secret
 * seed as hex plus the peer ID derived from it, and config.json holds the unattended-password
 * hash. Parsing is strict, and an identity file counts only when its version, hex and peer ID all
 * agree. Text holding the seed is wiped after use: the raw file text, the parsed document, the
 * record's string and the serialization buffer. Every write goes through write_atomic, which
 * writes a uniquely named temporary file beside the target and renames it over the target. The
 * data directory itself comes from the portable setting, APPDATA, or on non-Windows
 * XDG_CONFIG_HOME or HOME.
 */
#include "platform/storage.hpp"

#include <atomic>
#include <iomanip>
#include <ostream>
#include <streambuf>

#include <fmt/format.h>
#include <sodium/utils.h>

#include "platform/portable_config.hpp"
#include "platform/storage_sys.hpp"
#include "platform/stored_json.hpp"
#include "proto/secret.hpp"
#include "proto/utf.hpp"

namespace norva {
namespace {

using stored_json::FieldDef;
using stored_json::Parsed;

// Two hex digits per seed byte; identity_from_file also requires the decoded length to equal the
// seed's size, so the two must agree.
constexpr size_t SEED_HEX_LEN = 64;

// Gives each write_atomic call in this process a distinct temporary name; relaxed order is enough
// because only the fetched value's uniqueness matters.
std::atomic<uint64_t> g_atomic_write_counter{0};

std::string invalid_json(const std::filesystem::path& path, std::string_view reason) {
    return fmt::format("invalid JSON in {}: {}", sys::path_to_utf8(path), reason);
}

Err<PlatformError> io_error(IoError e) { return Err{io_error_to_platform_error(std::move(e))}; }

// Creates `dir` and its missing ancestors: on NotFound it builds the parent first, then retries
// once. For example, a/b/c with only a existing: c fails, a/b is made, and c is retried. Any other
// failure still counts as success when `dir` is a directory by then, such as one that already
// existed or was made concurrently.
Result<void, IoError> create_dir_all(const std::filesystem::path& dir) {
    if (dir.empty()) return Ok{};
    auto made = sys::create_dir(dir);
    if (made) return Ok{};
    if (made.error().kind == IoErrorKind::NotFound) {
        std::filesystem::path parent = dir.parent_path();
        if (parent.empty() || parent == dir) {
            return Err{IoError::custom(IoErrorKind::Uncategorized, "failed to create whole tree")};
        }
        NORVA_TRY(create_dir_all(parent));
        made = sys::create_dir(dir);
        if (made) return Ok{};
    }
    // A file standing where the directory should be falls through to the creation error.
    if (sys::is_directory(dir)) return Ok{};
    return Err{std::move(made).error()};
}

// The final component as UTF-8, when it has one that converts losslessly.
std::optional<std::string> file_name_utf8(const std::filesystem::path& path) {
    std::filesystem::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    std::string text = sys::path_to_utf8(name);
    // A name that does not survive the conversion back unchanged gives nothing, so write_atomic
    // falls back to "norva.tmp" for its temporary name.
    if (!is_valid_utf8(text) || sys::path_from_utf8(text) != name) return std::nullopt;
    return text;
}

// An output buffer of fixed size that refuses to grow, so that text written
// into it (a secret) is never copied elsewhere by a reallocation.
class FixedStreamBuf : public std::streambuf {
public:
    FixedStreamBuf(char* data, size_t size) { setp(data, data + size); }
    size_t used() const { return static_cast<size_t>(pptr() - pbase()); }

protected:
    // When the buffer is full, returning eof makes the stream fail, which store_identity reports
    // as an error instead of writing a truncated file.
    int_type overflow(int_type) override { return traits_type::eof(); }
};

// ---- identity.json ----

constexpr FieldDef IDENTITY_FIELDS[] = {{"version", true}, {"peer_id", true}, {"secret_key_hex", true}};

// The lambda lets wipe_strings run on the document on every path, including fields rejected early
// by NORVA_TRY, before the result is returned.
Parsed<IdentityFile> parse_identity_file(std::string_view text) {
    auto doc = NORVA_TRY(stored_json::parse_strict(text));
    auto parse = [&]() -> Parsed<IdentityFile> {
        auto fields = NORVA_TRY(stored_json::record_fields(doc, "IdentityFile", IDENTITY_FIELDS));
        IdentityFile file;
        // fields[i] follow the order of IDENTITY_FIELDS.
        file.version = NORVA_TRY(stored_json::get_u32(fields[0], "version"));
        file.peer_id = NORVA_TRY(stored_json::get_u32(fields[1], "peer_id"));
        if (!fields[2]->is_string()) return Err{std::string("invalid type for field `secret_key_hex`, expected a string")};
        // Copied straight into the record, which wipes it when dropped.
        file.secret_key_hex = fields[2]->get_ref<const std::string&>();
        return file;
    };
    auto out = parse();
    stored_json::wipe_strings(doc);
    return out;
}

// The identity the file describes, when it is a valid and consistent one.
std::optional<Identity> identity_from_file(const IdentityFile& file) {
    // The length check means only exactly 64 characters reach sodium_hex2bin. No ignore set is
    // passed, so separators are not accepted.
    if (file.version != IDENTITY_FILE_VERSION || file.secret_key_hex.size() != SEED_HEX_LEN) return std::nullopt;
    IdentitySeed seed;
    size_t seed_len = 0;
    const char* end = nullptr;
    const int rc = sodium_hex2bin(seed.data(), seed.size(), file.secret_key_hex.data(), file.secret_key_hex.size(),
                                  nullptr, &seed_len, &end);
    // The end pointer must reach the text's end and the whole seed must be filled, so text whose
    // decoding stopped early is rejected.
    if (rc != 0 || seed_len != seed.size() || end != file.secret_key_hex.data() + file.secret_key_hex.size()) {
        return std::nullopt;  // `seed` wipes itself
    }
    Identity identity = identity_from_secret(std::move(seed));
    // A stored peer_id that differs from the one derived from the key rejects the file, which is
    // then replaced.
    if (peer_id_from_pubkey(identity.public_key()).value != file.peer_id) return std::nullopt;
    return identity;
}

// Any failure, whether bad UTF-8, bad JSON or an inconsistent record, gives nothing, and
// load_or_create_identity then replaces the file.
std::optional<Identity> identity_from_text(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    auto file = parse_identity_file(text);
    if (!file) return std::nullopt;
    return identity_from_file(*file);
}

// Writes the identity file without leaving the seed's hex text anywhere but
// in buffers that are wiped afterwards.
Result<void, PlatformError> store_identity(const std::filesystem::path& path, const Identity& identity) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    write_json_field_version(record, IDENTITY_FILE_VERSION);
    write_json_field_peer_id(record, peer_id_from_pubkey(identity.public_key()).value);
    // The 64-character placeholder is overwritten in place, so the hex digits exist only inside
    // the string the record owns.
    record["secret_key_hex"] = std::string(SEED_HEX_LEN, '0');
    std::string& hex = record["secret_key_hex"].get_ref<std::string&>();
    const auto seed = identity.secret_seed();
    // The size is 64 digits plus the terminating NUL that sodium_bin2hex writes, which is 65
    // bytes.
    sodium_bin2hex(hex.data(), hex.size() + 1, seed.data(), seed.size());

    // The identity record is well under 4096 bytes; anything larger fails in
    // FixedStreamBuf::overflow rather than reallocating.
    SecretVec out(4096);
    FixedStreamBuf buf(reinterpret_cast<char*>(out.data()), out.size());
    std::ostream os(&buf);
    bool serialized = false;
    try {
        // nlohmann's stream output treats the width as the indentation, which gives the two-space
        // layout of the file format.
        os << std::setw(2) << record;
        serialized = static_cast<bool>(os);
    } catch (const std::exception&) {
        serialized = false;
    }
    // Runs before either return, so the record's hex is wiped whether or not serialization
    // succeeded.
    stored_json::wipe_string(hex);
    if (!serialized) return Err{PlatformError::storage("JSON serialization failed: identity record too large")};
    return write_atomic(path, std::span<const uint8_t>(out.data(), buf.used()));
}

// ---- config.json ----

constexpr FieldDef CONFIG_FIELDS[] = {{"unattended_password_hash", false}};

Parsed<StoredConfig> parse_stored_config(std::string_view text) {
    auto doc = NORVA_TRY(stored_json::parse_strict(text));
    auto fields = NORVA_TRY(stored_json::record_fields(doc, "StoredConfig", CONFIG_FIELDS));
    StoredConfig config;
    config.unattended_password_hash = NORVA_TRY(stored_json::get_opt_string(fields[0], "unattended_password_hash"));
    return config;
}

}  // namespace

// Copying is deleted, so each record's hex text has one owner; the destructor wipes it.
IdentityFile::~IdentityFile() { stored_json::wipe_string(secret_key_hex); }

Result<LoadedIdentity, PlatformError> load_or_create_identity(const std::optional<std::filesystem::path>& data_dir) {
    auto fresh = []() -> Result<Identity, PlatformError> {
        auto made = generate_identity();
        if (!made) return Err{PlatformError::protocol(std::move(made).error())};
        return std::move(made).value();
    };
    // Without a data directory nothing is read or written, and persisted is false.
    if (!data_dir) return LoadedIdentity{NORVA_TRY(fresh()), false};

    const std::filesystem::path path = *data_dir / IDENTITY_FILE_NAME;
    auto text = sys::read_file(path, MAX_STORED_FILE_SIZE);
    if (text) {
        std::optional<Identity> stored = identity_from_text(*text);
        // The raw text is wiped whether or not it held a valid identity; invalid content falls
        // through to the replacement below.
        stored_json::wipe_string(*text);
        if (stored) return LoadedIdentity{std::move(*stored), true};
    } else if (const IoError& e = text.error(); e.kind != IoErrorKind::NotFound &&
                                                  e.kind != IoErrorKind::NotADirectory &&
                                                  e.message != sys::file_too_large(MAX_STORED_FILE_SIZE).message) {
        // A file we cannot read (no access, locked) is left alone: replacing
        // it would change the host's peer ID for good. This run goes on with
        // a new identity. A file over the size limit is damaged, and replaced.
        return LoadedIdentity{NORVA_TRY(fresh()), false};
    }

    Identity identity = NORVA_TRY(fresh());
    // A failed store is not an error: the run keeps the new identity with persisted false.
    const bool persisted = store_identity(path, identity).has_value();
    return LoadedIdentity{std::move(identity), persisted};
}

Result<StoredConfig, PlatformError> load_stored_config(const std::filesystem::path& path) {
    // A missing file means the default config, but a failure to check whether it exists is an Io
    // error.
    auto exists = sys::path_exists(path);
    if (!exists) return io_error(std::move(exists).error());
    if (!*exists) return StoredConfig{};
    auto text = sys::read_file(path, MAX_STORED_FILE_SIZE);
    if (!text) return io_error(std::move(text).error());
    if (!is_valid_utf8(*text)) {
        return io_error(IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    }
    auto config = parse_stored_config(*text);
    if (!config) return Err{PlatformError::storage(invalid_json(path, config.error()))};
    return std::move(config).value();
}

Result<std::optional<std::string>, PlatformError> read_unattended_hash(const Storage& storage) {
    if (!storage.data_dir()) return std::optional<std::string>();
    StoredConfig config;
    {
        std::lock_guard lock(storage.file_lock());
        // The lock covers only the file read; the blank check runs after it is released.
        config = NORVA_TRY(load_stored_config(*storage.data_dir() / CONFIG_FILE_NAME));
    }
    return non_blank_string(std::move(config.unattended_password_hash));
}

Result<std::string, PlatformError> format_stored_config(const StoredConfig& config) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    write_json_field_opt_string(record, "unattended_password_hash", config.unattended_password_hash);
    return to_pretty_json(record);
}

// For example, ("config.json", 1234, 0) gives ".config.json.1234.0.tmp".
std::string atomic_temp_name(std::string_view name, uint32_t pid, uint64_t n) {
    return fmt::format(".{}.{}.{}.tmp", name, pid, n);
}

Result<void, PlatformError> write_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    std::filesystem::path dir = path.parent_path();
    // A bare file name has no parent, so the current directory is used.
    if (dir.empty()) dir = ".";
    if (auto made = create_dir_all(dir); !made) return io_error(std::move(made).error());

    const std::string name = file_name_utf8(path).value_or("norva.tmp");
    // The pid keeps names apart between processes and the counter keeps them apart within one, so
    // concurrent writers never share a temporary file.
    const uint64_t n = g_atomic_write_counter.fetch_add(1, std::memory_order_relaxed);
    const std::filesystem::path temp = dir / sys::path_from_utf8(atomic_temp_name(name, sys::current_process_id(), n));

    if (auto written = sys::write_new_file_durable(temp, bytes); !written) {
        // A temporary file that was already there is not ours to delete.
        if (written.error().kind != IoErrorKind::AlreadyExists) sys::remove_file_quietly(temp);
        return io_error(std::move(written).error());
    }
    // The temporary file is removed when the rename fails, so the target keeps its old content.
    if (auto renamed = sys::rename_replace(temp, path); !renamed) {
        sys::remove_file_quietly(temp);
        return io_error(std::move(renamed).error());
    }
    return Ok{};
}

std::optional<std::string> non_blank_string(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    for (char16_t c : utf8_to_utf16(*text)) {
        if (!is_unicode_white_space(c)) return text;
    }
    return std::nullopt;
}

void write_json_field_version(nlohmann::ordered_json& record, uint32_t version) { record["version"] = version; }

void write_json_field_peer_id(nlohmann::ordered_json& record, uint32_t peer_id) { record["peer_id"] = peer_id; }

void write_json_field_opt_string(nlohmann::ordered_json& record, std::string_view key,
                                 const std::optional<std::string>& value) {
    // Absence is written as null, so the key is always present, as config.json's format shows.
    auto& slot = record[std::string(key)];
    if (value) {
        slot = *value;
    } else {
        slot = nullptr;
    }
}

Result<std::string, PlatformError> to_pretty_json(const nlohmann::ordered_json& record) {
    try {
        // Indent 2, ensure_ascii off so non-ASCII text is written as it is, and the strict handler
        // throws on invalid UTF-8, which becomes the Storage error below.
        return record.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return Err{PlatformError::storage("JSON serialization failed: " + stored_json::library_message(e))};
    }
}

Result<std::filesystem::path, IoError> executable_path() { return sys::executable_path(); }
std::optional<std::filesystem::path> executable_dir() { return sys::executable_dir(); }

std::optional<std::string> env_var(const char* name) { return sys::env_var(name); }

std::optional<std::filesystem::path> appdata_data_dir() {
    const auto appdata = sys::env_var("APPDATA");
    // An empty APPDATA is treated like an unset one.
    if (!appdata || appdata->empty()) return std::nullopt;
    return sys::path_from_utf8(*appdata) / "norva";
}

std::optional<std::filesystem::path> gui_data_dir(const std::optional<std::filesystem::path>& exe_dir,
                                                  const PortableConfig& portable) {
    // operator/ with an absolute right side yields that side, so an absolute data_dir is kept as
    // it is. Without exe_dir the portable setting is not used.
    if (exe_dir && portable.data_dir) return *exe_dir / *portable.data_dir;
    if (auto dir = appdata_data_dir()) return dir;
#ifndef _WIN32
    // The same variable wins on Linux too; the XDG location stands in only
    // where APPDATA is not set at all.
    if (!sys::env_var("APPDATA")) {
        const auto xdg = sys::env_var("XDG_CONFIG_HOME");
        // Only an absolute XDG_CONFIG_HOME is used. HOME is not checked the same way.
        if (xdg && !xdg->empty() && xdg->front() == '/') return std::filesystem::path(*xdg) / "norva";
        const auto home = sys::env_var("HOME");
        if (home && !home->empty()) return std::filesystem::path(*home) / ".config" / "norva";
    }
#endif
    return std::nullopt;
}

}  // namespace norva
