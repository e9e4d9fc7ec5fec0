// A host session on the fake desktop (or a given desktop) and a viewer
// connection task of the program, meeting through the test relay on
// loopback: the fixture of the tests that run both ends together.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>

#include "../platform/temp_dir.hpp"
#include "host_session_fixture.hpp"
#include "platform/storage.hpp"
#include "session/direct_link.hpp"
#include "session/file_receive.hpp"
#include "session/transfer_hub.hpp"
#include "support/host_loop.hpp"
#include "viewer_support.hpp"

namespace norva::test {

struct ViewerAndHost : test::HostSessionFixture {
    TestRelay relay;
    test::TempDir dir;
    std::shared_ptr<Storage> storage = std::make_shared<Storage>(std::nullopt);
    std::shared_ptr<test::MemClipboard> clipboard = std::make_shared<test::MemClipboard>();
    ViewerOptions options = test::test_viewer_options(clipboard);
    std::shared_ptr<SharedUiState> ui = std::make_shared<SharedUiState>();
    std::shared_ptr<test::CountingRepaint> repaint = std::make_shared<test::CountingRepaint>();
    std::shared_ptr<TransferHub> host_hub;
    rt::Sender<SessionMessage> host_outbound;
    rt::AbortOnDrop<void> host_files;
    test::SessionTask host;
    rt::TaskHandle<void> viewer;
    PeerId host_id;

    ViewerAndHost() {
        std::filesystem::create_directories(dir / "host");
        std::filesystem::create_directories(dir / "viewer");
        options.download_dir = dir / "viewer";
        options.direct_link_limit = DIRECT_LINK_LIMIT;
    }
    ~ViewerAndHost() override {
        if (viewer) viewer.abort();
        if (host) host.abort();
    }

    void connect(std::optional<DesktopBackend> desktop = std::nullopt) {
        auto c = test::config_for(relay);
        auto conn = must_register(c, host_identity.clone());
        host_id = conn.peer_id;
        auto [session_half, engine_half] = new_session_channels();
        host_hub = new_transfer_hub(dir / "host");
        session_half.hub = host_hub;
        host_outbound = engine_half.outbound;
        host_files = start(service_file_transfer_task(std::move(engine_half.inbound), host_hub,
                                                      std::move(engine_half.outbound)));
        if (!desktop) desktop = test::make_fake_desktop(desk);
        // Both ends try the direct link for the viewer's limit.
        host = start(test::host_side(std::move(conn), auth, config, std::move(*desktop), limiter,
                               host_identity.clone(), approval, std::move(session_half), options.direct_link_limit));
        ViewerConnectRequest request = test::connect_request(c, ui, repaint, storage, host_id, options);
        request.password = *auth.temp_password;
        viewer = start(run_viewer_connection(std::move(request)));
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lk(ui->mu);
            return ui->viewer.has_value() || ui->connect_status.kind == ConnectStatus::Kind::ConnectFailed;
        }));
        std::lock_guard lk(ui->mu);
        ASSERT_TRUE(ui->viewer) << ui->connect_status.text;
    }

    // The running session's handle; the test fails (by the exception) when
    // the session has already ended.
    ViewerHandle handle() {
        std::lock_guard lk(ui->mu);
        if (!ui->viewer) throw std::runtime_error("the viewer's session has ended");
        return *ui->viewer;
    }
    void command(ViewerCommand c) { ASSERT_EQ(handle().commands.try_send(std::move(c)), rt::SendStatus::sent); }
    bool viewer_gone() {
        std::lock_guard lk(ui->mu);
        return !ui->viewer;
    }
    std::optional<std::string> banner() {
        std::lock_guard lk(ui->mu);
        return ui->banner;
    }

    // The mean absolute difference per channel between the viewer's picture
    // and the fake desktop's still picture with `shade`; none while the
    // sizes differ.
    std::optional<double> screen_error(uint8_t shade) {
        auto screen = handle().screen;
        MonitorInfo m = desk->read<MonitorInfo>([](FakeDesktopState& s) { return s.monitors[0]; });
        CapturedFrame expected;
        test::fake_picture(expected, m, shade, 0, false);
        std::shared_lock lk(screen->mu);
        if (screen->width != m.width || screen->height != m.height) return std::nullopt;
        uint64_t total = 0;
        for (size_t i = 0; i < expected.bgra.size(); i += 4) {
            total += std::abs(screen->pixels[i] - expected.bgra[i + 2]) +
                     std::abs(screen->pixels[i + 1] - expected.bgra[i + 1]) +
                     std::abs(screen->pixels[i + 2] - expected.bgra[i]);
        }
        return static_cast<double>(total) / static_cast<double>(expected.bgra.size() / 4 * 3);
    }

    std::vector<RelayMessage> sent_by(PeerId p) { return relay.received_from(p); }
};

}  // namespace norva::test
