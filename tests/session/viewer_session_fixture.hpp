// A viewer connection task of the program running against a host that the
// test plays on the protocol core, through the test relay on loopback: the
// window state it writes, its handle and its end.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "viewer_support.hpp"

namespace norva::test {

// A viewer connection task running against a host the test plays.
struct ViewerSessionTask : RelayFixture {
    TestRelay relay;
    std::shared_ptr<Storage> storage = std::make_shared<Storage>(std::nullopt);
    std::shared_ptr<test::MemClipboard> clipboard = std::make_shared<test::MemClipboard>();
    ViewerOptions options = test::test_viewer_options(clipboard);
    std::shared_ptr<SharedUiState> ui = std::make_shared<SharedUiState>();
    std::shared_ptr<test::CountingRepaint> repaint = std::make_shared<test::CountingRepaint>();
    ScriptedHost host{SessionLink{}, test::new_identity(), {}, {}};
    PeerId host_id;
    PeerId viewer_id;
    rt::TaskHandle<void> viewer;

    ViewerSessionTask() = default;
    explicit ViewerSessionTask(TestRelayOptions relay_options) : relay(std::move(relay_options)) {}
    ~ViewerSessionTask() override {
        if (viewer) viewer.abort();
    }

    // Registers the host, starts the viewer's task towards it, pairs and
    // admits it; returns when the window state shows the session.
    void connect(std::vector<MonitorInfo> monitors = {test::monitor(0, 256, 128)}) {
        auto config = test::config_for(relay);
        auto host_conn = must_register(config, host.identity.clone());
        host_id = host_conn.peer_id;
        auto waiting = start(wait_for_pairing(host_conn));
        ViewerConnectRequest request = test::connect_request(config, ui, repaint, storage, host_id, options);
        request.ask_approval = true;
        viewer = start(run_viewer_connection(std::move(request)));
        auto ready = finish(waiting);
        ASSERT_TRUE(ready) << display(ready.error());
        viewer_id = ready->peer_id;
        host.link = make_session_link(std::move(host_conn), *ready);
        ASSERT_TRUE(run(host.admit(std::move(monitors))));
        ASSERT_TRUE(eventually([&] { return shown(); }));
    }

    bool shown() {
        std::lock_guard lk(ui->mu);
        return ui->viewer.has_value();
    }
    ViewerHandle handle() {
        std::lock_guard lk(ui->mu);
        return *ui->viewer;
    }
    std::optional<std::string> banner() {
        std::lock_guard lk(ui->mu);
        return ui->banner;
    }
    // Waits for the task to end (the session is gone from the window).
    void wait_end(std::source_location where = std::source_location::current()) {
        auto r = run(viewer.join_for(std::chrono::seconds(10)), where);
        ASSERT_TRUE(r) << "the viewer task did not end";
        EXPECT_FALSE(shown());
    }
    void command(ViewerCommand c) { ASSERT_EQ(handle().commands.try_send(std::move(c)), rt::SendStatus::sent); }
    ViewerStatus status() { return handle().status_snapshot->snapshot(); }

    template <class M>
    std::optional<M> host_gets() {
        return run(host.recv_kind<M>());
    }
};

}  // namespace norva::test
