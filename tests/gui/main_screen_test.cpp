// The main screen through the real frame code: the This Desk card's
// buttons, the Remote Desk card's validation and connect, the dialogs,
// the banner and the relay pill.
#include <gtest/gtest.h>

#include <cmath>

#include "gui/screen_support.hpp"
#include "gui/send_file_button.hpp"
#include "gui/top_bar.hpp"
#include "platform/clipboard.hpp"

namespace norva {
namespace {

using test::ScreenFixture;
using namespace std::chrono_literals;

// The system clipboard's text; "(none)" without one, the error's text on failure.
std::string system_clipboard() {
    // clipboard_get_text returns either an error or an optional text; an empty optional reads
    // (none).
    const auto text = clipboard_get_text();
    if (!text) return display(text.error());
    return text.value().value_or("(none)");
}

// Counts the writes to the toolkit's own clipboard of the current context.
struct ToolkitClipboardWrites {
    int count = 0;
    // Swaps the current context's clipboard writer for a counter with this object as user data. It
    // must be built while the fixture's context is current and stay alive while frames run.
    ToolkitClipboardWrites() {
        ImGuiIO& io = ImGui::GetIO();
        io.ClipboardUserData = this;
        io.SetClipboardTextFn = [](void* self, const char*) { ++static_cast<ToolkitClipboardWrites*>(self)->count; };
    }
};

// Eight repeats of one three-byte UTF-8 sequence. The test below expects this mask for a
// two-character password.
const char* const BULLETS = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

TEST(ThisDesk, CopyIdShowsCopiedForTwoSecondsAndRepaintsThen) {
    ScreenFixture f;
    ToolkitClipboardWrites toolkit;
    f.frames();
    EXPECT_TRUE(f.h.has("123 456 789"));
    f.click("Copy ID");
    f.frames(1);
    EXPECT_TRUE(f.h.has("Copied!"));
    EXPECT_FALSE(f.h.has("Copy ID"));
    // Copying schedules a repaint about two seconds ahead, so the caption reverts without any
    // input.
    ASSERT_TRUE(f.h.repaint().next_deadline());
    EXPECT_NEAR(std::chrono::duration<double>(*f.h.repaint().next_deadline() - std::chrono::steady_clock::now()).count(),
                2.0, 0.5);
    // On the system clipboard, written once: not through the toolkit too.
    EXPECT_EQ(system_clipboard(), "123 456 789");
    EXPECT_EQ(toolkit.count, 0);
    // At 1999 ms Copied! remains; one more millisecond reaches two seconds and Copy ID is back.
    f.advance(1999ms);
    f.frames(1);
    EXPECT_TRUE(f.h.has("Copied!"));
    f.advance(1ms);
    f.frames(1);
    EXPECT_TRUE(f.h.has("Copy ID"));
}

TEST(ThisDesk, ACopyClickIsFollowedAtOnceByAFrameThatShowsCopied) {
    // The press and release reach the toolkit together, as they do when the
    // window slept; it takes them one frame each, and the click acts in the
    // second, after the caption was drawn.
    for (const char* button : {"Copy ID", "Copy"}) {
        SCOPED_TRACE(button);
        ScreenFixture f;
        f.frames();
        f.h.hover(f.h.find(button).centre(), f.draw);
        f.frames();
        while (f.h.repaint().take_due(std::chrono::steady_clock::now())) f.frames(1);
        ImGui::GetIO().AddMouseButtonEvent(0, true);
        ImGui::GetIO().AddMouseButtonEvent(0, false);
        // The press is taken in the first frame and the release and click in the second, after the
        // caption was drawn, so Copied! is not yet visible.
        f.frames(2);
        EXPECT_FALSE(f.h.has("Copied!"));
        ASSERT_TRUE(f.h.repaint().take_due(std::chrono::steady_clock::now())) << "the next frame is due at once";
        f.frames(1);
        EXPECT_TRUE(f.h.has("Copied!"));
        EXPECT_FALSE(f.h.has(button));
    }
}

TEST(ThisDesk, PasswordIsMaskedUntilShownAndNewAsksForAnother) {
    ScreenFixture f;
    ToolkitClipboardWrites toolkit;
    f.shared([](AppUiState& s) { s.status.temp_password = "ab"; });
    f.frames();
    EXPECT_TRUE(f.h.has(BULLETS));
    EXPECT_FALSE(f.h.has("ab"));
    f.click("Show");
    f.frames(1);
    EXPECT_TRUE(f.h.has("ab"));
    EXPECT_TRUE(f.h.has("Hide"));
    f.click("Copy");
    EXPECT_EQ(system_clipboard(), "ab");
    EXPECT_EQ(toolkit.count, 0);
    f.frames(1);
    EXPECT_TRUE(f.h.has("Copied!"));
    f.click("New");
    // sent() returns the commands sent since its last call, so each expectation sees only the
    // latest clicks.
    EXPECT_EQ(f.sent(), (std::vector<UiCommand>{ui_cmd::RegenerateTempPassword{}}));
    // New, Copy and Show/Hide run from the right edge leftwards.
    EXPECT_LT(f.h.find("Hide").min.x, f.h.find("Copied!").min.x);
    EXPECT_LT(f.h.find("Copied!").min.x, f.h.find("New").min.x);
}

TEST(ThisDesk, UnattendedPillAndServiceButtons) {
    ScreenFixture f;
    f.frames();
    EXPECT_TRUE(f.h.has("Not Set"));
    f.click("Install Service");
    EXPECT_EQ(f.sent(), (std::vector<UiCommand>{ui_cmd::InstallService{}}));

    // With a password set and the service installed, the pill reads Protected and the button asks
    // to reinstall.
    f.shared([](AppUiState& s) {
        s.status.has_unattended_password = true;
        s.service_installed = true;
    });
    f.frames();
    EXPECT_TRUE(f.h.has("Protected"));
    f.click("Reinstall Service");
    EXPECT_EQ(f.sent(), (std::vector<UiCommand>{ui_cmd::InstallService{}}));

    f.shared([](AppUiState& s) { s.service_connected = true; });
    f.frames();
    EXPECT_FALSE(f.h.has("Reinstall Service"));
    // The disabled Service Active button sends nothing when clicked.
    f.click("Service Active");
    EXPECT_TRUE(f.sent().empty());
    EXPECT_TRUE(f.h.has("Service Mode"));
}

TEST(ThisDesk, ActiveSessionShowsItsTransfersNewestFirst) {
    ScreenFixture f;
    f.frames();
    EXPECT_TRUE(f.h.has("\xE2\x97\x8F Ready for connection"));
    EXPECT_TRUE(f.h.has("Received Files"));
    f.shared([](AppUiState& s) {
        s.status.in_session = true;
        s.status.active_viewer = PeerId{987654321};
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
            IpcTransferEntry e;
            e.filename = name;
            e.status = TransferStatus::completed();
            s.status.host_transfers.push_back(e);
        }
    });
    f.frames();
    EXPECT_TRUE(f.h.has("\xE2\x97\x8F Active session: 987 654 321"));
    EXPECT_FALSE(f.h.has("Received Files"));
    EXPECT_TRUE(f.h.has("Received Folder"));
    // c.txt was appended last yet is drawn higher, so the list runs newest first.
    const float a = f.h.find("\xE2\x86\x91 a.txt \xE2\x80\x94 Done").min.y;
    const float c = f.h.find("\xE2\x86\x91 c.txt \xE2\x80\x94 Done").min.y;
    EXPECT_LT(c, a);
    // Files dropped on the main screen go to this host's viewer.
    f.h.ctx().dropped_files = {"/tmp/one.bin", ""};
    f.h.frame(f.draw);
    // The empty path is dropped; only the one real file becomes a send command.
    EXPECT_EQ(f.sent(), (std::vector<UiCommand>{ui_cmd::SendHostFile{"/tmp/one.bin"}}));
}

TEST(ThisDesk, SendFilePicksForTheViewerOrSaysThereIsNoDialog) {
    ScreenFixture f;
    f.shared([](AppUiState& s) {
        s.status.in_session = true;
        s.status.active_viewer = PeerId{987654321};
    });
    f.frames();
    // Where there is no open-file dialog, the button says so.
    f.app.file_dialog = {};
    f.click("Send File...");
    f.h.frame(f.draw);
    // Without a dialog no pick starts, and the note appears within 40 points of the button.
    EXPECT_FALSE(f.app.file_pick_rx.has_value());
    const WidgetRecord note = f.h.find(NO_FILE_DIALOG_TEXT);
    const WidgetRecord button = f.h.find("Send File...");
    EXPECT_LT(std::fabs(note.min.y - button.max.y), 40.0f);  // by the button
    // A click at (5,5), away from the button, takes the note away.
    f.h.hover(ImVec2(5, 5), f.draw);
    ImGui::GetIO().AddMouseButtonEvent(0, true);
    f.h.frame(f.draw);
    ImGui::GetIO().AddMouseButtonEvent(0, false);
    f.frames(2);
    EXPECT_FALSE(f.h.has(NO_FILE_DIALOG_TEXT));
    // With a dialog, a pick for this host's viewer starts.
    f.app.file_dialog = [] { return FilePickResult{}; };
    f.click("Send File...");
    // The pick starts at once on the click and is marked for this host's viewer.
    EXPECT_TRUE(f.app.file_pick_rx.has_value());
    EXPECT_EQ(f.app.pick_purpose, FilePickPurpose::Host);
    EXPECT_FALSE(f.h.has(NO_FILE_DIALOG_TEXT));
}

TEST(RemoteDesk, ConnectValidatesThenSendsAndEnterIsIgnoredWhileConnecting) {
    ScreenFixture f;
    f.frames();
    f.click("Connect to Desk  \xE2\x86\x92");
    f.frames(1);
    EXPECT_TRUE(f.h.has("Enter a valid 9-digit Peer ID (e.g. 123 456 789)"));
    EXPECT_TRUE(f.sent().empty());

    // The ID typed with dashes is accepted as 111222333.
    f.h.type_into("##peer_id", "111-222-333", f.draw);
    f.h.type_into("##connect_password", " pw ", f.draw);
    f.h.type_into("##alias", " Front desk ", f.draw);
    f.h.press_key(ImGuiKey_Enter, f.draw);
    f.frames(1);
    EXPECT_FALSE(f.h.has("Enter a valid 9-digit Peer ID (e.g. 123 456 789)"));
    // The password is sent as typed with its spaces, while the alias is trimmed. The last field is
    // false because approval was not asked.
    EXPECT_EQ(f.sent(), (std::vector<UiCommand>{ui_cmd::Connect{PeerId{111222333}, " pw ", "Front desk", false}}));

    // Ask Approval hides the password, and nothing of it is sent.
    f.click("Ask Approval");
    f.frames(1);
    EXPECT_FALSE(f.h.has("##connect_password"));
    f.click("Connect to Desk  \xE2\x86\x92");
    // With Ask Approval on, the password is nullopt and the flag is true.
    EXPECT_EQ(f.sent(), (std::vector<UiCommand>{ui_cmd::Connect{PeerId{111222333}, std::nullopt, "Front desk", true}}));

    f.shared([](AppUiState& s) { s.connect_status = ConnectStatus::connecting("Connecting to 111 222 333..."); });
    f.frames();
    EXPECT_TRUE(f.h.has("Connecting..."));
    EXPECT_TRUE(f.h.has("Connecting to 111 222 333..."));
    EXPECT_TRUE(f.h.ctx().animate);  // the spinner
    // While connecting, typing, Enter and a click on the busy button send nothing.
    f.h.type_into("##alias", "x", f.draw);
    f.h.press_key(ImGuiKey_Enter, f.draw);
    f.click("Connecting...");
    EXPECT_TRUE(f.sent().empty());

    f.shared([](AppUiState& s) { s.connect_status = ConnectStatus::failed("authentication failed"); });
    f.frames();
    EXPECT_TRUE(f.h.has("authentication failed"));
}

TEST(RemoteDesk, RecentTargetsFillTheFields) {
    ScreenFixture f;
    f.frames();
    EXPECT_TRUE(f.h.has("Saved desks will appear here after your first connection."));
    f.shared([](AppUiState& s) {
        // An alias with the toolkit's id separator and a format directive must be drawn verbatim;
        // a whitespace-only alias is not shown.
        s.recent_peers = {RecentPeer{222333444, {}, std::string("Office ##%s")}, RecentPeer{555666777, {}, {}},
                          RecentPeer{888999111, {}, std::string("   ")}};
    });
    // Selecting a row must clear this stale connect error.
    f.app.connect_error = "old";
    f.frames();
    EXPECT_TRUE(f.h.has("3"));  // the count pill
    EXPECT_TRUE(f.h.has("Office ##%s"));
    EXPECT_FALSE(f.h.has("   "));
    f.click("Select");  // the first row
    // The ID field gets the spaced form of the number and the alias field the stored alias.
    EXPECT_EQ(f.app.peer_id_input, "222 333 444");
    EXPECT_EQ(f.app.alias_input, "Office ##%s");
    EXPECT_FALSE(f.app.connect_error);
    // A row without alias leaves the earlier alias in its field.
    f.shared([](AppUiState& s) { s.recent_peers = {RecentPeer{555666777, {}, {}}}; });
    f.frames();
    f.click("Select");
    EXPECT_EQ(f.app.peer_id_input, "555 666 777");
    EXPECT_EQ(f.app.alias_input, "Office ##%s");
    EXPECT_TRUE(f.sent().empty());
}

TEST(UnattendedDialog, ChecksThenSendsTheTrimmedPassword) {
    ScreenFixture f;
    // Opening the dialog clears the stale error.
    f.app.unattended_error = "stale";
    f.click("Set Password");
    f.frames(2);
    EXPECT_TRUE(f.app.unattended_dialog_open);
    EXPECT_FALSE(f.app.unattended_error);
    // Five characters fail the length check before the two fields are compared.
    f.h.type_into("##unattended_password", "abcde", f.draw);
    f.h.type_into("##unattended_confirm", "abcde", f.draw);
    f.click("Save Password");
    f.frames();
    EXPECT_TRUE(f.h.has("Password must be at least 6 characters"));
    // type_into adds to the field. The password becomes abcdef with a trailing space, long enough
    // but no longer equal to the confirmation.
    f.h.type_into("##unattended_password", "f ", f.draw);
    f.click("Save Password");
    f.frames();
    EXPECT_TRUE(f.h.has("Passwords do not match"));
    EXPECT_TRUE(f.sent().empty());
    // The confirmation becomes abcdef and now matches the password without its trailing space; the
    // trimmed text is what gets sent.
    f.h.type_into("##unattended_confirm", "f", f.draw);
    f.click("Save Password");
    EXPECT_EQ(f.sent(), (std::vector<UiCommand>{ui_cmd::SetUnattendedPassword{"abcdef"}}));
    f.frames(1);
    EXPECT_FALSE(f.app.unattended_dialog_open);
    EXPECT_FALSE(f.h.has("Save Password"));

    // Cancel closes the dialog without sending a command.
    f.click("Set Password");
    f.frames(1);
    f.click("Cancel");
    f.frames(1);
    EXPECT_FALSE(f.app.unattended_dialog_open);
    EXPECT_TRUE(f.sent().empty());
}

TEST(ApprovalDialog, AnswersOnlyAfterTheRequestWasShownForASecond) {
    ScreenFixture f;
    // Sets a pending prompt with the given request id for the same peer.
    const auto pend = [&](uint64_t id) {
        f.shared([id](AppUiState& s) { s.status.pending_approval = IpcApprovalPrompt{id, PeerId{123456789}, Key32{}}; });
    };
    pend(7);
    f.frames();
    EXPECT_TRUE(f.h.has("Remote peer 123 456 789 is requesting access to your desktop."));
    EXPECT_TRUE(f.h.has("Key fingerprint: 66687aadf862..."));
    // Clicks within the first second of the prompt are ignored.
    f.click("Accept (Full Control)");
    f.click("Reject");
    EXPECT_TRUE(f.sent().empty());
    // A repaint is scheduled so the buttons arm even when no input arrives.
    EXPECT_TRUE(f.h.repaint().next_deadline());  // the buttons arm without input
    f.advance(999ms);
    f.click("Accept (View Only)");
    EXPECT_TRUE(f.sent().empty());
    // At 1000 ms the buttons are armed, and the accept carries the prompt's id 7.
    f.advance(1ms);
    f.click("Accept (Full Control)");
    EXPECT_EQ(f.sent(), (std::vector<UiCommand>{ui_cmd::RespondApproval{7, ApprovalDecision::AcceptFullControl}}));

    // A newer request under the pointer starts the second again.
    pend(8);
    f.click("Accept (Full Control)");
    EXPECT_TRUE(f.sent().empty());
    f.advance(1s);
    f.click("Reject");
    EXPECT_EQ(f.sent(), (std::vector<UiCommand>{ui_cmd::RespondApproval{8, ApprovalDecision::Reject}}));

    f.shared([](AppUiState& s) { s.status.pending_approval.reset(); });
    f.frames();
    EXPECT_FALSE(f.h.has("Reject"));
}

TEST(Banner, DismissRemovesItAndKeepsTheKind) {
    ScreenFixture f;
    f.shared([](AppUiState& s) {
        s.banner = "Send failed: file transfer channel closed";
        s.banner_kind = BannerKind::Error;
    });
    f.frames();
    const WidgetRecord b = f.h.find("Send failed: file transfer channel closed");
    // Some error-fill pixel is expected in the region from 20 points above the banner text down
    // across the window width.
    EXPECT_TRUE(f.h.painted(ImVec2(0, b.min.y - 20), ImVec2(940, 1000), palette::ERROR_FILL.u32()));
    f.click("Dismiss");
    f.frames(1);
    f.shared([](AppUiState& s) {
        // Dismiss clears the banner text but leaves banner_kind as it was.
        EXPECT_FALSE(s.banner);
        EXPECT_EQ(s.banner_kind, BannerKind::Error);
    });
    EXPECT_FALSE(f.h.has("Dismiss"));
}

// Whether a popup of the window is open.
bool popup_open() { return ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel); }

