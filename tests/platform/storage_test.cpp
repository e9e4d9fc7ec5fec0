/*
 * Tests the on-disk storage layer: saving and reloading a node identity, reading and formatting
 * the stored config, blank-string detection and atomic file replacement. Each case builds a fresh
 * TempDir, plants fixture files with write_file, calls one storage function, then checks both the
 * result or PlatformError kind and the files left behind. That way, rewritten inputs or stray
 * temporary files are caught as well as wrong values. KnownIdentity derives a fixed seed's key,
 * peer id and expected file text once, so accepted and rejected file variants all come from one
 * source. POSIX-only blocks check permission bits and denied access, and skip where root ignores
 * file modes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/storage.hpp"
#include "platform/temp_dir.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace norva {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// A fixed identity and the fields of its file.
struct KnownIdentity {
    // Expected key from the fixed seed; loaded identities are compared against it.
    PublicKey public_key{};
    // Peer id derived from the same key and written into the file's peer_id field.
    uint32_t peer_id = 0;
    // Two hex digits per seed byte, in seed order.
    std::string hex;  // lower case

    // The ascending seed pattern gives the same identity on every run. The hex is built before the
    // seed is moved into identity_from_secret, so the moved-from array is never read.
    KnownIdentity() {
        IdentitySeed seed;
        for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0xA0 + i);
        for (size_t i = 0; i < seed.size(); ++i) hex += fmt::format("{:02x}", seed[i]);
        Identity id = identity_from_secret(std::move(seed));
        public_key = id.public_key();
        peer_id = peer_id_from_pubkey(id.public_key()).value;
    }
    // Renders the exact layout the store writes: two-space indent, one field per line, no trailing
    // newline. The doubled braces are fmt escapes for literal braces, and the parameters let a
    // test change one field at a time.
    std::string file(uint32_t version, uint32_t pid, std::string_view key_hex) const {
        return fmt::format("{{\n  \"version\": {},\n  \"peer_id\": {},\n  \"secret_key_hex\": \"{}\"\n}}", version, pid,
                           key_hex);
    }
    // The valid file for this identity: version 1, matching peer id and lower-case hex.
    std::string file() const { return file(1, peer_id, hex); }
};

// Converts byte by byte; the cast to unsigned char keeps std::toupper defined for bytes above
// 0x7F.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// With no data directory nothing is stored, so two calls give distinct random identities and
// persisted is false.
TEST(IdentityStore, WithoutDataDirEveryCallIsNew) {
    auto a = load_or_create_identity(std::nullopt);
    auto b = load_or_create_identity(std::nullopt);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->identity.public_key(), b->identity.public_key());
    EXPECT_FALSE(a->persisted);
}

TEST(IdentityStore, CreatesFileInPrettyFormAndReloadsIt) {
    TempDir tmp;
    // Two missing levels check that parent directories are created.
    const auto dir = tmp / "nested/norva";  // missing: created on the way
    auto first = load_or_create_identity(dir);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->persisted);

    const std::string text = read_file(dir / "identity.json");
    const uint32_t pid = peer_id_from_pubkey(first->identity.public_key()).value;
    std::string hex;
    // The key is random here, so the expected hex is rebuilt from the seed the identity reports.
    for (uint8_t b : first->identity.secret_seed()) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(text, fmt::format("{{\n  \"version\": 1,\n  \"peer_id\": {},\n  \"secret_key_hex\": \"{}\"\n}}", pid, hex));
    // Only identity.json may remain; a temporary file left by the write would show up in this
    // listing.
    EXPECT_EQ(TempDir::entries_of(dir), std::vector<std::string>{"identity.json"});

    auto second = load_or_create_identity(dir);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->identity.public_key(), first->identity.public_key());
    // Reloading must not rewrite the file.
    EXPECT_EQ(read_file(dir / "identity.json"), text);

#ifndef _WIN32
    // The secret file must be owner read/write only and its directory owner-only; masking with
    // 0777 drops the file-type bits.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "identity.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

// Each variant still encodes the same seed, so it must load to k.public_key, and the file must
// stay byte for byte as written.
TEST(IdentityStore, AcceptedFilesAreKeptAsTheyAre) {
    const KnownIdentity k;
    // Covers hex case, a three-element array in version, peer_id, hex order, unknown keys in any
    // order, and surrounding white space.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"upper-case hex", k.file(1, k.peer_id, upper(k.hex))},
        {"mixed-case hex", k.file(1, k.peer_id, upper(k.hex.substr(0, 32)) + k.hex.substr(32))},
        {"array form", fmt::format("[1, {}, \"{}\"]", k.peer_id, k.hex)},
        {"extra key, other order",
         fmt::format("{{\"secret_key_hex\":\"{}\",\"x\":[1,{{}}],\"peer_id\":{},\"version\":1}}", k.hex, k.peer_id)},
        {"white space around", " \r\n\t" + k.file() + "\n\n"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // A fresh directory per case keeps one case's file from affecting the next.
        TempDir tmp;
        write_file(tmp / "identity.json", text);
        auto loaded = load_or_create_identity(tmp.path());
        ASSERT_TRUE(loaded);
        EXPECT_TRUE(loaded->persisted);
        EXPECT_EQ(loaded->identity.public_key(), k.public_key);
        EXPECT_EQ(read_file(tmp / "identity.json"), text);  // not rewritten
    }
}

// Each malformed or inconsistent file is discarded and replaced by a new persisted identity rather
// than making the call fail.
TEST(IdentityStore, InvalidFilesAreReplacedByANewIdentity) {
    const KnownIdentity k;
    // The peer_id case always differs from the key's own id: one is added, except at 999999999,
    // where 100000000 is used. The last case exceeds MAX_STORED_FILE_SIZE by the length of a valid
    // file, so only the size check can reject it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"peer_id not the key's", k.file(1, k.peer_id == 999999999 ? 100000000 : k.peer_id + 1, k.hex)},
        {"version 2", k.file(2, k.peer_id, k.hex)},
        {"63 hex digits", k.file(1, k.peer_id, k.hex.substr(1))},
        {"65 hex digits", k.file(1, k.peer_id, k.hex + "0")},
        {"not hex", k.file(1, k.peer_id, "g" + k.hex.substr(1))},
        {"not JSON", "not json at all"},
        {"empty", ""},
        {"byte-order mark", "\xEF\xBB\xBF" + k.file()},
        {"duplicate key",
         fmt::format("{{\"version\":1,\"version\":1,\"peer_id\":{},\"secret_key_hex\":\"{}\"}}", k.peer_id, k.hex)},
        {"version as float", fmt::format("{{\"version\":1.0,\"peer_id\":{},\"secret_key_hex\":\"{}\"}}", k.peer_id, k.hex)},
        {"missing field", fmt::format("{{\"version\":1,\"secret_key_hex\":\"{}\"}}", k.hex)},
        {"array of two", fmt::format("[1, {}]", k.peer_id)},
        {"array of four", fmt::format("[1, {}, \"{}\", 0]", k.peer_id, k.hex)},
        {"trailing text", k.file() + " x"},
        {"invalid UTF-8", k.file() + " \xFF"},
        {"nested 100,000 deep", std::string(100000, '[')},
        {"over 1 MiB", k.file() + std::string(MAX_STORED_FILE_SIZE, ' ')},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        TempDir tmp;
        write_file(tmp / "identity.json", text);
        auto loaded = load_or_create_identity(tmp.path());
        ASSERT_TRUE(loaded);
        EXPECT_TRUE(loaded->persisted);
        EXPECT_NE(loaded->identity.public_key(), k.public_key);
        auto again = load_or_create_identity(tmp.path());  // the replacement is valid and stays
        ASSERT_TRUE(again);
        EXPECT_EQ(again->identity.public_key(), loaded->identity.public_key());
        // The bad file is overwritten in place, with no temporary file left beside it.
        EXPECT_EQ(tmp.entries(), std::vector<std::string>{"identity.json"});
    }
}

TEST(IdentityStore, UnreadableFileGivesANewIdentityAndStaysUntouched) {
    TempDir tmp;
    // A directory where the file should be cannot be read on any system, also as root.
    std::filesystem::create_directory(tmp / "identity.json");
    // The child file lets the test confirm afterwards that the directory's contents were not
    // disturbed.
    write_file(tmp / "identity.json" / "keep", "x");
    auto loaded = load_or_create_identity(tmp.path());
    ASSERT_TRUE(loaded) << display(loaded.error());
    // An unreadable file gives a fresh in-memory identity, not an error, and persisted is false
    // because the existing path is left as it is.
    EXPECT_FALSE(loaded->persisted);
    auto again = load_or_create_identity(tmp.path());
    ASSERT_TRUE(again);
    EXPECT_NE(again->identity.public_key(), loaded->identity.public_key());  // nothing was stored
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "identity.json"));
    EXPECT_EQ(read_file(tmp / "identity.json" / "keep"), "x");
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"identity.json"});

#ifndef _WIN32
    if (::geteuid() != 0) {  // root reads the file whatever its mode
        TempDir locked;
        const KnownIdentity k;
        write_file(locked / "identity.json", k.file());
        // Clearing every permission bit makes opening fail for a non-root owner.
        std::filesystem::permissions(locked / "identity.json", std::filesystem::perms::none);
        auto denied = load_or_create_identity(locked.path());
        // Read access is restored before any assertion can end the test early, so read_file below
        // can still check the contents.
        std::filesystem::permissions(locked / "identity.json", std::filesystem::perms::owner_read);
        ASSERT_TRUE(denied) << display(denied.error());
        EXPECT_FALSE(denied->persisted);
        EXPECT_NE(denied->identity.public_key(), k.public_key);
        EXPECT_EQ(read_file(locked / "identity.json"), k.file());
    }
#endif
}

// Because plain is a regular file, plain/norva can never be created; the call still succeeds, with
// an unpersisted identity, and leaves plain unchanged.
TEST(IdentityStore, UnwritableDataDirGivesAnIdentityThatIsNotPersisted) {
    TempDir tmp;
    write_file(tmp / "plain", "keep");
    auto loaded = load_or_create_identity(tmp / "plain/norva");
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->persisted);
    EXPECT_EQ(read_file(tmp / "plain"), "keep");
}

TEST(StorageConfig, ReadUnattendedHashCases) {
    struct Case {
        std::string name;
        std::optional<std::string> file;  // none: no config.json
        std::optional<std::string> hash;  // expected on success
        std::string error_part;           // non-empty: expected Storage error containing this
    };
    // A blank or whitespace-only hash counts as none, but a non-blank one is returned untouched,
    // leading space included. Depth 128 passes and 129 fails: in the passing case the outer object
    // is one level plus 127 arrays.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, std::nullopt, ""},
        {"empty object", "{}", std::nullopt, ""},
        {"null", R"({"unattended_password_hash": null})", std::nullopt, ""},
        {"hash of spaces", R"({"unattended_password_hash": "   "})", std::nullopt, ""},
        {"leading space kept", R"({"unattended_password_hash": " $argon2id$v=19$x"})", " $argon2id$v=19$x", ""},
        {"other keys skipped", R"({"a": [1, {"b": 2}], "unattended_password_hash": "h"})", "h", ""},
        {"array form", R"(["h"])", "h", ""},
        {"blank file", "", std::nullopt, "invalid JSON in "},
        {"only white space", " \n\t\r\n", std::nullopt, "invalid JSON in "},
        {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt, "invalid JSON in "},
        {"duplicate key", R"({"unattended_password_hash": "a", "unattended_password_hash": "b"})", std::nullopt,
         "unattended_password_hash"},
        {"number", R"({"unattended_password_hash": 5})", std::nullopt, "invalid JSON in "},
        {"trailing text", "{} {}", std::nullopt, "invalid JSON in "},
        {"array too long", R"(["a", "b"])", std::nullopt, "invalid JSON in "},
        {"nested 128 deep", R"({"a": )" + std::string(127, '[') + std::string(127, ']') +
                                R"(, "unattended_password_hash": "h"})",
         "h", ""},
        {"nested 129 deep", std::string(129, '[') + std::string(129, ']'), std::nullopt, "nested deeper than 128"},
        {"nested 100,000 deep", std::string(100000, '['), std::nullopt, "nested deeper than 128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // Without a file, the store must report no hash rather than an error.
        if (c.file) write_file(tmp / "config.json", *c.file);
        Storage storage(tmp.path());
        auto got = read_unattended_hash(storage);
        // Every error case also checks the common "invalid JSON in " prefix, so error_part only
        // needs the distinguishing detail.
        if (c.error_part.empty()) {
            ASSERT_TRUE(got) << display(got.error());
            EXPECT_EQ(*got, c.hash);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), PlatformError::Kind::Storage);
            EXPECT_TRUE(got.error().text().starts_with("invalid JSON in ")) << got.error().text();
            EXPECT_NE(got.error().text().find(c.error_part), std::string::npos) << got.error().text();
        }
    }
}

TEST(StorageConfig, NoDataDirMeansNoHashAndUnreadableFileIsIo) {
    // With no data directory there is nothing to read, so the result is success with no hash.
    Storage none(std::nullopt);
    auto got = read_unattended_hash(none);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);

    TempDir tmp;
    // A directory at the config path cannot be read as a file; this is reported as Io, unlike a
    // Storage parse error.
    std::filesystem::create_directory(tmp / "config.json");
    auto bad = load_stored_config(tmp / "config.json");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), PlatformError::Kind::Io);
}

// A data file over 1 MiB is damaged: it is refused before it is read.
TEST(StorageConfig, OversizedFilesAreRefused) {
    TempDir tmp;
    // Two brace bytes plus MAX_STORED_FILE_SIZE - 1 spaces is exactly one byte over the limit, so
    // both sides of the boundary are tested.
    const std::string big = "{}" + std::string(MAX_STORED_FILE_SIZE - 1, ' ');
    write_file(tmp / "config.json", big);
    write_file(tmp / "recent_peers.json", big);
    Storage storage(tmp.path());
    auto config = read_unattended_hash(storage);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), PlatformError::Kind::Io);
    EXPECT_NE(config.error().text().find("larger than 1048576 bytes"), std::string::npos) << config.error().text();
    auto peers = load_recent_peers(storage);
    ASSERT_FALSE(peers);
    EXPECT_EQ(peers.error().kind(), PlatformError::Kind::Io);

    // Truncating drops one trailing space and keeps the JSON valid, so success shows the limit
    // itself is allowed.
    write_file(tmp / "config.json", big.substr(0, MAX_STORED_FILE_SIZE));  // exactly the limit
    EXPECT_TRUE(read_unattended_hash(storage));
}

TEST(StorageConfig, FormatsAndRoundTrips) {
    // Output uses the fixed pretty layout with no trailing newline, and a missing hash is written
    // as an explicit null.
    auto with = format_stored_config(StoredConfig{"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"});
    ASSERT_TRUE(with);
    EXPECT_EQ(*with, "{\n  \"unattended_password_hash\": \"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA\"\n}");
    auto without = format_stored_config(StoredConfig{});
    ASSERT_TRUE(without);
    EXPECT_EQ(*without, "{\n  \"unattended_password_hash\": null\n}");

    TempDir tmp;
    ASSERT_TRUE(write_atomic(tmp / "config.json", *with));
    auto back = load_stored_config(tmp / "config.json");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->unattended_password_hash, "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA");

    // A lone 0xFF byte is not valid UTF-8, so serialization must fail rather than write unreadable
    // JSON.
    auto invalid = format_stored_config(StoredConfig{std::string("\xFF")});
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().text().starts_with("JSON serialization failed: "));
}

// Any Unicode White_Space counts as blank, including no-break and ideographic spaces, while a
// non-blank string keeps its surrounding spaces.
TEST(StorageNonBlank, WhiteSpaceOnlyIsNothing) {
    EXPECT_EQ(non_blank_string(std::nullopt), std::nullopt);
    EXPECT_EQ(non_blank_string(""), std::nullopt);
    EXPECT_EQ(non_blank_string(" \t\r\n\u00A0\u3000"), std::nullopt);
    EXPECT_EQ(non_blank_string(" a "), " a ");
    EXPECT_EQ(non_blank_string("\u200B"), "\u200B");  // zero-width space is not White_Space
}

TEST(WriteAtomic, CreatesDirectoriesReplacesAndLeavesNoTemporaryFile) {
    TempDir tmp;
    const auto target = tmp / "a/b/file.json";
    // Writing longer text and then empty text checks that each write replaces the whole file
    // rather than patching old bytes.
    ASSERT_TRUE(write_atomic(target, std::string_view("first")));
    EXPECT_EQ(read_file(target), "first");
    ASSERT_TRUE(write_atomic(target, std::string_view("second, longer")));
    EXPECT_EQ(read_file(target), "second, longer");
    ASSERT_TRUE(write_atomic(target, std::string_view("")));
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(TempDir::entries_of(tmp / "a/b"), std::vector<std::string>{"file.json"});
    // The temporary name is a hidden dot-file made of the target name and the two given numbers,
    // ending in .tmp.
    EXPECT_EQ(atomic_temp_name("identity.json", 4242, 0), ".identity.json.4242.0.tmp");
}

TEST(WriteAtomic, FailuresAreIoAndLeaveNoTemporaryFile) {
    TempDir tmp;
    write_file(tmp / "plain", "keep");
    // The parent cannot be created: a regular file is in the way.
    auto under_file = write_atomic(tmp / "plain/sub/x.json", std::string_view("data"));
    // Parent creation fails before any file is written, and the blocking file keeps its content.
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().kind(), PlatformError::Kind::Io);
    EXPECT_EQ(read_file(tmp / "plain"), "keep");

    // The temporary file is written, the rename fails: a directory is the target.
    std::filesystem::create_directory(tmp / "target");
    auto over_dir = write_atomic(tmp / "target", std::string_view("data"));
    ASSERT_FALSE(over_dir);
    EXPECT_EQ(over_dir.error().kind(), PlatformError::Kind::Io);
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "target"));
    // Only the two planted entries remain, showing the failed rename left no temporary file
    // behind.
    EXPECT_EQ(tmp.entries(), (std::vector<std::string>{"plain", "target"}));
}

#ifndef _WIN32
TEST(WriteAtomic, ReadOnlyDirectoryFailsCleanly) {
    if (::geteuid() == 0) GTEST_SKIP() << "running as root: a read-only directory stays writable";
    TempDir tmp;
    const auto dir = tmp / "ro";
    std::filesystem::create_directory(dir);
    write_file(dir / "file.json", "old");
    // Read and execute but no write: the directory can be listed, but no temporary file can be
    // created in it.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto r = write_atomic(dir / "file.json", std::string_view("new"));
    // Write permission is restored before asserting, so a failed assertion cannot leave the
    // directory read-only.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PlatformError::Kind::Io);
    // The old content survives because the failed write never reaches the target.
    EXPECT_EQ(read_file(dir / "file.json"), "old");
    EXPECT_EQ(TempDir::entries_of(dir), std::vector<std::string>{"file.json"});
}
#endif

}  // namespace
}  // namespace norva
