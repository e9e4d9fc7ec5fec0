// The banner at a session's end: the session's own headline and the sends
// its end cut off arrive from different tasks in either order, and the
// banner names both, whichever came last.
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
using Learnt = std::variant<EndOf, CutOff>;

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
        } else {
            note_send_cut_off(ui, hub, std::get<CutOff>(l).name, CUT_OFF_ERROR);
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
        EndBannerCase{"a send cut off before the end is known",
                      {CutOff{"big2g.bin"}},
                      "Send failed: big2g.bin: " + CUT_OFF_ERROR,
                      BannerKind::Error},
        EndBannerCase{"the person's end with sends cut off",
                      {CutOff{"a.bin"}, EndOf{}, CutOff{"b.bin"}},
                      "Send failed: a.bin, b.bin: " + CUT_OFF_ERROR,
                      BannerKind::Error}),
    [](const auto& info) {
        std::string name;
        for (const char ch : std::string(info.param.what))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

// Files that left whole but were never confirmed are named with the rest.
TEST(SessionEndBannerSessions, FilesNeverConfirmedAreNotSentEither) {
    SharedUiState ui;
    const auto hub = new_transfer_hub("received");
    note_send_cut_off(ui, hub, "big.iso", CUT_OFF_ERROR);
    note_session_end_banner(ui, hub, SILENCE, UnconfirmedSends{{"notes.txt"}, CUT_OFF_ERROR});
    EXPECT_EQ(ui.banner, SILENCE + ". Not sent: big.iso, notes.txt");
    note_session_end_banner(ui, new_transfer_hub("received"), std::nullopt,
                            UnconfirmedSends{{"only.txt"}, "session ended: user disconnected"});
    EXPECT_EQ(ui.banner, "Send failed: only.txt: session ended: user disconnected");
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
