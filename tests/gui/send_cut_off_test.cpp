// Files the person sends from the viewer screen while the host stops
// answering: the session ends for its silence, and back on the main screen
// the banner gives both why it ended and which files did not go, however
// the send tasks and the session's end take turns.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gui/frame_update.hpp"
#include "gui/ui_tasks.hpp"
#include "harness.hpp"
#include "platform/temp_dir.hpp"
#include "session/viewer_session_fixture.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::eventually;

struct SendsCutOffBySilence : test::ViewerSessionTask {
    std::shared_ptr<AppUiState> app_ui = std::make_shared<AppUiState>();
    SendsCutOffBySilence() { ui = app_ui; }
};

// The limit covers the host's quiet while the sends start, however slow the
// machine.
TEST_F(SendsCutOffBySilence, TheBannerNamesTheEndAndEveryFileNotSent) {
    options.host_silence = test::STALL_PROOF_LIMIT;
    connect();
    const auto hub = handle().hub;
    // On a slow way to a host that reads nothing: a small file leaves whole
    // but is never confirmed; files too large to leave stream, or wait for
    // their turn.
    test::TempDir dir;
    const std::vector<std::string> names{"notes.txt", "big2g.bin", "second.iso", "third.zip", "fourth.mkv"};
    relay.set_bandwidth(test::TestRelay::Direction::to_host, 64 * 1024);
    for (const std::string& name : names) {
        test::write_file(dir / name, "");
        std::filesystem::resize_file(dir / name, name == names[0] ? 1024 : 32u << 20);
        start_viewer_file_send(runtime.executor(), app_ui, repaint, dir / name);
    }
    ASSERT_TRUE(eventually([&] {
        const auto rows = transfer_list_snapshot(*hub);
        return rows.size() >= 2 && rows[1].transferred > 0;
    }));

    wait_end();
    const std::string ended = fmt::format("Session ended: nothing received from the host for {} ms. Not sent: ",
                                          options.host_silence.count());
    std::string shown;
    // The small file left whole: it may have arrived, and is named apart.
    ASSERT_TRUE(eventually([&] {
        shown = banner().value_or("");
        return shown.ends_with(" and 1 more. Not confirmed: notes.txt");
    })) << shown;
    ASSERT_TRUE(shown.starts_with(ended)) << shown;
    int named = 0;
    for (const std::string& name : names) named += shown.find(name) != std::string::npos;
    EXPECT_EQ(named, 4) << shown;

    // As the main screen shows it.
    App app;
    app.shared = app_ui;
    test::Harness h;
    h.frames(2, [&](WindowContext& ctx) { app_update(app, ctx); });
    EXPECT_TRUE(h.has(shown));
}

}  // namespace
}  // namespace norva
