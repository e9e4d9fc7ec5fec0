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
    std::optional<std::string> headline;
};
struct CutOff {
    std::string name;
};
struct Unconfirmed {
    std::string name;
};
using Learnt = std::variant<EndOf, CutOff, Unconfirmed>;

const std::string SILENCE = "Session ended: nothing received from the host for 15000 ms";
const std::string CUT_OFF_ERROR = "session ended: nothing received from the host for 15000 ms";

struct EndBannerCase {
    const char* what;
    std::vector<Learnt> learnt;
    std::optional<std::string> banner;  // none: left as it was
    BannerKind kind = BannerKind::Info;
};

void PrintTo(const EndBannerCase& c, std::ostream* os) { *os << c.what; }

class SessionEndBanner : public ::testing::TestWithParam<EndBannerCase> {};

TEST_P(SessionEndBanner, NamesTheEndAndEverySendItCutOff) {
    const EndBannerCase& c = GetParam();
    SharedUiState ui;
    const auto hub = new_transfer_hub("received");
    for (const Learnt& l : c.learnt) {
        if (const auto* end = std::get_if<EndOf>(&l)) {
            note_session_end_banner(ui, hub, end->headline);
        } else if (const auto* cut = std::get_if<CutOff>(&l)) {
            note_send_cut_off(ui, hub, cut->name, CUT_OFF_ERROR);
        } else {
            note_send_unconfirmed(ui, hub, std::get<Unconfirmed>(l).name, CUT_OFF_ERROR);
        }
    }
    EXPECT_EQ(ui.banner, c.banner);
    if (c.banner) {
        EXPECT_EQ(ui.banner_kind, c.kind);
    }
}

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
    [](const auto& info) {
        std::string name;
        for (const char ch : std::string(info.param.what))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

// Files that left whole but were never confirmed, as the session's end
// lists them, are named apart from the files not sent.
TEST(SessionEndBannerSessions, FilesNeverConfirmedAreNamedApart) {
    SharedUiState ui;
    const auto hub = new_transfer_hub("received");
    note_send_cut_off(ui, hub, "big.iso", CUT_OFF_ERROR);
    note_session_end_banner(ui, hub, SILENCE, EndedSends{{"notes.txt"}, {}, CUT_OFF_ERROR});
    EXPECT_EQ(ui.banner, SILENCE + ". Not sent: big.iso. Not confirmed: notes.txt");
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
    clear_session_end_banner(ui);  // still running: what it learnt stays
    note_session_end_banner(ui, hub, SILENCE);
    EXPECT_EQ(ui.banner, SILENCE + ". Not sent: private.pdf");
    clear_session_end_banner(ui);
    EXPECT_EQ(ui.banner, std::nullopt);
    note_send_cut_off(ui, hub, "late.bin", CUT_OFF_ERROR);  // a late report of the old session
    EXPECT_EQ(ui.banner, std::nullopt);

    note_session_end_banner(ui, new_transfer_hub("received"), SILENCE);
    ui.banner = "Unattended password updated";
    clear_session_end_banner(ui);
    EXPECT_EQ(ui.banner, "Unattended password updated");
}

// What another session's end left is not carried into the next session's.
TEST(SessionEndBannerSessions, EachSessionIsNamedOnItsOwn) {
    SharedUiState ui;
    const auto first = new_transfer_hub("received");
    const auto second = new_transfer_hub("received");
    note_send_cut_off(ui, first, "old.bin", CUT_OFF_ERROR);
    note_session_end_banner(ui, first, SILENCE);
    note_session_end_banner(ui, second, "Session ended: host session ended");
    EXPECT_EQ(ui.banner, "Session ended: host session ended");
    note_send_cut_off(ui, second, "new.bin", "session ended: host session ended");
    EXPECT_EQ(ui.banner, "Session ended: host session ended. Not sent: new.bin");
}

}  // namespace
}  // namespace norva
