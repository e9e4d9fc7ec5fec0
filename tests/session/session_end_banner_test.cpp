// The banner at a session's end: the session's own headline, the sends its
// end cut off and the files it left unconfirmed arrive from different tasks
// in any order; the banner shows nothing before the end is known, and then
// names them all, whichever came last.
#include <cctype>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "session/transfer_hub.hpp"
#include "session/ui_state.hpp"

namespace norva {
namespace {

// One thing the banner learns: the session's end (with its headline, or
// none when the person ended it), or a send it cut off.
struct EndOf {
    // A missing headline stands for an end the person chose; the row "the person's own end alone"
    // expects that end, with nothing cut off, to leave the banner as it was.
    std::optional<std::string> headline;
};
// The test hands CutOff names to note_send_cut_off and Unconfirmed names to note_send_unconfirmed;
// the expected banners list them apart, as "Not sent" and "Not confirmed".
struct CutOff {
    std::string name;
};
struct Unconfirmed {
    std::string name;
};
using Learnt = std::variant<EndOf, CutOff, Unconfirmed>;

// SILENCE is the headline of an end. CUT_OFF_ERROR holds the same words in lower case and is the
// error each cut-off send carries. The rows expect that error in the banner only when the end has
// no headline, as in "Send failed: a.bin, b.bin: " + CUT_OFF_ERROR.
const std::string SILENCE = "Session ended: nothing received from the host for 15000 ms";
const std::string CUT_OFF_ERROR = "session ended: nothing received from the host for 15000 ms";

// One row holds the things learnt, in the order they arrive, and the banner expected after all of
// them.
struct EndBannerCase {
    const char* what;
    std::vector<Learnt> learnt;
    std::optional<std::string> banner;  // none: left as it was
    BannerKind kind = BannerKind::Info;
};

// gtest finds this PrintTo by argument-dependent lookup and uses it to show a failing row by its
// words instead of its raw bytes.
void PrintTo(const EndBannerCase& c, std::ostream* os) { *os << c.what; }

// A row's words as a test name.
std::string case_name(const char* what) {
    std::string name;
    // Each character that is not a letter or digit becomes '_', because gtest parameter names may
    // hold only alphanumerics and underscores; "the end alone" becomes "the_end_alone". The cast
    // to unsigned char keeps isalnum defined for negative char values.
    for (const char ch : std::string(what)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

class SessionEndBanner : public ::testing::TestWithParam<EndBannerCase> {};

TEST_P(SessionEndBanner, NamesTheEndAndEverySendItCutOff) {
    const EndBannerCase& c = GetParam();
    // Each row gets fresh UI state and a single hub, so everything the row learns belongs to one
    // session.
    SharedUiState ui;
    const auto hub = new_transfer_hub("received");
    // Items are fed in the row's own order. Several rows hold the same items in different orders
    // and expect the same banner.
    for (const Learnt& l : c.learnt) {
        if (const auto* end = std::get_if<EndOf>(&l)) {
            note_session_end_banner(ui, hub, end->headline);
        } else if (const auto* cut = std::get_if<CutOff>(&l)) {
            note_send_cut_off(ui, hub, cut->name, CUT_OFF_ERROR);
        } else {
            note_send_unconfirmed(ui, hub, std::get<Unconfirmed>(l).name, CUT_OFF_ERROR);
        }
    }
    // Both sides are optionals, so a row that expects no banner requires the banner to stay empty.
    EXPECT_EQ(ui.banner, c.banner);
    if (c.banner) {
        EXPECT_EQ(ui.banner_kind, c.kind);
    }
}

// Per the rows, the kind is Error whenever a send was cut off and Info when only unconfirmed files
// are named. After three names the rest are counted, so five cut-off sends give "1.bin, 2.bin,
// 3.bin and 2 more".
INSTANTIATE_TEST_SUITE_P(
    Orders, SessionEndBanner,
    ::testing::Values(
        EndBannerCase{"the end alone", {EndOf{SILENCE}}, SILENCE, BannerKind::Info},
        EndBannerCase{"the person's own end alone", {EndOf{}}, std::nullopt},
        EndBannerCase{"a send cut off, then the end",
                      {CutOff{"big2g.bin"}, EndOf{SILENCE}},
                      SILENCE + ". Not sent: big2g.bin",
                      BannerKind::Error},
        EndBannerCase{"the end, then a send cut off",
                      {EndOf{SILENCE}, CutOff{"big2g.bin"}},
                      SILENCE + ". Not sent: big2g.bin",
                      BannerKind::Error},
        EndBannerCase{"sends on both sides of the end",
                      {CutOff{"a.bin"}, EndOf{SILENCE}, CutOff{"b.bin"}},
                      SILENCE + ". Not sent: a.bin, b.bin",
                      BannerKind::Error},
        EndBannerCase{"many sends",
                      {EndOf{SILENCE}, CutOff{"1.bin"}, CutOff{"2.bin"}, CutOff{"3.bin"}, CutOff{"4.bin"},
                       CutOff{"5.bin"}},
                      SILENCE + ". Not sent: 1.bin, 2.bin, 3.bin and 2 more",
                      BannerKind::Error},
        EndBannerCase{"a send cut off before the end is known", {CutOff{"big2g.bin"}}, std::nullopt},
        EndBannerCase{"the person's end with sends cut off",
                      {CutOff{"a.bin"}, EndOf{}, CutOff{"b.bin"}},
                      "Send failed: a.bin, b.bin: " + CUT_OFF_ERROR,
                      BannerKind::Error},
        EndBannerCase{"a file never confirmed is named apart",
                      {Unconfirmed{"c-45m.bin"}, EndOf{SILENCE}},
                      SILENCE + ". Not confirmed: c-45m.bin",
                      BannerKind::Info},
        EndBannerCase{"files not sent and never confirmed",
                      {CutOff{"a.bin"}, EndOf{SILENCE}, Unconfirmed{"b.bin"}, CutOff{"c.bin"}},
                      SILENCE + ". Not sent: a.bin, c.bin. Not confirmed: b.bin",
                      BannerKind::Error},
        EndBannerCase{"the person's end with a file never confirmed",
                      {EndOf{}, Unconfirmed{"f1.bin"}},
                      "Not confirmed: f1.bin: " + CUT_OFF_ERROR,
                      BannerKind::Info},
        EndBannerCase{"the person's end with both",
                      {Unconfirmed{"f1.bin"}, CutOff{"a.bin"}, EndOf{}},
                      "Send failed: a.bin: " + CUT_OFF_ERROR + ". Not confirmed: f1.bin: " + CUT_OFF_ERROR,
                      BannerKind::Error}),
    [](const auto& info) { return case_name(info.param.what); });

// Files that left whole but were never confirmed, as the session's end
// lists them, are named apart from the files not sent.
TEST(SessionEndBannerSessions, FilesNeverConfirmedAreNamedApart) {
    SharedUiState ui;
    const auto hub = new_transfer_hub("received");
    note_send_cut_off(ui, hub, "big.iso", CUT_OFF_ERROR);
    // EndedSends is built as unconfirmed names, cut-off names, then the error, the same order
    // ended_with uses. Here the end's own unconfirmed list joins the cut-off send noted against
    // the same hub before it.
    note_session_end_banner(ui, hub, SILENCE, EndedSends{{"notes.txt"}, {}, CUT_OFF_ERROR});
    EXPECT_EQ(ui.banner, SILENCE + ". Not sent: big.iso. Not confirmed: notes.txt");
    // With a fresh hub and no headline, the banner takes the form where the error follows the
    // names.
    note_session_end_banner(ui, new_transfer_hub("received"), std::nullopt,
                            EndedSends{{"only.txt"}, {}, "session ended: user disconnected"});
    EXPECT_EQ(ui.banner, "Not confirmed: only.txt: session ended: user disconnected");
}

// The next session's admission takes away what the last one's end left in
// the banner, and nothing else.
TEST(SessionEndBannerSessions, GoesWhenTheNextSessionIsAdmitted) {
    SharedUiState ui;
    const auto hub = new_transfer_hub("received");
    note_send_cut_off(ui, hub, "private.pdf", CUT_OFF_ERROR);
    // Clearing while the session still runs keeps the noted cut-off, so the end that follows still
    // names private.pdf.
    clear_session_end_banner(ui);  // still running: what it learnt stays
    note_session_end_banner(ui, hub, SILENCE);
    EXPECT_EQ(ui.banner, SILENCE + ". Not sent: private.pdf");
    clear_session_end_banner(ui);
    EXPECT_EQ(ui.banner, std::nullopt);
    // Once the banner is cleared, a late cut-off against the old hub must not bring it back.
    note_send_cut_off(ui, hub, "late.bin", CUT_OFF_ERROR);  // a late report of the old session
    EXPECT_EQ(ui.banner, std::nullopt);

    note_session_end_banner(ui, new_transfer_hub("received"), SILENCE);
    ui.banner = "Unattended password updated";
    // Clearing removes only what a session's end wrote; a banner set in some other way survives.
    clear_session_end_banner(ui);
    EXPECT_EQ(ui.banner, "Unattended password updated");
}

// What another session's end left is not carried into the next session's.
TEST(SessionEndBannerSessions, EachSessionIsNamedOnItsOwn) {
    SharedUiState ui;
    const auto first = new_transfer_hub("received");
    const auto second = new_transfer_hub("received");
    note_send_cut_off(ui, first, "old.bin", CUT_OFF_ERROR);
    // Each hub is its own session: old.bin, noted against the first hub, must not appear in the
    // second session's banner.
    note_session_end_banner(ui, first, SILENCE);
    note_session_end_banner(ui, second, "Session ended: host session ended");
    EXPECT_EQ(ui.banner, "Session ended: host session ended");
    // The second session's end is already known, so this cut-off appears in the banner at once.
    note_send_cut_off(ui, second, "new.bin", "session ended: host session ended");
    EXPECT_EQ(ui.banner, "Session ended: host session ended. Not sent: new.bin");
}


// The host's banner across pairings: a pairing that let nobody in keeps what
// the banner still says of the last end's files, with its own end after it.
struct HostEnd {
    // admitted false is a pairing that let no viewer in; its headline, when given, is the
    // refusal's reason.
    bool admitted;
    std::optional<std::string> headline;
    EndedSends sends;
};
// Dismiss stands for the person closing the banner; OtherBanner stands for an unrelated message
// that takes its place.
struct Dismiss {};
struct OtherBanner {
    std::string text;
};
using HostStep = std::variant<HostEnd, Dismiss, OtherBanner>;

const std::string LOST = "Incoming session ended: connection lost";
const std::string WRONG = "Incoming session ended: authentication rejected: wrong password";
const std::string REJECTED = "Incoming session ended: the host's user rejected the connection";
const std::string SEND_ERROR = "session ended: connection lost";

// An admitted end with no headline, so its banner uses the "Send failed: ..." form, which includes
// SEND_ERROR.
HostEnd ended_with(std::vector<std::string> cut_off, std::vector<std::string> unconfirmed = {}) {
    return HostEnd{true, std::nullopt, EndedSends{std::move(unconfirmed), std::move(cut_off), SEND_ERROR}};
}

struct HostBannerCase {
    const char* what;
    std::vector<HostStep> steps;
    std::optional<std::string> banner;
    BannerKind kind = BannerKind::Info;
};

void PrintTo(const HostBannerCase& c, std::ostream* os) { *os << c.what; }

class HostSessionEnds : public ::testing::TestWithParam<HostBannerCase> {};

TEST_P(HostSessionEnds, ARefusedPairingKeepsTheLastEndsFiles) {
    const HostBannerCase& c = GetParam();
    SharedUiState ui;
    // Each HostEnd is a new pairing with its own hub; every hub is kept alive until the row ends.
    std::vector<std::shared_ptr<TransferHub>> hubs;  // each pairing's, alive as the loop's would be
    for (const HostStep& step : c.steps) {
        if (const auto* end = std::get_if<HostEnd>(&step)) {
            hubs.push_back(new_transfer_hub("received"));
            note_host_session_end_banner(ui, hubs.back(), end->admitted, end->headline, end->sends);
        } else if (std::holds_alternative<Dismiss>(step)) {
            ui.banner.reset();
        } else {
            ui.banner = std::get<OtherBanner>(step).text;
        }
    }
    EXPECT_EQ(ui.banner, c.banner);
    if (c.banner) {
        EXPECT_EQ(ui.banner_kind, c.kind);
    }
}

// This is the no-headline text for one cut-off send, the note the rows below expect to be kept in
// front of a refusal's headline.
const std::string FAILED_A = "Send failed: a.bin: " + SEND_ERROR;

// Per the rows, the note is kept only while the banner still shows it. Dismissing it or replacing
// it with other text leaves the refusal's headline alone. After several refusals only one refusal
// headline follows the note. A later admitted end replaces everything. A refusal with no headline
// leaves the kept note unchanged.
INSTANTIATE_TEST_SUITE_P(
    Pairings, HostSessionEnds,
    ::testing::Values(
        HostBannerCase{"a wrong password after a cut off send",
                       {ended_with({"a.bin"}), HostEnd{false, WRONG, {}}},
                       FAILED_A + ". " + WRONG,
                       BannerKind::Error},
        HostBannerCase{"refusals one after another",
                       {ended_with({"a.bin"}), HostEnd{false, WRONG, {}}, HostEnd{false, REJECTED, {}},
                        HostEnd{false, WRONG, {}}},
                       FAILED_A + ". " + WRONG,
                       BannerKind::Error},
        HostBannerCase{"a refusal after an end with a headline and files",
                       {HostEnd{true, LOST, EndedSends{{"n.txt"}, {"a.bin"}, SEND_ERROR}}, HostEnd{false, REJECTED, {}}},
                       LOST + ". Not sent: a.bin. Not confirmed: n.txt. " + REJECTED,
                       BannerKind::Error},
        HostBannerCase{"a refusal after files never confirmed",
                       {ended_with({}, {"n.txt"}), HostEnd{false, WRONG, {}}},
                       "Not confirmed: n.txt: " + SEND_ERROR + ". " + WRONG,
                       BannerKind::Info},
        HostBannerCase{"an admitted session's end replaces the note",
                       {ended_with({"a.bin"}), HostEnd{false, WRONG, {}}, HostEnd{true, LOST, {}}},
                       LOST,
                       BannerKind::Info},
        HostBannerCase{"a refusal after an end that named no file",
                       {HostEnd{true, LOST, {}}, HostEnd{false, WRONG, {}}},
                       WRONG,
                       BannerKind::Info},
        HostBannerCase{"a refusal after the person dismissed the note",
                       {ended_with({"a.bin"}), Dismiss{}, HostEnd{false, WRONG, {}}},
                       WRONG,
                       BannerKind::Info},
        HostBannerCase{"a refusal after another banner took the note's place",
                       {ended_with({"a.bin"}), OtherBanner{"Unattended password updated"}, HostEnd{false, WRONG, {}}},
                       WRONG,
                       BannerKind::Info},
        HostBannerCase{"a pairing stopped without a word",
                       {ended_with({"a.bin"}), HostEnd{false, std::nullopt, {}}},
                       FAILED_A,
                       BannerKind::Error}),
    [](const auto& info) { return case_name(info.param.what); });

// Admission is what takes the kept note away, refusal and all.
TEST(SessionEndBannerSessions, AnAdmittedViewerTakesTheKeptNoteAway) {
    SharedUiState ui;
    const auto first = new_transfer_hub("received");
    const auto refused = new_transfer_hub("received");
    note_host_session_end_banner(ui, first, true, std::nullopt, EndedSends{{}, {"a.bin"}, SEND_ERROR});
    note_host_session_end_banner(ui, refused, false, WRONG);
    // The refused pairing's own hub takes part, yet its headline is added after the first
    // session's note.
    ASSERT_EQ(ui.banner, FAILED_A + ". " + WRONG);
    // Clearing stands for the next viewer being admitted; it removes the kept note together with
    // the refusal text.
    clear_session_end_banner(ui);
    EXPECT_EQ(ui.banner, std::nullopt);
    // With nothing kept, a later refusal shows only its own headline.
    note_host_session_end_banner(ui, new_transfer_hub("received"), false, WRONG);
    EXPECT_EQ(ui.banner, WRONG);
}

}  // namespace
}  // namespace norva