TEST(RelayPill, OpensItsPopupOnlyInTheErrorState) {
    ScreenFixture f;
    f.shared([](AppUiState& s) { s.status.relay_status = relay_status::Connected{}; });
    f.frames();
    EXPECT_TRUE(f.h.has("Online"));
    // In the connected state a click on the pill opens nothing.
    f.click("Online");
    f.frames(1);
    EXPECT_FALSE(popup_open());

    // A 2000-character error led by format directives checks both verbatim drawing and wrapping.
    const std::string long_error(2000, 'x');
    f.shared([&](AppUiState& s) { s.status.relay_status = relay_status::Error{"%s%n " + long_error}; });
    f.frames();
    EXPECT_TRUE(f.h.has("Relay Error"));
    // The relay's text also shows in the banner above the cards.
    int shown = 0;
    for (const auto& w : f.h.registry().widgets())
        if (w.label == "%s%n " + long_error) {
            ++shown;
            EXPECT_LE(w.max.x, 940.0f);
        }
    EXPECT_EQ(shown, 1);
    // The pill is clicked through its ## id.
    f.click("##relay_pill");
    f.frames(2);
    EXPECT_TRUE(popup_open());
    // The popup shows the text whole, wrapped at its width.
    shown = 0;
    for (const auto& w : f.h.registry().widgets())
        if (w.label == "%s%n " + long_error && w.max.x - w.min.x <= POPUP_TEXT_WIDTH + 1) ++shown;
    EXPECT_EQ(shown, 1);
    // A click elsewhere closes it.
    f.h.hover(ImVec2(470, 300), f.draw);
    ImGui::GetIO().AddMouseButtonEvent(0, true);
    f.h.frame(f.draw);
    ImGui::GetIO().AddMouseButtonEvent(0, false);
    f.frames(2);
    shown = 0;
    for (const auto& w : f.h.registry().widgets())
        if (w.label == "%s%n " + long_error) ++shown;
    EXPECT_EQ(shown, 1);
    EXPECT_FALSE(popup_open());
}

}  // namespace
}  // namespace norva
