/*
 * Tests the recent-peers store that remembers each peer ID together with its public key.
 * update_recent_list edits an in-memory list and reports a RememberOutcome plus whether anything
 * changed. format_recent_peers_file and read_recent_peers_file convert to and from
 * recent_peers.json. remember_peer and load_recent_peers go through a Storage, which writes only
 * on a change and does not overwrite a file it cannot parse. A Storage built without a folder
 * keeps the list in memory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/recent_peers.hpp"
#include "platform/storage.hpp"
#include "platform/temp_dir.hpp"

namespace norva {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Fills every byte with fill, then gives the first byte a different value so keys are not uniform;
// for fill 1 the first byte is 91 (1 ^ 90) and the rest are 1.
PublicKey key(uint8_t fill) {
    PublicKey k{};
    k.fill(fill);
    k[0] = static_cast<uint8_t>(fill ^ 0x5A);
    return k;
}

RecentPeer peer(uint32_t id, uint8_t fill, std::optional<std::string> alias = std::nullopt) {
    return RecentPeer{id, key(fill), std::move(alias)};
}

// Renders a key as a compact JSON number array such as "[91,1,1,...]", matching the pubkey form
// the reader accepts.
std::string key_json(const PublicKey& k) {
    std::string out = "[";
    for (size_t i = 0; i < k.size(); ++i) out += fmt::format("{}{}", i ? "," : "", k[i]);
    return out + "]";
}

TEST(RecentPeersList, UpdateOutcomes) {
    using K = RememberOutcome::Kind;
    // The first and third entries have aliases and the second has none, so alias keeping and
    // replacing can both be checked.
    const std::vector<RecentPeer> start = {peer(111111111, 1, "a"), peer(222222222, 2), peer(333333333, 3, "c")};
    struct Case {
        std::string name;
        uint32_t id;
        uint8_t key;
        std::optional<std::string> alias;
        RememberOutcome outcome;
        bool changed;
        std::vector<RecentPeer> after;
    };
    // A new ID is put at the front. A known ID with the same key is moved to the front and may get
    // a new alias; a missing alias keeps the stored one. A different key leaves the list as it was
    // and reports the stored key followed by the offered one. changed is true exactly when the
    // list differs afterwards.
    const std::vector<Case> cases = {
        {"new goes to the front", 444444444, 4, "d", RememberOutcome::new_peer(), true,
         {peer(444444444, 4, "d"), start[0], start[1], start[2]}},
        {"front, no alias", 111111111, 1, std::nullopt, RememberOutcome::known(false), false, start},
        {"front, same alias", 111111111, 1, "a", RememberOutcome::known(false), false, start},
        {"front, new alias", 111111111, 1, "b", RememberOutcome::known(true), true,
         {peer(111111111, 1, "b"), start[1], start[2]}},
        {"third moves to the front, stored alias stays", 333333333, 3, std::nullopt, RememberOutcome::known(true), true,
         {start[2], start[0], start[1]}},
        {"other key", 222222222, 9, "x", RememberOutcome::key_mismatch(key(2), key(9)), false, start},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case updates its own list built from start, so edits from one case do not carry
        // into the next.
        auto list = clone_recent_peers(start);
        auto [outcome, changed] = update_recent_list(list, c.id, key(c.key), c.alias);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(list, c.after);
    }

    // Only the first entry with a peer ID counts.
    std::vector<RecentPeer> twice = {peer(555555555, 5), peer(555555555, 6)};
    // key(6) matches the second entry, yet a mismatch is reported, because the lookup stops at the
    // first entry with the ID.
    EXPECT_EQ(update_recent_list(twice, 555555555, key(6), std::nullopt).first.kind, K::KeyMismatch);
}

TEST(RecentPeersFileForm, WritesPrettyForm) {
    auto empty = format_recent_peers_file(RecentPeersFile{});
    ASSERT_TRUE(empty);
    // An empty file struct prints version 1 with an empty peers array and no trailing newline.
    EXPECT_EQ(*empty, "{\n  \"version\": 1,\n  \"peers\": []\n}");

    PublicKey k{};
    // Byte i is i * 8, so every byte differs and a reordering would show in the output.
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 8);
    auto one = format_recent_peers_file(RecentPeersFile{1, {RecentPeer{123456789, k, "Büro \"2\""}}});
    ASSERT_TRUE(one);
    std::string bytes;
    // Each pubkey byte sits on its own line with eight spaces of indent, and every byte except the
    // last is followed by a comma.
    for (size_t i = 0; i < k.size(); ++i) bytes += fmt::format("        {}{}\n", k[i], i + 1 < k.size() ? "," : "");
    // The alias's inner quotes are escaped with a backslash while "ü" is written as-is.
    EXPECT_EQ(*one, "{\n  \"version\": 1,\n  \"peers\": [\n    {\n      \"peer_id\": 123456789,\n      \"pubkey\": [\n" +
                        bytes + "      ],\n      \"alias\": \"Büro \\\"2\\\"\"\n    }\n  ]\n}");
}

TEST(RecentPeersFileForm, ReadingAcceptsAndRefuses) {
    const PublicKey k = key(7);
    const std::string kj = key_json(k);
    struct Case {
        std::string name;
        std::string text;
        bool ok;
    };
    // Object keys may come in any order, and a peer may also be a [id, key, alias] array with a
    // null or missing alias. Refused are a key with one number too few or too many, a byte of 256,
    // missing peers, a repeated field and a negative peer_id. The short key drops the last number,
    // while the 256 case replaces the first.
    const std::vector<Case> cases = {
        {"object form, alias missing", fmt::format(R"({{"version":7,"peers":[{{"pubkey":{},"peer_id":123456789}}]}})", kj),
         true},
        {"array forms", fmt::format(R"([7,[[123456789,{},null]]])", kj), true},
        {"peer array without alias", fmt::format(R"([7,[[123456789,{}]]])", kj), true},
        {"31 numbers", fmt::format(R"({{"version":1,"peers":[{{"peer_id":1,"pubkey":[{}]}}]}})",
                                   kj.substr(1, kj.rfind(',') - 1)),
         false},
        {"33 numbers", fmt::format(R"({{"version":1,"peers":[{{"peer_id":1,"pubkey":[{},0]}}]}})", kj.substr(1, kj.size() - 2)),
         false},
        {"number above 255", fmt::format(R"({{"version":1,"peers":[{{"peer_id":1,"pubkey":[256,{}]}}]}})",
                                         kj.substr(kj.find(',') + 1, kj.size() - kj.find(',') - 2)),
         false},
        {"missing peers", R"({"version":1})", false},
        {"duplicate key in a peer",
         fmt::format(R"({{"version":1,"peers":[{{"peer_id":1,"peer_id":2,"pubkey":{}}}]}})", kj), false},
        {"negative peer_id", fmt::format(R"({{"version":1,"peers":[{{"peer_id":-1,"pubkey":{}}}]}})", kj), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        write_file(tmp / "recent_peers.json", c.text);
        auto got = read_recent_peers_file(tmp / "recent_peers.json");
        if (c.ok) {
            ASSERT_TRUE(got) << display(got.error());
            // The reader keeps version 7 as read; only writing through remember_peer changes it to
            // 1.
            EXPECT_EQ(got->version, 7u);
            ASSERT_EQ(got->peers.size(), 1u);
            EXPECT_EQ(got->peers[0], (RecentPeer{123456789, k, std::nullopt}));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), PlatformError::Kind::Storage);
            // Every refusal is a Storage error whose text starts with "invalid JSON in ", whatever
            // the specific fault.
            EXPECT_TRUE(got.error().text().starts_with("invalid JSON in ")) << got.error().text();
        }
    }
}

TEST(RecentPeersTofu, RememberPeerKeepsTheFile) {
    using K = RememberOutcome::Kind;
    TempDir tmp;
    Storage storage(tmp.path());
    const auto path = tmp / "recent_peers.json";

    auto first = remember_peer(storage, PeerId{111111111}, key(1), "office");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, K::New);
    auto list = load_recent_peers(storage);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, std::vector<RecentPeer>{peer(111111111, 1, "office")});

    ASSERT_TRUE(remember_peer(storage, PeerId{222222222}, key(2), std::nullopt));
    // After these calls the stored order is 333333333, 222222222, 111111111, newest first.
    ASSERT_TRUE(remember_peer(storage, PeerId{333333333}, key(3), std::nullopt));

    // Nothing changes: neither the bytes nor the modification time.
    const auto old_time = std::filesystem::last_write_time(path) - std::chrono::hours(24);
    std::filesystem::last_write_time(path, old_time);
    const std::string before = read_file(path);
    struct Unchanged {
        std::string name;
        uint32_t id;
        uint8_t key;
        std::optional<std::string> alias;
        K kind;
    };
    const std::vector<Unchanged> unchanged = {
        {"front, no alias", 333333333, 3, std::nullopt, K::Known},
        {"front, blank alias", 333333333, 3, "   ", K::Known},
        {"other key", 111111111, 9, "x", K::KeyMismatch},
    };
    for (const auto& c : unchanged) {
        SCOPED_TRACE(c.name);
        auto r = remember_peer(storage, PeerId{c.id}, key(c.key), c.alias);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->kind, c.kind);
        EXPECT_FALSE(r->changed);
        EXPECT_EQ(read_file(path), before);
        EXPECT_EQ(std::filesystem::last_write_time(path), old_time);
    }
    auto mismatch = remember_peer(storage, PeerId{111111111}, key(9), std::nullopt);
    ASSERT_TRUE(mismatch);
    // The outcome carries the stored key(1) first and the offered key(9) second.
    EXPECT_EQ(*mismatch, RememberOutcome::key_mismatch(key(1), key(9)));

    // The third entry moves to the front; the file is rewritten.
    auto moved = remember_peer(storage, PeerId{111111111}, key(1), std::nullopt);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, RememberOutcome::known(true));
    list = load_recent_peers(storage);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<RecentPeer>{peer(111111111, 1, "office"), peer(333333333, 3), peer(222222222, 2)}));
    // The rewrite leaves only recent_peers.json in the folder, with no extra files beside it.
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"recent_peers.json"});
}

TEST(RecentPeersTofu, OldVersionIsRewrittenAsOneAndDamagedFileBlocks) {
    TempDir tmp;
    Storage storage(tmp.path());
    const auto path = tmp / "recent_peers.json";
    // Version 7 with an array-form peer is accepted on read; saving the new peer rewrites the file
    // in the pretty version-1 form.
    write_file(path, fmt::format(R"({{"version":7,"peers":[[123456789,{},"a"]]}})", key_json(key(1))));
    ASSERT_TRUE(remember_peer(storage, PeerId{222222222}, key(2), std::nullopt));
    const std::string text = read_file(path);
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n")) << text;
    auto list = load_recent_peers(storage);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<RecentPeer>{peer(222222222, 2), peer(123456789, 1, "a")}));

    // A three-byte pubkey makes the file unreadable. remember_peer then fails with a Storage
    // error, the file stays byte-for-byte the same and load_recent_peers fails too.
    const std::string damaged = R"({"version":1,"peers":[{"peer_id":1,"pubkey":[1,2,3]}]})";
    write_file(path, damaged);
    auto r = remember_peer(storage, PeerId{333333333}, key(3), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PlatformError::Kind::Storage);
    EXPECT_EQ(read_file(path), damaged);
    EXPECT_FALSE(load_recent_peers(storage));
}

TEST(RecentPeersTofu, WithoutDataDirPeersLiveInMemory) {
    // With no folder, load starts from an empty list. Peers remembered on this Storage object are
    // kept between calls, so the later key mismatch is still caught.
    Storage storage(std::nullopt);
    auto empty = load_recent_peers(storage);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    ASSERT_TRUE(remember_peer(storage, PeerId{111111111}, key(1), "a"));
    auto mismatch = remember_peer(storage, PeerId{111111111}, key(2), std::nullopt);
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->kind, RememberOutcome::Kind::KeyMismatch);
    auto list = load_recent_peers(storage);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, std::vector<RecentPeer>{peer(111111111, 1, "a")});
}

}  // namespace
}  // namespace norva
