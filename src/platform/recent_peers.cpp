/*
 * Keeps the list of recently met peers, most recent first, either in memory or in a JSON file in
 * the data directory. load_recent_peers and remember_peer take storage.file_lock_ and then, for
 * the in-memory list, memory_peers_lock_, in that same order in both. With a data directory,
 * remember_peer reads the file, updates the list with update_recent_list, and writes it back
 * atomically only when something changed. The strict parser below rejects a file with any
 * malformed record rather than skipping that record.
 */
#include "platform/recent_peers.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "platform/storage.hpp"
#include "platform/storage_sys.hpp"
#include "platform/stored_json.hpp"
#include "proto/utf.hpp"

namespace norva {
namespace {

using stored_json::FieldDef;
using stored_json::Json;
using stored_json::Parsed;

// fields[i] in the parsers below is the value for the i-th name here, so the order of these tables
// and those indexes must agree.
constexpr FieldDef FILE_FIELDS[] = {{"version", true}, {"peers", true}};
constexpr FieldDef PEER_FIELDS[] = {{"peer_id", true}, {"pubkey", true}, {"alias", false}};

// A pubkey is stored as a JSON array of exactly PublicKey's size of unsigned integers, each at
// most 255; a negative, fractional or larger entry fails with its index.
Parsed<PublicKey> get_pubkey(const Json* value) {
    if (!value->is_array()) return Err{std::string("invalid type for field `pubkey`, expected an array of 32 bytes")};
    if (value->size() != PublicKey{}.size()) {
        return Err{fmt::format("invalid length {} for field `pubkey`, expected an array of 32 bytes", value->size())};
    }
    PublicKey key{};
    for (size_t i = 0; i < key.size(); ++i) {
        const Json& b = (*value)[i];
        if (!b.is_number_unsigned() || b.get<Json::number_unsigned_t>() > 255) {
            return Err{fmt::format("invalid value in field `pubkey` at index {}, expected u8", i)};
        }
        key[i] = static_cast<uint8_t>(b.get<Json::number_unsigned_t>());
    }
    return key;
}

Parsed<RecentPeer> parse_peer(const Json& value) {
    auto fields = NORVA_TRY(stored_json::record_fields(value, "RecentPeer", PEER_FIELDS));
    RecentPeer peer;
    peer.peer_id = NORVA_TRY(stored_json::get_u32(fields[0], "peer_id"));
    peer.pubkey = NORVA_TRY(get_pubkey(fields[1]));
    peer.alias = NORVA_TRY(stored_json::get_opt_string(fields[2], "alias"));
    return peer;
}

Parsed<RecentPeersFile> parse_recent_peers_file(std::string_view text) {
    auto doc = NORVA_TRY(stored_json::parse_strict(text));
    auto fields = NORVA_TRY(stored_json::record_fields(doc, "RecentPeersFile", FILE_FIELDS));
    RecentPeersFile file;
    file.version = NORVA_TRY(stored_json::get_u32(fields[0], "version"));
    // The version is read but not compared here; any one peer that fails to parse fails the whole
    // file.
    if (!fields[1]->is_array()) return Err{std::string("invalid type for field `peers`, expected a sequence")};
    file.peers.reserve(fields[1]->size());
    for (const Json& p : *fields[1]) file.peers.push_back(NORVA_TRY(parse_peer(p)));
    return file;
}

}  // namespace

std::pair<RememberOutcome, bool> update_recent_list(std::vector<RecentPeer>& list, uint32_t peer_id,
                                                    const PublicKey& pubkey, const std::optional<std::string>& alias) {
    // Peers are matched by id alone; the key then decides between a known peer and a mismatch.
    auto it = std::find_if(list.begin(), list.end(), [&](const RecentPeer& p) { return p.peer_id == peer_id; });
    if (it == list.end()) {
        list.insert(list.begin(), RecentPeer{peer_id, pubkey, alias});
        return {RememberOutcome::new_peer(), true};
    }
    // A different key for a known id leaves the list untouched and reports both keys; changed is
    // false, so remember_peer writes nothing.
    if (it->pubkey != pubkey) return {RememberOutcome::key_mismatch(it->pubkey, pubkey), false};

    bool changed = false;
    // A missing alias keeps the stored one; remember_peer has already turned a blank alias into
    // none, so a blank one never erases it.
    if (alias && it->alias != alias) {
        it->alias = alias;
        changed = true;
    }
    if (it != list.begin()) {
        // Moves the found peer to the front and keeps the others' order: [A, B, C] with C found
        // becomes [C, A, B].
        std::rotate(list.begin(), it, it + 1);
        changed = true;
    }
    return {RememberOutcome::known(changed), changed};
}

Result<RecentPeersFile, PlatformError> read_recent_peers_file(const std::filesystem::path& path) {
    auto exists = sys::path_exists(path);
    if (!exists) return Err{io_error_to_platform_error(std::move(exists).error())};
    // A missing file is an empty list, not an error.
    if (!*exists) return RecentPeersFile{};
    auto text = sys::read_file(path, MAX_STORED_FILE_SIZE);
    if (!text) return Err{io_error_to_platform_error(std::move(text).error())};
    if (!is_valid_utf8(*text)) {
        return Err{io_error_to_platform_error(
            IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"))};
    }
    auto file = parse_recent_peers_file(*text);
    if (!file) {
        return Err{PlatformError::storage(
            fmt::format("invalid JSON in {}: {}", sys::path_to_utf8(path), file.error()))};
    }
    return std::move(file).value();
}

Result<std::string, PlatformError> format_recent_peers_file(const RecentPeersFile& file) {
    // ordered_json keeps keys in the order they are written, so version comes before peers in the
    // output.
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    write_json_field_version(record, file.version);
    nlohmann::ordered_json peers = nlohmann::ordered_json::array();
    for (const RecentPeer& p : file.peers) {
        nlohmann::ordered_json peer = nlohmann::ordered_json::object();
        write_json_field_peer_id(peer, p.peer_id);
        peer["pubkey"] = p.pubkey;
        write_json_field_opt_string(peer, "alias", p.alias);
        peers.push_back(std::move(peer));
    }
    record["peers"] = std::move(peers);
    return to_pretty_json(record);
}

Result<std::vector<RecentPeer>, PlatformError> load_recent_peers(const Storage& storage) {
    std::lock_guard file_lock(storage.file_lock_);
    if (!storage.data_dir_) {
        std::lock_guard memory_lock(storage.memory_peers_lock_);
        // Without a data directory the list lives only in memory, and a copy of it is returned.
        return clone_recent_peers(storage.memory_peers_);
    }
    auto file = NORVA_TRY(read_recent_peers_file(*storage.data_dir_ / RECENT_PEERS_FILE_NAME));
    return std::move(file.peers);
}

Result<RememberOutcome, PlatformError> remember_peer(const Storage& storage, PeerId peer_id, const PublicKey& pubkey,
                                                     std::optional<std::string> alias) {
    alias = non_blank_string(std::move(alias));
    std::lock_guard file_lock(storage.file_lock_);
    if (!storage.data_dir_) {
        std::lock_guard memory_lock(storage.memory_peers_lock_);
        return update_recent_list(storage.memory_peers_, peer_id.value, pubkey, alias).first;
    }
    const std::filesystem::path path = *storage.data_dir_ / RECENT_PEERS_FILE_NAME;
    RecentPeersFile file = NORVA_TRY(read_recent_peers_file(path));
    auto [outcome, changed] = update_recent_list(file.peers, peer_id.value, pubkey, alias);
    if (!changed) return outcome;
    // Each rewrite stamps the current version, whatever version the file held.
    file.version = RECENT_PEERS_FILE_VERSION;
    const std::string text = NORVA_TRY(format_recent_peers_file(file));
    NORVA_TRY(write_atomic(path, text));
    return outcome;
}

}  // namespace norva
