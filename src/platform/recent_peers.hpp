// Recent peers and trust on first use: every host the viewer connected to,
// newest first, with the public key pinned at first contact and an optional
// alias. Kept in recent_peers.json in the data directory, or in memory when
// there is none, and changed only through remember_peer.
//
//   { "version": 1, "peers": [ { "peer_id": N, "pubkey": [32 numbers], "alias": "..." | null }, ... ] }
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "proto/identity.hpp"
#include "proto/peer_id.hpp"
#include "runtime/result.hpp"

namespace norva {

class Storage;

inline constexpr uint32_t RECENT_PEERS_FILE_VERSION = 1;

struct RecentPeer {
    uint32_t peer_id = 0;
    PublicKey pubkey{};
    std::optional<std::string> alias;

    bool operator==(const RecentPeer&) const = default;
};

// The content of recent_peers.json. Any version is read; a rewrite stores 1.
struct RecentPeersFile {
    uint32_t version = RECENT_PEERS_FILE_VERSION;
    std::vector<RecentPeer> peers;

    bool operator==(const RecentPeersFile&) const = default;
};

struct RememberOutcome {
    enum class Kind : uint8_t {
        // The peer ID was not known; it was added at the front.
        New,
        // Known with the same key; `changed` when it moved to the front or its alias was replaced.
        Known,
        // Known with another key (`stored`); `presented` was refused and nothing changed.
        KeyMismatch,
    };
    Kind kind = Kind::New;
    bool changed = false;
    PublicKey stored{};
    PublicKey presented{};

    static RememberOutcome new_peer() { return {Kind::New, true, {}, {}}; }
    static RememberOutcome known(bool changed) { return {Kind::Known, changed, {}, {}}; }
    static RememberOutcome key_mismatch(const PublicKey& stored, const PublicKey& presented) {
        return {Kind::KeyMismatch, false, stored, presented};
    }
    bool operator==(const RememberOutcome&) const = default;
};

// The remembered peers, newest first (the in-memory list without a data
// directory). A missing file is an empty list; an unreadable one is Io, a
// malformed one Storage "invalid JSON in {path}: {reason}". Takes the file lock.
Result<std::vector<RecentPeer>, PlatformError> load_recent_peers(const Storage& storage);

// recent_peers.json at `path`; missing: version 1 and no peers. Takes no lock.
Result<RecentPeersFile, PlatformError> read_recent_peers_file(const std::filesystem::path& path);

// Records a successful contact with `peer_id` presenting `pubkey`, under the
// file lock for the whole read-modify-write. A blank alias counts as none.
// The file is rewritten only when the list changed; a KeyMismatch changes
// nothing. A damaged file is an error and is left as it is.
Result<RememberOutcome, PlatformError> remember_peer(const Storage& storage, PeerId peer_id, const PublicKey& pubkey,
                                                     std::optional<std::string> alias);

// The list logic of remember_peer: the outcome and whether `list` changed.
// Only the first entry with `peer_id` counts. `alias` must already be none
// when blank.
std::pair<RememberOutcome, bool> update_recent_list(std::vector<RecentPeer>& list, uint32_t peer_id,
                                                    const PublicKey& pubkey, const std::optional<std::string>& alias);

inline std::vector<RecentPeer> clone_recent_peers(const std::vector<RecentPeer>& list) { return list; }

// The pretty JSON text of recent_peers.json (each key byte on its own line,
// an empty list as []). Text that is not valid UTF-8 gives Storage
// "JSON serialization failed: ...".
Result<std::string, PlatformError> format_recent_peers_file(const RecentPeersFile& file);

}  // namespace norva
