/*
 * Tests for the receiving side of file transfers: how offers and chunks become files in the
 * download folder, refusals sent back to the sender, and status rows. The free functions
 * unique_destination_path and staging_file_name are called directly. The other tests go through
 * the TransferTest fixture. Its offer, chunk and engine calls feed messages to the hub. Its acks,
 * rows and files read back the answers since the previous call, the hub's rows and the folder's
 * contents. A file sits under its staging name until its last chunk checks out, then moves to a
 * free name; FileStepHook wraps each file step so tests can count, interleave or refuse steps.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "session/transfer_fixture.hpp"

namespace norva {
namespace {

using test::accepted;
using test::refused;
using test::row;
using test::sha_of;
using test::TempDir;
using test::TransferTest;
using Path = std::filesystem::path;
using Acks = std::vector<msg::FileAck>;
using Rows = std::vector<TransferEntry>;
using Names = std::vector<std::string>;

// Each case lists a taken name, either on disk or reserved, and the name expected. " (n)" goes
// before the last extension only, so "archive.tar.gz" becomes "archive.tar (1).gz". A name with no
// dot, or with only a leading dot, gets the number at its end.
TEST(UniqueDestinationPath, NamesAndNumbers) {
    struct Case {
        std::string name;
        Names on_disk;
        Names reserved;
        std::string expected;
    };
    const Case cases[] = {
        {"report.pdf", {}, {}, "report.pdf"},
        {"report.pdf", {"report.pdf"}, {}, "report (1).pdf"},
        {"report.pdf", {"report.pdf", "report (1).pdf"}, {}, "report (2).pdf"},
        {"report.pdf", {}, {"report.pdf"}, "report (1).pdf"},
        {"report.pdf", {"report.pdf"}, {"report (1).pdf"}, "report (2).pdf"},
        {"archive.tar.gz", {"archive.tar.gz"}, {}, "archive.tar (1).gz"},
        {"README", {"README"}, {}, "README (1)"},
        {".profile", {".profile"}, {}, ".profile (1)"},
        {"a.b", {"a.b", "a (1).b", "a (2).b", "a (3).b"}, {}, "a (4).b"},
    };
    // Each case gets a fresh TempDir, so one case's files on disk never make a name taken in the
    // next.
    for (const auto& c : cases) {
        TempDir dir;
        for (const auto& f : c.on_disk) test::write_file(dir / f, "x");
        std::vector<Path> reserved;
        // Reserved entries are full paths in the same folder, and they count as taken though no
        // file exists there.
        for (const auto& r : c.reserved) reserved.push_back(dir / r);
        auto found = unique_destination_path(dir.path(), c.name, reserved);
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(*found, dir / c.expected) << c.name;
    }
}

// With "a.b" on disk and 1 to 9998 reserved, 9999 is the only number left. Once it is reserved
// too, the search fails with AlreadyExists rather than trying 10000.
TEST(UniqueDestinationPath, GivesUpAfterTheLastNumber) {
    TempDir dir;
    test::write_file(dir / "a.b", "x");
    std::vector<Path> reserved;
    for (int n = 1; n <= 9998; ++n) reserved.push_back(dir / fmt::format("a ({}).b", n));
    auto last = unique_destination_path(dir.path(), "a.b", reserved);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, dir / "a (9999).b");
    reserved.push_back(*last);
    auto none = unique_destination_path(dir.path(), "a.b", reserved);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, IoErrorKind::AlreadyExists);
}

// The id is written as 16 lowercase hex digits, zero-padded, between a leading-dot prefix and
// ".part". For example, 255 gives "...00ff".
TEST(StagingFileName, SixteenHexDigits) {
    EXPECT_EQ(staging_file_name(1), ".norva-0000000000000001.part");
    EXPECT_EQ(staging_file_name(255), ".norva-00000000000000ff.part");
    EXPECT_EQ(staging_file_name(std::numeric_limits<uint64_t>::max()), ".norva-ffffffffffffffff.part");
}

TEST_F(TransferTest, ReceivesAFileIntoItsFolder) {
    // 2 * MAX_CHUNK_LEN + 17 bytes make the file span three chunks, so the test sees partial
    // progress before the end.
    const std::string content = test::random_bytes(2 * MAX_CHUNK_LEN + 17, 7);
    ASSERT_TRUE(offer(9, "notes.txt", content));
    EXPECT_EQ(rows(), (Rows{row("notes.txt", TransferStatus::in_progress(), 9, 0, content.size())}));
    // While the file is in progress, only its staging file exists, not the offered name.
    EXPECT_EQ(files(), (Names{staging_file_name(9)}));
    ASSERT_NO_FATAL_FAILURE(chunks(9, std::string_view(content).substr(0, MAX_CHUNK_LEN)));
    EXPECT_EQ(rows()[0].transferred, MAX_CHUNK_LEN);
    EXPECT_TRUE(acks().empty());  // nothing is answered before the end
    // Sends the rest of the content starting at offset MAX_CHUNK_LEN. After it, the file is
    // complete, acked, and moved to its own name.
    ASSERT_NO_FATAL_FAILURE(chunks(9, content, MAX_CHUNK_LEN));
    EXPECT_EQ(acks(), (Acks{accepted(9)}));
    EXPECT_EQ(rows(), (Rows{row("notes.txt", TransferStatus::completed(), 9, content.size(), content.size())}));
    EXPECT_EQ(files(), (Names{"notes.txt"}));
    EXPECT_EQ(test::read_file(download_dir() / "notes.txt"), content);
}

// A zero-size offer finishes at the offer itself, with no chunk needed: the ack and the completed
// row come at once.
TEST_F(TransferTest, ZeroByteFile) {
    ASSERT_TRUE(offer(1, "empty.txt", ""));
    EXPECT_EQ(acks(), (Acks{accepted(1)}));
    EXPECT_EQ(rows(), (Rows{row("empty.txt", TransferStatus::completed(), 1, 0, 0)}));
    EXPECT_EQ(files(), (Names{"empty.txt"}));
    EXPECT_EQ(std::filesystem::file_size(download_dir() / "empty.txt"), 0u);

    // An empty file that claims another digest.
    ASSERT_TRUE(engine(msg::FileOffer{2, "bad.txt", 0, sha_of("x")}));
    // With size 0 the digest is checked at the offer. A wrong one fails the file there and leaves
    // no file, staged or final.
    EXPECT_EQ(acks(), (Acks{refused(2, "SHA-256 checksum mismatch")}));
    EXPECT_EQ(rows().back(), row("bad.txt", TransferStatus::failed("SHA-256 checksum mismatch"), 2, 0, 0));
    EXPECT_EQ(files(), (Names{"empty.txt"}));
}

// A name that turns the text around it (right-to-left override) is stored as
// offered, and its row shows the turning character replaced: the row never
// reads as another name.
TEST_F(TransferTest, ARowShowsANameThatTurnsTheTextPlain) {
    const std::string offered = "photo\xE2\x80\xAEgpj.exe";
    ASSERT_TRUE(offer(1, offered, "abc"));
    ASSERT_NO_FATAL_FAILURE(chunks(1, "abc"));
    EXPECT_EQ(acks(), (Acks{accepted(1)}));
    // The file on disk keeps the offered bytes; only the row's text differs.
    EXPECT_EQ(files(), (Names{offered}));
    EXPECT_EQ(rows(), (Rows{row("photo\xEF\xBF\xBDgpj.exe", TransferStatus::completed(), 1, 3, 3)}));
}

TEST_F(TransferTest, OfferRefusals) {
    // Name and size come first; a refused name keeps the offered text.
    ASSERT_TRUE(engine(msg::FileOffer{1, "a:b", 5, {}}));
    ASSERT_TRUE(engine(msg::FileOffer{2, "dir/big.iso", MAX_TRANSFER_SIZE + 1, {}}));
    // Exactly MAX_TRANSFER_SIZE is accepted while one byte more is refused, so the limit is
    // inclusive.
    ASSERT_TRUE(engine(msg::FileOffer{3, "huge.iso", MAX_TRANSFER_SIZE, {}}));
    EXPECT_EQ(acks(), (Acks{refused(1, "invalid or unsafe filename"),
                            refused(2, "declared file size exceeds transfer limit")}));
    // The refused "dir/big.iso" shows as "big.iso" in its row, while "a:b" keeps its text; a
    // refused offer still gets a row with 0 transferred.
    EXPECT_EQ(rows(),
              (Rows{row("a:b", TransferStatus::failed("invalid or unsafe filename"), 1, 0, 5),
                    row("big.iso", TransferStatus::failed("declared file size exceeds transfer limit"), 2, 0,
                        MAX_TRANSFER_SIZE + 1),
                    row("huge.iso", TransferStatus::in_progress(), 3, 0, MAX_TRANSFER_SIZE)}));

    // A second offer of an id in progress: refused, no row, the first untouched.
    ASSERT_TRUE(offer(3, "other.iso", "abc"));
    EXPECT_EQ(acks(), (Acks{refused(3, "duplicate active transfer_id")}));
    EXPECT_EQ(rows().size(), 3u);
    // This chunk counts toward the first offer of id 3, which is MAX_TRANSFER_SIZE long. Three
    // bytes do not finish it, so no ack comes.
    ASSERT_TRUE(chunk(3, 0, "abc"));
    EXPECT_TRUE(acks().empty());
    EXPECT_EQ(rows().back().transferred, 3u);
}

TEST_F(TransferTest, IncomingTransfersInProgressAreCapped) {
    // Offers with no chunks keep every place taken, each one holding a staging file.
    for (uint64_t id = 1; id <= MAX_INCOMING_TRANSFERS; ++id) ASSERT_TRUE(offer(id, fmt::format("{}.txt", id), "ab"));
    EXPECT_TRUE(acks().empty());
    EXPECT_EQ(files().size(), MAX_INCOMING_TRANSFERS);

    // One more is refused, opens nothing, and its row shows the name cut.
    const std::string bad_name = "a:" + std::string(1 << 20, 'b');
    ASSERT_TRUE(offer(100, "more.txt", "ab"));
    ASSERT_TRUE(offer(101, bad_name, "ab"));
    EXPECT_EQ(acks(), (Acks{refused(100, "too many incoming transfers in progress"),
                            refused(101, "invalid or unsafe filename")}));
    EXPECT_EQ(files().size(), MAX_INCOMING_TRANSFERS);
    EXPECT_EQ(rows().at(MAX_INCOMING_TRANSFERS),
              row("more.txt", TransferStatus::failed("too many incoming transfers in progress"), 100, 0, 2));
    EXPECT_EQ(rows().back().filename, row_file_name(bad_name));
    // row_file_name cuts this name to 254 + 3 bytes, whatever the offered length.
    EXPECT_EQ(rows().back().filename.size(), 254u + 3u);

    // A finished file makes room again.
    ASSERT_TRUE(chunk(1, 0, "ab"));
    EXPECT_EQ(acks(), (Acks{accepted(1)}));
    ASSERT_TRUE(offer(102, "more.txt", "ab"));
    EXPECT_TRUE(acks().empty());
    EXPECT_EQ(rows().back(), row("more.txt", TransferStatus::in_progress(), 102, 0, 2));
}

// Backdates the latest chunk (or the offer) of an incoming file.
void set_last_chunk(TransferHub& hub, uint64_t id, std::chrono::steady_clock::duration ago) {
    // Takes the hub's mutex, as the engine does, before changing last_chunk. at() throws if the id
    // is no longer incoming.
    std::lock_guard lk(hub.mu);
    hub.state.incoming.at(id).last_chunk = std::chrono::steady_clock::now() - ago;
}

TEST_F(TransferTest, AFileWithoutAChunkForTheLimitFails) {
    using namespace std::chrono_literals;
    // Returns how many incoming files expire_stalled_transfers failed under INCOMING_STALL_LIMIT.
    auto expire = [&] { return runtime.block_on(expire_stalled_transfers(hub, out_tx, INCOMING_STALL_LIMIT)); };
    ASSERT_TRUE(offer(1, "stopped.bin", "abcdef"));
    ASSERT_TRUE(chunk(1, 0, "abc"));
    ASSERT_TRUE(offer(2, "slow.bin", "abcdef"));
    ASSERT_TRUE(offer(3, "fresh.bin", "abcdef"));
    // Files 1 and 2 are aged one second past the limit; file 3 stays five seconds short of it.
    set_last_chunk(*hub, 1, INCOMING_STALL_LIMIT + 1s);
    set_last_chunk(*hub, 2, INCOMING_STALL_LIMIT + 1s);
    set_last_chunk(*hub, 3, INCOMING_STALL_LIMIT - 5s);
    // A chunk restarts the clock.
    ASSERT_TRUE(chunk(2, 0, "abc"));

    EXPECT_EQ(expire(), 1u);
    EXPECT_EQ(acks(), (Acks{refused(1, "the sender stopped sending")}));
    EXPECT_EQ(rows(), (Rows{row("stopped.bin", TransferStatus::failed("the sender stopped sending"), 1, 3, 6),
                            row("slow.bin", TransferStatus::in_progress(), 2, 3, 6),
                            row("fresh.bin", TransferStatus::in_progress(), 3, 0, 6)}));
    // File 1's staging file is deleted, while the two live files keep theirs.
    EXPECT_EQ(files(), (Names{staging_file_name(2), staging_file_name(3)}));
    {
        std::lock_guard lk(hub->mu);
        // The expired id is gone from the incoming map, which is why its later chunk is ignored.
        EXPECT_FALSE(hub->state.incoming.contains(1));
    }
    // A late chunk of the failed file changes nothing.
    ASSERT_TRUE(chunk(1, 3, "def"));
    EXPECT_TRUE(acks().empty());
    EXPECT_EQ(rows().front().status, TransferStatus::failed("the sender stopped sending"));
}

TEST_F(TransferTest, FilesWhoseSenderStoppedGiveUpTheirPlaces) {
    using namespace std::chrono_literals;
    // A 100 ms stall limit lets the whole pile of stalled files expire within the test.
    constexpr auto LIMIT = 100ms;
    // A file task that finds `messages` all waiting when it starts: it has
    // handled every one of them before it finds nothing waiting, so no pause
    // of the test's own between them can pass for a stopped sender.
    auto run_task = [&](std::vector<SessionMessage> messages) {
        auto [in_tx, in_rx] = rt::make_channel<SessionMessage>(0);
        for (auto& m : messages) EXPECT_EQ(in_tx.try_send(std::move(m)), rt::SendStatus::sent);
        auto task = runtime.spawn(service_file_transfer_task(std::move(in_rx), hub, out_tx, {}, LIMIT));
        return std::pair{std::move(in_tx), std::move(task)};
    };
    auto next_ack = [&]() -> std::optional<SessionMessage> { return runtime.block_on(out_rx.recv_timeout(30s)); };
    const std::string content = "abcdef";
    // Every place taken; one file stops in its middle, the others after
    // their offers.
    std::vector<SessionMessage> stalling;
    // One offer per place fills the cap. Only file 1 then gets a chunk, so stopping mid-file is
    // covered too.
    for (uint64_t id = 1; id <= MAX_INCOMING_TRANSFERS; ++id) {
        stalling.push_back(msg::FileOffer{id, fmt::format("{}.txt", id), content.size(), sha_of(content)});
    }
    stalling.push_back(msg::FileChunk{1, 0, Bytes{'a', 'b', 'c'}});
    auto [stalled_tx, stalled_task] = run_task(std::move(stalling));
    std::set<uint64_t> failed;
    // Expects one refusal per file, each saying the sender stopped, file 1 included; the set
    // checks that no id repeats.
    for (std::size_t i = 0; i < MAX_INCOMING_TRANSFERS; ++i) {
        auto m = next_ack();
        ASSERT_TRUE(m) << "no answer for " << (MAX_INCOMING_TRANSFERS - i) << " files";
        const auto& ack = std::get<msg::FileAck>(*m);
        EXPECT_EQ(ack, refused(ack.transfer_id, "the sender stopped sending"));
        failed.insert(ack.transfer_id);
    }
    EXPECT_EQ(failed.size(), MAX_INCOMING_TRANSFERS);
    // Every staging file, the partly written one for file 1 included, is removed on expiry.
    EXPECT_TRUE(files().empty());  // no partial file left
    EXPECT_EQ(rows().front(), row("1.txt", TransferStatus::failed("the sender stopped sending"), 1, 3, 6));
    { auto gone = std::move(stalled_tx); }
    ASSERT_TRUE(runtime.block_on(stalled_task.join_for(30s)));

    // The places are free again: the next file of the session's hub is taken
    // whole.
    auto [next_tx, next_task] = run_task({msg::FileOffer{100, "next.txt", content.size(), sha_of(content)},
                                          msg::FileChunk{100, 0, Bytes(content.begin(), content.end())}});
    // A new task on the same hub accepts file 100 whole, which shows the expired files gave their
    // places back to the hub.
    auto m = next_ack();
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<msg::FileAck>(*m), accepted(100));
    EXPECT_EQ(test::read_file(download_dir() / "next.txt"), content);
    { auto gone = std::move(next_tx); }
    ASSERT_TRUE(runtime.block_on(next_task.join_for(30s)));
}

TEST_F(TransferTest, OfferRefusedWhenItCannotBeStored) {
    // The text must be longer than the prefix, so some detail follows the fixed words.
    auto starts_with = [](const std::optional<std::string>& text, std::string_view prefix) {
        return text && text->starts_with(prefix) && text->size() > prefix.size();
    };
    // The staging name is taken by a folder that cannot be deleted.
    std::filesystem::create_directories(download_dir() / staging_file_name(4) / "inside");
    ASSERT_TRUE(offer(4, "a.txt", "abc"));
    auto got = acks();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(starts_with(got[0].error, "failed to create staging file: ")) << *got[0].error;
    EXPECT_EQ(rows().back(), row("a.txt", TransferStatus::failed(*got[0].error), 4, 0, 3));

    // The download folder cannot be made: a file stands in its way.
    test::write_file(dir / "blocker", "x");
    // The fixture's hub is replaced by one whose download folder lies under a regular file.
    hub = new_transfer_hub(dir / "blocker" / "sub");
    ASSERT_TRUE(offer(5, "a.txt", "abc"));
    got = acks();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(starts_with(got[0].error, "cannot create download directory: ")) << *got[0].error;
    EXPECT_EQ(rows(), (Rows{row("a.txt", TransferStatus::failed(*got[0].error), 5, 0, 3)}));
}

TEST_F(TransferTest, BadChunksEndTheFile) {
    struct Case {
        uint64_t offset;
        std::size_t len;
        std::string text;
    };
    // The first case's text shows MAX_CHUNK_LEN is 65536: offset 131072 against the expected
    // 65536. The last case fails because 65536 + 65536 exceeds the 65636 bytes declared.
    const Case cases[] = {
        {MAX_CHUNK_LEN * 2, MAX_CHUNK_LEN, "unexpected chunk offset 131072 (expected 65536)"},
        {MAX_CHUNK_LEN, 0, "invalid file chunk size"},
        {MAX_CHUNK_LEN, MAX_CHUNK_LEN + 1, "invalid file chunk size"},
        {MAX_CHUNK_LEN, MAX_CHUNK_LEN, "chunk exceeds declared file size"},
    };
    const std::string content = test::random_bytes(MAX_CHUNK_LEN + 100, 3);
    // The filler is one byte longer than a chunk, so every case's length can be cut from it.
    const std::string filler(MAX_CHUNK_LEN + 1, 'z');
    uint64_t id = 100;
    for (const auto& c : cases) {
        ++id;
        ASSERT_TRUE(offer(id, "f.bin", content));
        ASSERT_TRUE(chunk(id, 0, std::string_view(content).substr(0, MAX_CHUNK_LEN)));
        ASSERT_TRUE(chunk(id, c.offset, std::string_view(filler).substr(0, c.len)));
        EXPECT_EQ(acks(), (Acks{refused(id, c.text)}));
        EXPECT_EQ(rows().back(), row("f.bin", TransferStatus::failed(c.text), id, MAX_CHUNK_LEN, content.size()));
        // A failed file leaves no staging file behind.
        EXPECT_TRUE(files().empty()) << c.text;
        // The sender's later chunks are ignored.
        ASSERT_TRUE(chunk(id, MAX_CHUNK_LEN, std::string_view(content).substr(MAX_CHUNK_LEN)));
        EXPECT_TRUE(acks().empty());
    }
    // A chunk for an id that was never offered changes nothing.
    ASSERT_TRUE(chunk(999, 0, "x"));
    EXPECT_TRUE(acks().empty());
    // One row per case and none for id 999, so a stray chunk creates no row.
    EXPECT_EQ(rows().size(), std::size(cases));
}

// Several chunks handed over at once are stored as if they came one by one:
// a wrong chunk ends its file after the good ones before it, chunks after
// a file's end are ignored, and the files' own order of events holds.
TEST_F(TransferTest, ChunksHandedOverTogetherActAsOneByOne) {
    auto chunk_of = [](uint64_t id, uint64_t offset, std::string_view data) {
        return SessionMessage{msg::FileChunk{id, offset, Bytes(data.begin(), data.end())}};
    };
    auto run = [&](std::vector<SessionMessage> messages) {
        // Hands every message to the engine in one call, not one call per chunk.
        return runtime.block_on(file_transfer_engine_run(hub, std::move(messages), out_tx));
    };
    const std::string content = test::random_bytes(MAX_CHUNK_LEN * 2 + 100, 5);
    const std::string_view whole(content);
    const std::string small = "small file";

    ASSERT_TRUE(offer(1, "bad.bin", content));
    // The good first chunk is kept in the count. The bad offset 7 ends the file at MAX_CHUNK_LEN
    // transferred, and the valid third chunk after it is ignored.
    ASSERT_TRUE(run({chunk_of(1, 0, whole.substr(0, MAX_CHUNK_LEN)), chunk_of(1, 7, whole.substr(0, 10)),
                     chunk_of(1, MAX_CHUNK_LEN, whole.substr(MAX_CHUNK_LEN))}));
    const std::string wrong = "unexpected chunk offset 7 (expected 65536)";
    EXPECT_EQ(acks(), (Acks{refused(1, wrong)}));
    EXPECT_EQ(rows().back(), row("bad.bin", TransferStatus::failed(wrong), 1, MAX_CHUNK_LEN, content.size()));
    EXPECT_TRUE(files().empty());

    ASSERT_TRUE(offer(2, "a.bin", content));
    ASSERT_TRUE(offer(3, "b.txt", small));
    ASSERT_TRUE(run({chunk_of(2, 0, whole.substr(0, MAX_CHUNK_LEN)),
                     chunk_of(2, MAX_CHUNK_LEN, whole.substr(MAX_CHUNK_LEN, MAX_CHUNK_LEN)),
                     chunk_of(3, 0, small), chunk_of(2, 2 * MAX_CHUNK_LEN, whole.substr(2 * MAX_CHUNK_LEN)),
                     chunk_of(2, content.size(), "beyond the end")}));
    // File 3 finishes inside the batch before file 2, so the acks follow completion order. The
    // chunk past file 2's end brings no second answer.
    EXPECT_EQ(acks(), (Acks{accepted(3), accepted(2)}));
    EXPECT_EQ(test::read_file(download_dir() / "a.bin"), content);
    EXPECT_EQ(test::read_file(download_dir() / "b.txt"), small);
    EXPECT_EQ(files(), (Names{"a.bin", "b.txt"}));
}

TEST_F(TransferTest, ChecksumMismatchLeavesNoFile) {
    ASSERT_TRUE(engine(msg::FileOffer{1, "f.bin", 4, sha_of("abcd")}));
    ASSERT_TRUE(chunk(1, 0, "abce"));
    EXPECT_EQ(acks(), (Acks{refused(1, "SHA-256 checksum mismatch")}));
    EXPECT_EQ(rows(), (Rows{row("f.bin", TransferStatus::failed("SHA-256 checksum mismatch"), 1, 4, 4)}));
    EXPECT_TRUE(files().empty());
}

TEST_F(TransferTest, SameNameGetsTheNextFreeName) {
    std::filesystem::create_directories(download_dir());
    test::write_file(download_dir() / "old.txt", "mine");
    test::write_file(download_dir() / "old (1).txt", "mine too");
    ASSERT_TRUE(offer(1, "report.pdf", "first"));
    ASSERT_TRUE(offer(2, "report.pdf", "second"));  // the first one's name is reserved
    ASSERT_TRUE(offer(3, "old.txt", "third"));
    ASSERT_TRUE(chunk(2, 0, "second"));
    ASSERT_TRUE(chunk(1, 0, "first"));
    ASSERT_TRUE(chunk(3, 0, "third"));
    // Acks follow the order of the final chunks. Names, though, go by offer order: the first offer
    // keeps "report.pdf" though it finished second.
    EXPECT_EQ(acks(), (Acks{accepted(2), accepted(1), accepted(3)}));
    EXPECT_EQ(test::read_file(download_dir() / "report.pdf"), "first");
    EXPECT_EQ(test::read_file(download_dir() / "report (1).pdf"), "second");
    EXPECT_EQ(test::read_file(download_dir() / "old (2).txt"), "third");
    // The user's "old.txt" and "old (1).txt" are never overwritten; the new file takes "old
    // (2).txt".
    EXPECT_EQ(test::read_file(download_dir() / "old.txt"), "mine");
    EXPECT_EQ(rows()[1].filename, "report (1).pdf");
    EXPECT_EQ(rows()[2].filename, "old (2).txt");
}

// Counts the hook's calls and runs `before` ahead of the step numbered `at`.
struct TestHook {
    // Shared, so every copy of the hook handed to the engine counts into the one counter the test
    // reads.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    int at = -1;
    std::function<void()> before;

    FileStepHook hook() const {
        // Steps are numbered from 1. before runs just ahead of the step whose number equals at,
        // and the default at of -1 never matches. Each step runs and returns Ok.
        return [calls = calls, at = at, before = before](const std::function<void()>& step) -> Result<void, IoError> {
            if (++*calls == at) before();
            step();
            return Ok{};
        };
    }
};

TEST_F(TransferTest, AFileThatAppearsBeforeTheMoveIsKept) {
    TestHook h;
    ASSERT_TRUE(offer(1, "report.pdf", "payload"));
    // The last chunk's steps: write, flush and close, pick the name, move.
    h.at = 4;
    // A file takes the chosen name after it is picked but before the move.
    h.before = [&] { test::write_file(download_dir() / "report.pdf", "someone else's"); };
    ASSERT_TRUE(chunk(1, 0, "payload", h.hook()));
    EXPECT_EQ(*h.calls, 6);  // and again: pick the next name, move
    EXPECT_EQ(acks(), (Acks{accepted(1)}));
    EXPECT_EQ(test::read_file(download_dir() / "report.pdf"), "someone else's");
    EXPECT_EQ(test::read_file(download_dir() / "report (1).pdf"), "payload");
    EXPECT_EQ(rows(), (Rows{row("report (1).pdf", TransferStatus::completed(), 1, 7, 7)}));
    // The outside file keeps its name, and the received one sits beside it.
    EXPECT_EQ(files(), (Names{"report (1).pdf", "report.pdf"}));
}

TEST_F(TransferTest, CancelWhileAChunkIsWritten) {
    const std::string content = test::random_bytes(2 * MAX_CHUNK_LEN, 5);
    ASSERT_TRUE(offer(1, "f.bin", content));
    TestHook h;
    // Cancelling during the first chunk's write means no ack is sent and the staging file is
    // removed. The row fails with "session closed", counting 0 bytes transferred.
    h.at = 1;  // the write
    h.before = [&] { cancel_incoming_transfers(*hub); };
    ASSERT_TRUE(chunk(1, 0, std::string_view(content).substr(0, MAX_CHUNK_LEN), h.hook()));
    EXPECT_TRUE(acks().empty());
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(rows(), (Rows{row("f.bin", TransferStatus::failed("session closed"), 1, 0, content.size())}));

    // The same at the last chunk: the file is not moved into place.
    ASSERT_TRUE(offer(2, "g.bin", "last"));
    TestHook h2;
    h2.at = 1;
    h2.before = h.before;
    ASSERT_TRUE(chunk(2, 0, "last", h2.hook()));
    EXPECT_TRUE(acks().empty());
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(rows().back(), row("g.bin", TransferStatus::failed("session closed"), 2, 0, 4));
}

TEST_F(TransferTest, AnEngineCallStoppedHalfWayLeavesNoStagingFile) {
    ASSERT_TRUE(offer(1, "f.bin", "abc"));
    // entered tells the test the hook was reached, and go holds the hook there until the call is
    // aborted.
    std::promise<void> entered, go;
    auto resume = go.get_future().share();
    TestHook h;
    h.at = 1;  // the write of the last chunk
    h.before = [&] {
        entered.set_value();
        resume.wait();
    };
    auto call = runtime.spawn(file_transfer_engine(hub, msg::FileChunk{1, 0, Bytes{'a', 'b', 'c'}}, out_tx, h.hook()));
    entered.get_future().wait();
    // The abort lands while the engine call waits inside the hook. Once released, the call ends as
    // aborted, with no staging file and no ack.
    call.abort();
    go.set_value();
    auto joined = runtime.block_on(call.join_for(std::chrono::seconds(30)));
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, rt::JoinError::Kind::aborted);
    EXPECT_TRUE(files().empty());
    EXPECT_TRUE(acks().empty());
    // The row is checked only after cancel_incoming_transfers, which marks it failed with "session
    // closed".
    cancel_incoming_transfers(*hub);
    EXPECT_EQ(rows(), (Rows{row("f.bin", TransferStatus::failed("session closed"), 1, 0, 3)}));
}

TEST_F(TransferTest, EveryFileStepGoesThroughTheHook) {
    TestHook h;
    const std::string content = test::random_bytes(MAX_CHUNK_LEN + 1, 9);
    ASSERT_TRUE(offer(1, "f.bin", content, h.hook()));
    ASSERT_TRUE(chunk(1, 0, std::string_view(content).substr(0, MAX_CHUNK_LEN), h.hook()));
    ASSERT_TRUE(chunk(1, MAX_CHUNK_LEN, std::string_view(content).substr(MAX_CHUNK_LEN), h.hook()));
    EXPECT_EQ(acks(), (Acks{accepted(1)}));
    // Folder, name search, staging file; two writes; flush, name, move.
    EXPECT_EQ(*h.calls, 8);

    // A hook that cannot take the user's rights: nothing is created.
    FileStepHook denied = [](const std::function<void()>&) -> Result<void, IoError> {
        return Err{IoError::custom(IoErrorKind::PermissionDenied, "no console user")};
    };
    hub = new_transfer_hub(dir / "elsewhere");
    ASSERT_TRUE(offer(2, "g.bin", "abc", denied));
    EXPECT_EQ(acks(), (Acks{refused(2, "cannot create download directory: no console user")}));
    // The download folder is never made, because its creation was a step the hook did not run.
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST_F(TransferTest, ServiceTaskHandlesMessagesInOrderUntilClosed) {
    auto [in_tx, in_rx] = rt::make_channel<SessionMessage>(256);
    // Closing the channel is what ends the task; the join waits until all three messages are
    // handled.
    auto task = runtime.spawn(service_file_transfer_task(std::move(in_rx), hub, out_tx));
    const std::string content = "hello";
    ASSERT_EQ(in_tx.try_send(SessionMessage{msg::FileOffer{5, "h.txt", content.size(), sha_of(content)}}),
              rt::SendStatus::sent);
    ASSERT_EQ(in_tx.try_send(SessionMessage{msg::FileChunk{5, 0, Bytes(content.begin(), content.end())}}),
              rt::SendStatus::sent);
    // The ping reaches the file task along with the file messages and adds no ack.
    ASSERT_EQ(in_tx.try_send(SessionMessage{msg::SessionPing{1}}), rt::SendStatus::sent);
    { auto gone = std::move(in_tx); }
    ASSERT_TRUE(runtime.block_on(task.join_for(std::chrono::seconds(30))));
    EXPECT_EQ(acks(), (Acks{accepted(5)}));
    EXPECT_EQ(test::read_file(download_dir() / "h.txt"), content);
}

}  // namespace
}  // namespace norva
