/*
 * Tests the transfer hub. They cover where received files go, as derived from environment
 * variables, and how rows in the transfer list are updated, capped and shortened. They also cover
 * how outgoing sends are judged when a session ends, the text of transfer errors, and how incoming
 * transfers and their staging files are cancelled or cleaned up. Most tests lock hub->mu to seed
 * or read hub->state directly, then release it before calling functions that take the whole hub,
 * such as apply_file_ack or transfer_list_snapshot. The TransferTest cases drive incoming files
 * through the fixture's offer and chunk helpers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/file_sys.hpp"
#include "session/transfer_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/under_wine.hpp"

namespace norva {
namespace {

using test::hub_with;
using test::row;
using test::ScopedEnv;
using test::TransferTest;
using Path = std::filesystem::path;
using Dir = TransferDirection;

// A set USERPROFILE wins over HOME; for example {"/users/bob", "/home/ann"} gives
// /users/bob/Downloads/norva-received. A variable that is empty or unset leads to the bare
// relative name instead.
TEST(ReceivedFilesDir, FollowsTheProfileVariables) {
    struct Case {
        std::optional<std::string> userprofile, home;
        Path expected;
    };
    // The result when no profile variable gives a usable folder: only the folder name, with no
    // parent.
    const Path rel = "norva-received";
    const Case cases[] = {
        {std::nullopt, "/home/ann", Path("/home/ann") / "Downloads" / "norva-received"},
        {"/users/bob", "/home/ann", Path("/users/bob") / "Downloads" / "norva-received"},
        // An empty USERPROFILE is read, so HOME is not looked at.
        {"", "/home/ann", rel},
        {std::nullopt, "", rel},
        {std::nullopt, std::nullopt, rel},
    };
    for (const auto& c : cases) {
        // Both ScopedEnv objects live inside the loop body, so each case starts from its own pair
        // of values.
        ScopedEnv up("USERPROFILE", c.userprofile);
        ScopedEnv home("HOME", c.home);
        // The streamed text names the failing case, and prints unset variables as <unset>.
        EXPECT_EQ(received_files_dir(), c.expected)
            << "USERPROFILE=" << c.userprofile.value_or("<unset>") << " HOME=" << c.home.value_or("<unset>");
    }
}

// USERPROFILE is fixed so that the case with no base has a known answer to compare with
// received_files_dir().
TEST(ReceivedFilesDir, ConsoleUserFallsBackToTheBaseOrTheCurrentUser) {
    ScopedEnv up("USERPROFILE", "/users/bob");
    // When a console user is found, its profile decides the folder and the /data base passed in is
    // not used.
    if (auto profile = sys::console_user_profile_dir()) {
        // Wine answers for its own user; a real console session is needed
        // for the fallback.
        std::printf("[ NOTE ] a console user was found; only the found folder is checked\n");
        EXPECT_EQ(received_dir_for_console_user(Path("/data")), *profile / "Downloads" / "norva-received");
        return;
    }
    // With no console user, a base gives base/received; with no base, the answer is the current
    // user's folder, here under /users/bob.
    EXPECT_EQ(received_dir_for_console_user(Path("/data")), Path("/data") / "received");
    EXPECT_EQ(received_dir_for_console_user(std::nullopt), received_files_dir());
}

// Two outgoing rows share id 7; only the one added last ("new") is changed. The incoming row with
// id 7 and the row with id 8 stay as they were.
TEST(TransferList, ChangesOnlyTheNewestMatchingRow) {
    auto hub = new_transfer_hub("dl");
    {
        // The lock is held only to write the state directly, and is released at the end of the
        // block before any call that takes the hub.
        std::lock_guard lk(hub->mu);
        hub->state.transfers = {
            row("old", TransferStatus::in_progress(), 7, 10, 100, Dir::Outgoing),
            row("in", TransferStatus::in_progress(), 7, 5, 50, Dir::Incoming),
            row("new", TransferStatus::in_progress(), 7, 20, 100, Dir::Outgoing),
            row("other", TransferStatus::in_progress(), 8, 0, 10, Dir::Outgoing),
        };
        hub->state.active_outgoing = {7, 8};
        // A nullopt status keeps the row in progress; 30 replaces 20 as the transferred count, and
        // the row's name becomes "renamed".
        transfer_list_update(hub->state.transfers, Dir::Outgoing, 7, 30, std::nullopt, "renamed");
        // No row has id 99, so this call leaves the list exactly as it was.
        transfer_list_update(hub->state.transfers, Dir::Outgoing, 99, 1, TransferStatus::completed());
    }
    // A rejection with no text fails the same newest row with "rejected by receiver", keeps its 30
    // bytes, and removes 7 from active_outgoing.
    apply_file_ack(*hub, 7, false, std::nullopt);
    EXPECT_EQ(transfer_list_snapshot(*hub),
              (std::vector<TransferEntry>{
                  row("old", TransferStatus::in_progress(), 7, 10, 100, Dir::Outgoing),
                  row("in", TransferStatus::in_progress(), 7, 5, 50, Dir::Incoming),
                  row("renamed", TransferStatus::failed("rejected by receiver"), 7, 30, 100, Dir::Outgoing),
                  row("other", TransferStatus::in_progress(), 8, 0, 10, Dir::Outgoing),
              }));
    std::lock_guard lk(hub->mu);
    // Only id 8 is left, because the ack for 7 removed it.
    EXPECT_EQ(hub->state.active_outgoing, (std::set<uint64_t>{8}));
}

TEST(TransferList, AcksAndEarlyFinish) {
    auto hub = hub_with(
        {
            row("a", TransferStatus::in_progress(), 1, 40, 100, Dir::Outgoing),
            row("b", TransferStatus::in_progress(), 2, 40, 100, Dir::Outgoing),
            row("c", TransferStatus::in_progress(), 3, 3 * 65536, 300000, Dir::Outgoing),
            row("d", TransferStatus::in_progress(), 4, 0, 9, Dir::Incoming),
        },
        {1, 2, 3, 4});
    // An accepted ack sets transferred to the total (40 becomes 100) and marks the row completed;
    // the text passed with it is not used.
    apply_file_ack(*hub, 1, true, "ignored text");  // accepted: all bytes, text dropped
    // A rejection with a text uses that text as the failure reason and keeps the 40 bytes already
    // counted.
    apply_file_ack(*hub, 2, false, "disk full");
    // Finishing with a failure sets this row's transferred count from 3 * 65536 = 196608 back to
    // 0.
    transfer_list_finish(*hub, 3, TransferStatus::failed("file transfer channel closed"));
    // Id 4 has only an incoming row, which stays in progress; the ack still removes 4 from the id
    // set.
    apply_file_ack(*hub, 4, true, std::nullopt);  // no outgoing row: only the id set changes
    EXPECT_EQ(transfer_list_snapshot(*hub),
              (std::vector<TransferEntry>{
                  row("a", TransferStatus::completed(), 1, 100, 100, Dir::Outgoing),
                  row("b", TransferStatus::failed("disk full"), 2, 40, 100, Dir::Outgoing),
                  row("c", TransferStatus::failed("file transfer channel closed"), 3, 0, 300000, Dir::Outgoing),
                  row("d", TransferStatus::in_progress(), 4, 0, 9, Dir::Incoming),
              }));
    std::lock_guard lk(hub->mu);
    // All four ids are gone: three through acks and one through transfer_list_finish.
    EXPECT_TRUE(hub->state.active_outgoing.empty());
}

// At a session's end, after its link wrote its last: a file whose bytes the
// link all wrote and that the peer has not confirmed is unconfirmed; one
// handed whole to the session but not all written is cut off, whatever the
// rows' progress said before; one still being handed over is left to its
// send, which learns then that it was cut off. Progress counts only what
// the link wrote, and only of files in progress.
TEST(TransferList, TheEndJudgesOutgoingFilesByWhatTheLinkWrote) {
    const auto in_progress = TransferStatus::in_progress();
    // Ids 7 and 8 are not in the active set: 7 is already completed, and 8 is the incoming row.
    auto hub = hub_with(
        {
            row("left", in_progress, 1, 0, 100, Dir::Outgoing),
            row("queued", in_progress, 2, 0, 100, Dir::Outgoing),
            row("streaming", in_progress, 3, 0, 100, Dir::Outgoing),
            row("empty", in_progress, 4, 0, 0, Dir::Outgoing),
            row("empty queued", in_progress, 5, 0, 0, Dir::Outgoing),
            row("written first", in_progress, 6, 0, 7, Dir::Outgoing),
            row("done", TransferStatus::completed(), 7, 100, 100, Dir::Outgoing),
            row("in", in_progress, 8, 3, 9, Dir::Incoming),
            row("answered first", in_progress, 9, 0, 5, Dir::Outgoing),
        },
        {1, 2, 3, 4, 5, 6, 9});
    // The ack for 9 comes before its hand-over is noted; the row completes at 5 of 5, and the
    // later note still returns true.
    apply_file_ack(*hub, 9, true, std::nullopt);  // before its send noted the hand-over
    for (const uint64_t id : {1, 2, 4, 5, 9}) EXPECT_TRUE(note_outgoing_handed(*hub, id));
    // Each pair is an id and the end offset the link has written so far. Id 1 reaches its full 100
    // bytes; id 2 stops at 60 of 100. Ids 3 and 6 were never handed over, and 7 and 8 are not
    // outgoing rows in progress.
    const std::pair<uint64_t, uint64_t> written[] = {{1, 50}, {1, 100}, {2, 60}, {3, 40}, {4, 0},
                                                     {6, 7},  {7, 30},  {8, 9}};
    for (const auto& [id, end] : written) note_outgoing_written(*hub, id, end);
    // Row index 1 is "queued" (id 2), which shows that written progress moves the count to 60
    // before the end.
    EXPECT_EQ(transfer_list_snapshot(*hub).at(1).transferred, 60u);

    // The stored reason appears later with the prefix "session ended: ".
    note_session_end(*hub, "nothing received from the host for 15000 ms");
    const EndedSends ended = end_outgoing_sends(*hub);
    const std::string text = "session ended: nothing received from the host for 15000 ms";
    // These rows were written whole, however they got there: "left" at 100 of 100, "empty" at 0 of
    // 0 with a noted write, and "written first" at 7 of 7 although it was never handed over.
    EXPECT_EQ(ended.unconfirmed, (std::vector<std::string>{"left", "empty", "written first"}));
    // These rows were handed over but not fully written: "queued" stopped at 60 of 100 and drops
    // back to 0, and "empty queued" never had a write noted.
    EXPECT_EQ(ended.cut_off, (std::vector<std::string>{"queued", "empty queued"}));
    EXPECT_EQ(ended.error, text);
    // "streaming" was written to 40 but never handed over, so it stays in progress with 40. Its
    // own later hand-over returns false.
    EXPECT_FALSE(note_outgoing_handed(*hub, 3));  // its send is cut off
    EXPECT_TRUE(note_outgoing_handed(*hub, 6));   // judged whole already
    EXPECT_EQ(transfer_list_snapshot(*hub),
              (std::vector<TransferEntry>{
                  row("left", TransferStatus::unconfirmed(text), 1, 100, 100, Dir::Outgoing),
                  row("queued", TransferStatus::cut_off(text), 2, 0, 100, Dir::Outgoing),
                  row("streaming", in_progress, 3, 40, 100, Dir::Outgoing),
                  row("empty", TransferStatus::unconfirmed(text), 4, 0, 0, Dir::Outgoing),
                  row("empty queued", TransferStatus::cut_off(text), 5, 0, 0, Dir::Outgoing),
                  row("written first", TransferStatus::unconfirmed(text), 6, 7, 7, Dir::Outgoing),
                  row("done", TransferStatus::completed(), 7, 100, 100, Dir::Outgoing),
                  row("in", in_progress, 8, 3, 9, Dir::Incoming),
                  row("answered first", TransferStatus::completed(), 9, 5, 5, Dir::Outgoing),
              }));
    std::lock_guard lk(hub->mu);
    // Only id 3 remains active, because its send still has to learn that it was cut off; the
    // stages of every send are cleared.
    EXPECT_EQ(hub->state.active_outgoing, (std::set<uint64_t>{3}));
    EXPECT_TRUE(hub->state.send_stages.empty());
}

// Rows in progress are never dropped; finished rows are capped at MAX_FINISHED_TRANSFER_ROWS, and
// the oldest ones go first.
TEST(TransferList, KeepsTransfersInProgressAndTheNewestFinishedRows) {
    auto hub = new_transfer_hub("dl");
    std::lock_guard lk(hub->mu);
    auto& list = hub->state.transfers;
    transfer_list_add(list, row("slow", TransferStatus::in_progress(), 1000, 0, 9, Dir::Incoming));
    transfer_list_add(list, row("out", TransferStatus::in_progress(), 1001, 0, 9, Dir::Outgoing));
    // Fifty more finished rows than the cap, so ids 1 to 50 should be dropped.
    const uint64_t finished = MAX_FINISHED_TRANSFER_ROWS + 50;
    for (uint64_t id = 1; id <= finished; ++id) {
        // Odd ids complete and even ids fail; both count as finished against the cap.
        transfer_list_add(list, row("f", id % 2 ? TransferStatus::completed() : TransferStatus::failed("x"), id, 0,
                                    1, Dir::Incoming));
    }
    ASSERT_EQ(list.size(), MAX_FINISHED_TRANSFER_ROWS + 2);
    EXPECT_EQ(list[0].transfer_id, 1000u);  // in progress: kept however old
    EXPECT_EQ(list[1].transfer_id, 1001u);
    // With 50 dropped, the oldest finished row kept is id 51, which sits after the two rows in
    // progress.
    EXPECT_EQ(list[2].transfer_id, finished - MAX_FINISHED_TRANSFER_ROWS + 1);  // the oldest finished went
    EXPECT_EQ(list.back().transfer_id, finished);

    // A row that finishes pushes the oldest finished one out.
    transfer_list_update(list, Dir::Incoming, 1000, 9, TransferStatus::completed());
    // Row 1000 finishing makes MAX + 1 finished rows; one is dropped and the list shrinks by one.
    ASSERT_EQ(list.size(), MAX_FINISHED_TRANSFER_ROWS + 1);
    EXPECT_EQ(list[0].transfer_id, 1000u);
    // Row 1000 keeps its place at index 0. Index 1 is still 1001, and index 2 moves on from id 51
    // to id 52.
    EXPECT_EQ(list[2].transfer_id, finished - MAX_FINISHED_TRANSFER_ROWS + 2);
}

// The limit counts e_acute units, not bytes: 255 of them (510 bytes) stay whole. A longer name
// keeps its first 254 characters plus the ellipsis, so its shown length is 255 again.
TEST(TransferList, RowNamesAreCutToTheirShownLength) {
    const std::string e_acute = "\xC3\xA9";
    auto times = [](const std::string& unit, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    const std::string ellipsis = "\xE2\x80\xA6";
    struct Case {
        std::string name, shown;
    };
    const Case cases[] = {
        {"", ""},
        {"a.txt", "a.txt"},
        {std::string(255, 'a'), std::string(255, 'a')},
        {std::string(256, 'a'), std::string(254, 'a') + ellipsis},
        {times(e_acute, 255), times(e_acute, 255)},
        {times(e_acute, 300), times(e_acute, 254) + ellipsis},
        {std::string(15 << 20, 'n'), std::string(254, 'n') + ellipsis},
    };
    for (const auto& c : cases) EXPECT_EQ(row_file_name(c.name), c.shown) << c.name.size();

    auto hub = new_transfer_hub("dl");
    // A 1 MiB name passed when a row is pushed is stored already cut.
    transfer_list_push(*hub, 1, std::string(1 << 20, 'x'), 5, TransferStatus::failed("invalid or unsafe filename"));
    std::lock_guard lk(hub->mu);
    const auto& kept = hub->state.transfers.at(0).filename;
    EXPECT_EQ(kept, std::string(254, 'x') + ellipsis);
    // A capacity under 4096 shows that the stored string does not keep the buffer of the 1 MiB
    // original.
    EXPECT_LT(kept.capacity(), 4096u);  // the long name's buffer is not held

}

// Each variant's text is checked both from format_transfer_error and through fmt formatting of the
// error itself.
TEST(TransferErrorText, EachVariant) {
    const std::pair<TransferError, std::string> cases[] = {
        {TransferError{IoError::custom(IoErrorKind::NotFound, "no such file")}, "file I/O error: no such file"},
        {TransferError{ProtocolError::invalid_filename()}, "protocol error: invalid filename"},
        {TransferError{TransferError::ChannelClosed{}}, "file transfer channel closed"},
        {TransferError{TransferError::InvalidFile{"missing UTF-8 filename"}}, "invalid file: missing UTF-8 filename"},
    };
    for (const auto& [err, text] : cases) {
        EXPECT_EQ(format_transfer_error(err), text);
        EXPECT_EQ(fmt::format("Send failed: {}", err), "Send failed: " + text);
    }
}

TEST_F(TransferTest, CancelFailsUnfinishedIncomingRowsAndDeletesStaging) {
    const std::string content = test::random_bytes(3 * MAX_CHUNK_LEN, 1);
    // File 1 gets only its first chunk of three, so it is still unfinished when the cancel comes.
    ASSERT_TRUE(offer(1, "a.bin", content));
    ASSERT_TRUE(chunk(1, 0, std::string_view(content).substr(0, MAX_CHUNK_LEN)));
    ASSERT_TRUE(offer(2, "b.bin", "hi"));
    ASSERT_TRUE(chunk(2, 0, "hi"));  // completed
    ASSERT_TRUE(offer(3, "c.bin", "xyz"));
    // A chunk at offset 5 when offset 0 is expected fails file 3 with the text shown below.
    ASSERT_TRUE(chunk(3, 5, "x"));  // failed
    (void)acks();
    {
        // A file whose chunk is being handled right now is outside the map.
        std::lock_guard lk(hub->mu);
        // Row 4 exists only in the list and not in the incoming map; the cancel still fails it,
        // and adds 4 to cancelled_incoming.
        hub->state.transfers.push_back(row("busy.bin", TransferStatus::in_progress(), 4, 0, 9));
        hub->state.transfers.push_back(row("out.bin", TransferStatus::in_progress(), 5, 0, 9, Dir::Outgoing));
    }
    // File 1's staging file exists before the cancel, so its absence afterwards comes from
    // cancel_incoming_transfers.
    ASSERT_TRUE(std::filesystem::exists(download_dir() / staging_file_name(1)));

    cancel_incoming_transfers(*hub);

    EXPECT_EQ(rows(), (std::vector<TransferEntry>{
                          row("a.bin", TransferStatus::failed("session closed"), 1, MAX_CHUNK_LEN, content.size()),
                          row("b.bin", TransferStatus::completed(), 2, 2, 2),
                          row("c.bin", TransferStatus::failed("unexpected chunk offset 5 (expected 0)"), 3, 0, 3),
                          row("busy.bin", TransferStatus::failed("session closed"), 4, 0, 9),
                          row("out.bin", TransferStatus::in_progress(), 5, 0, 9, Dir::Outgoing),
                      }));
    // Only the completed b.bin is left; file 1's staging file was deleted, and the failed c.bin
    // left no file.
    EXPECT_EQ(files(), (std::vector<std::string>{"b.bin"}));
    {
        std::lock_guard lk(hub->mu);
        EXPECT_EQ(hub->state.cancelled_incoming, (std::set<uint64_t>{1, 4}));
        EXPECT_TRUE(hub->state.incoming.empty());
    }
    // Later chunks of a cancelled file are ignored.
    ASSERT_TRUE(chunk(1, MAX_CHUNK_LEN, std::string_view(content).substr(MAX_CHUNK_LEN, MAX_CHUNK_LEN)));
    // The chunk helper succeeds, but the hub sends no ack and writes nothing for a cancelled id.
    EXPECT_TRUE(acks().empty());
    EXPECT_EQ(files(), (std::vector<std::string>{"b.bin"}));
}

TEST_F(TransferTest, ReleasingTheHubDeletesStagingFiles) {
    ASSERT_TRUE(offer(1, "a.bin", "abcdef"));
    ASSERT_TRUE(offer(2, "b.bin", "ghijkl"));
    ASSERT_TRUE(chunk(2, 0, "ghi"));
    // An offer alone creates a staging file named from the id, even before any chunk arrives (file
    // 1).
    EXPECT_EQ(files(), (std::vector<std::string>{staging_file_name(1), staging_file_name(2)}));
    hub.reset();
    // Dropping the fixture's pointer to the hub deletes both staging files.
    EXPECT_TRUE(files().empty());
}

// A user who owns the received-files folder moves the open staging file
// away, puts a link to another folder in place of the received-files folder
// and ends the session. However the session ends, the clean-up deletes only
// the file it made: a file of the staging name in that other folder survives.
TEST_F(TransferTest, CleanUpNeverFollowsAReplacedFolder) {
    using namespace std::chrono_literals;
    // The hook never runs the step it is given; it always answers PermissionDenied.
    FileStepHook denied = [](const std::function<void()>&) -> Result<void, IoError> {
        return Err{IoError::custom(IoErrorKind::PermissionDenied, "no console user")};
    };
    struct Case {
        const char* how;
        std::function<void(std::shared_ptr<TransferHub>&)> end;
    };
    // The three ways the session ends here; the third uses a 0 ms limit, so the one stalled
    // transfer expires at once with the step refused.
    const Case cases[] = {
        {"session closed", [](auto& h) { cancel_incoming_transfers(*h); }},
        {"hub released", [](auto& h) { h.reset(); }},
        // The user's rights are gone: the failed file is dropped as the service.
        {"step refused",
         [&](auto& h) { EXPECT_EQ(runtime.block_on(expire_stalled_transfers(h, out_tx, 0ms, denied)), 1u); }},
    };
    // Each case gets its own numbered base folder, so the cases cannot disturb one another.
    int n = 0;
    for (const auto& c : cases) {
        const Path base = dir / std::to_string(++n);
        const Path received = base / "norva-received";
        const Path victim = base / "victim";
        const Path moved = base / "moved.part";
        hub = new_transfer_hub(received);
        ASSERT_TRUE(offer(1, "a.bin", "abcdef"));
        ASSERT_TRUE(chunk(1, 0, "abc"));
        const std::string staging = staging_file_name(1);
        // The staging file is moved while it is still open, and received is then removed, which
        // leaves the path free for the replacement.
        ASSERT_TRUE(sys::rename_no_replace(received / staging, moved));
        ASSERT_TRUE(std::filesystem::remove(received));
        std::filesystem::create_directories(victim);
        // The victim folder holds a file with exactly the staging name, so a clean-up that
        // followed the path would hit it.
        test::write_file(victim / staging, "victim");
#ifdef _WIN32
        // No links under Wine: a new folder in its place shows the same.
        std::filesystem::rename(victim, received);
        const Path victim_file = received / staging;
#else
        // received becomes a link to victim, so received/staging resolves to the victim's file.
        std::filesystem::create_directory_symlink(victim, received);
        const Path victim_file = victim / staging;
#endif
        c.end(hub);
        // In every ending, the victim's file still holds "victim".
        EXPECT_EQ(test::read_file(victim_file), "victim") << c.how;
#ifdef _WIN32
        // The handle follows the file it made (not under Wine: see the
        // platform's tests).
        if (!test::under_wine()) {
            // On Windows outside Wine, the moved staging file itself is deleted, even though it
            // now lives at another path.
            EXPECT_FALSE(std::filesystem::exists(moved)) << c.how;
        }
#endif
    }
}

}  // namespace
}  // namespace norva
