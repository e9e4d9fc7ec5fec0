// The data directory and its small JSON files: the stored identity, the
// stored configuration (the unattended password's hash) and, through
// recent_peers.hpp, the recent peers. Every data file is written with
// write_atomic.
//
// Files (all pretty-printed with two-space indentation, keys in declared
// order, no newline after the closing brace):
//   identity.json  { "version": 1, "peer_id": N, "secret_key_hex": "<64 hex>" }
//   config.json    { "unattended_password_hash": "<PHC string>" | null }
//   recent_peers.json, see recent_peers.hpp
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/recent_peers.hpp"
#include "proto/identity.hpp"
#include "runtime/result.hpp"

namespace norva {

struct PortableConfig;

inline constexpr std::string_view IDENTITY_FILE_NAME = "identity.json";
inline constexpr std::string_view CONFIG_FILE_NAME = "config.json";
inline constexpr std::string_view RECENT_PEERS_FILE_NAME = "recent_peers.json";
// The data files and the portable settings file are a few hundred bytes; one
// over this size is damaged and is not read.
inline constexpr uint64_t MAX_STORED_FILE_SIZE = 1048576;
inline constexpr uint32_t IDENTITY_FILE_VERSION = 1;

// The per-process handle to the data directory. Make one at start-up
// (std::make_shared<Storage>(dir)) and share it; making it touches no file.
// Without a data directory nothing is stored on disk and recent peers live
// in memory only.
class Storage {
public:
    explicit Storage(std::optional<std::filesystem::path> data_dir) : data_dir_(std::move(data_dir)) {}
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    const std::optional<std::filesystem::path>& data_dir() const noexcept { return data_dir_; }

    // Held by whoever reads, or reads and rewrites, config.json or
    // recent_peers.json, for the whole operation. Taken before the in-memory
    // peer list's lock.
    std::mutex& file_lock() const noexcept { return file_lock_; }

private:
    friend Result<std::vector<RecentPeer>, PlatformError> load_recent_peers(const Storage& storage);
    friend Result<RememberOutcome, PlatformError> remember_peer(const Storage& storage, PeerId peer_id,
                                                                const PublicKey& pubkey,
                                                                std::optional<std::string> alias);

    const std::optional<std::filesystem::path> data_dir_;
    mutable std::mutex file_lock_;
    mutable std::mutex memory_peers_lock_;
    mutable std::vector<RecentPeer> memory_peers_;
};

// The content of identity.json. The hex text is wiped when the record is dropped.
struct IdentityFile {
    uint32_t version = IDENTITY_FILE_VERSION;
    uint32_t peer_id = 0;
    std::string secret_key_hex;

    IdentityFile() = default;
    IdentityFile(IdentityFile&&) noexcept = default;
    IdentityFile& operator=(IdentityFile&&) noexcept = default;
    IdentityFile(const IdentityFile&) = delete;
    IdentityFile& operator=(const IdentityFile&) = delete;
    ~IdentityFile();
};

// The content of config.json.
struct StoredConfig {
    std::optional<std::string> unattended_password_hash;

    bool operator==(const StoredConfig&) const = default;
};

struct LoadedIdentity {
    Identity identity;
    // True when identity.json holds this identity: it was read from there or
    // has just been written. False without a data directory or when writing
    // the new identity failed (the next start then makes another one).
    bool persisted = false;
};

// The host's identity from `data_dir`/identity.json when that file is valid;
// otherwise (missing file, not JSON, wrong version, bad hex, peer_id not the
// key's) a new identity, which it tries to store there. Without a data
// directory always a new identity, nothing written. When identity.json
// exists but cannot be read (no access, locked, a directory in its place...)
// it is left alone, so that the host's peer ID comes back once it can be
// read, and a new identity serves this run without being stored.
// Errors: only Protocol(Crypto) when the system random source fails (show
// OS_CSPRNG_UNAVAILABLE).
Result<LoadedIdentity, PlatformError> load_or_create_identity(const std::optional<std::filesystem::path>& data_dir);

// config.json at `path`. Missing: no hash. Unreadable: Io. Malformed:
// Storage "invalid JSON in {path}: {reason}". Takes no lock; the caller holds
// Storage::file_lock().
Result<StoredConfig, PlatformError> load_stored_config(const std::filesystem::path& path);

// The stored unattended-password hash, untrimmed; nothing without a data
// directory, without config.json, or when the value is blank. Takes the file lock.
Result<std::optional<std::string>, PlatformError> read_unattended_hash(const Storage& storage);

// The pretty JSON text of config.json.
Result<std::string, PlatformError> format_stored_config(const StoredConfig& config);

// Replaces `path` as a whole: creates the missing parent folders, writes the
// bytes to ".{name}.{pid}.{n}.tmp" beside it, flushes that to the disk and
// renames it over `path`. Readers see the old or the new file, never a part.
// On failure (Io) the target is as it was and the temporary file is gone.
Result<void, PlatformError> write_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes);
inline Result<void, PlatformError> write_atomic(const std::filesystem::path& path, std::string_view text) {
    return write_atomic(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The name write_atomic's n-th call (counting from 0 in this process) uses
// for `name` in process `pid`: ".{name}.{pid}.{n}.tmp".
std::string atomic_temp_name(std::string_view name, uint32_t pid, uint64_t n);

// The text unchanged, or nothing when it is empty or only white space
// (Unicode White_Space).
std::optional<std::string> non_blank_string(std::optional<std::string> text);

// Field writers for the data files: add one field to a record, in call order.
void write_json_field_version(nlohmann::ordered_json& record, uint32_t version);
void write_json_field_peer_id(nlohmann::ordered_json& record, uint32_t peer_id);
void write_json_field_opt_string(nlohmann::ordered_json& record, std::string_view key,
                                 const std::optional<std::string>& value);
// The pretty form of a record (two-space indentation, no final newline).
// Text that is not valid UTF-8 gives Storage "JSON serialization failed: ...".
Result<std::string, PlatformError> to_pretty_json(const nlohmann::ordered_json& record);

// The running executable's full path, or the system's error.
Result<std::filesystem::path, IoError> executable_path();
// The running executable's folder, or nothing when it cannot be found.
std::optional<std::filesystem::path> executable_dir();

// An environment variable as UTF-8 text, or nothing when it is not set.
std::optional<std::string> env_var(const char* name);

// APPDATA joined with "norva" when APPDATA is set and not empty; otherwise nothing.
std::optional<std::filesystem::path> appdata_data_dir();

// The data directory of the window mode: the portable settings file's
// `data_dir` taken relative to `exe_dir` (an absolute one as it is), else
// APPDATA joined with "norva" when APPDATA is set and not empty. On Linux,
// only when APPDATA is not set at all: XDG_CONFIG_HOME/norva, else
// HOME/.config/norva. Otherwise nothing (nothing is stored).
std::optional<std::filesystem::path> gui_data_dir(const std::optional<std::filesystem::path>& exe_dir,
                                                  const PortableConfig& portable);

}  // namespace norva
