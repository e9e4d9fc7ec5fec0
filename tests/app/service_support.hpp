// Shared by the service tests, beside the viewer tests' relay settings,
// identities and polling: a viewer of our own program that connects to a
// host and watches for its picture.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "control/ipc_client.hpp"
#include "platform/pipe.hpp"
#include "proto/identity.hpp"
#include "runtime/runtime.hpp"
#include "session/file_send.hpp"
#include "session/viewer_connection.hpp"
#include "session/viewer_support.hpp"
#include "support/bounded_wait.hpp"
#include "support/test_relay.hpp"

namespace norva::test {

using namespace std::chrono_literals;

// The status of a service registered with its relay, asked over the pipe
// that `connecting` opens; nothing while the service is not registered. An
// exchange that runs out of its time fails the test and gives nothing too,
// so that the caller still stops the service it started.
inline std::optional<IpcHostStatus> registered_status(rt::Runtime& runtime,
                                                      asio::awaitable<Result<PipeStream, IoError>> connecting) {
    try {
        auto connected = block_on_within(runtime, std::move(connecting), "the connection to the service's pipe");
        if (!connected) return std::nullopt;
        auto status = block_on_within(runtime, request_status(*connected), "the service's status");
        if (status && std::holds_alternative<relay_status::Connected>(status->relay_status)) return *status;
    } catch (const WaitRanOut&) {
    }
    return std::nullopt;
}

// A viewer on `runtime`: connects to a host with a password and tells when
// the host's picture has arrived.
class ViewerProbe {
public:
    explicit ViewerProbe(rt::Runtime& runtime) : runtime_(runtime) {}
    ~ViewerProbe() {
        if (task_) task_.abort();
    }

    // True once the session runs and a frame has been applied.
    bool connect(const RelayConfig& relay, PeerId host, std::string password, std::chrono::milliseconds limit = 30s) {
        start(relay, host, std::move(password));
        return shows_picture(limit);
    }

    // Starts the connection: with a password, or (without) asking for approval.
    void start(const RelayConfig& relay, PeerId host, std::optional<std::string> password) {
        ViewerConnectRequest request;
        request.relay = relay;
        request.ui_state = ui_;
        request.repaint = std::make_shared<NoRepaint>();
        request.storage = std::make_shared<Storage>(std::nullopt);
        request.target = host;
        request.ask_approval = !password.has_value();
        request.password = std::move(password);
        request.options.direct_link_limit = 100ms;
        request.options.download_dir = download_dir;
        task_ = runtime_.spawn(run_viewer_connection(std::move(request)));
    }

    // The started connection runs and has applied a frame.
    bool shows_picture(std::chrono::milliseconds limit = 30s) {
        const bool decided = eventually([&] {
            std::lock_guard lk(ui_->mu);
            return ui_->viewer.has_value() || ui_->connect_status.kind == ConnectStatus::Kind::ConnectFailed;
        }, limit);
        std::shared_ptr<FrameBuffer> screen;
        {
            std::lock_guard lk(ui_->mu);
            if (!decided || !ui_->viewer) {
                ADD_FAILURE() << "the viewer did not connect: " << ui_->connect_status.text;
                return false;
            }
            screen = ui_->viewer->screen;
        }
        return eventually([&] {
            std::shared_lock lk(screen->mu);
            return screen->frame_counter >= 1;
        }, limit);
    }

    // Sends a file to the host and waits until the host has answered for it:
    // the text of its row's status ("Completed", "Failed: ...", "Unconfirmed:
    // ...").
    std::string send_file_and_wait(const std::filesystem::path& path, std::chrono::milliseconds limit = 30s) {
        std::shared_ptr<TransferHub> hub;
        rt::Sender<SessionMessage> sender;
        {
            std::lock_guard lk(ui_->mu);
            if (!ui_->viewer) return "no session";
            hub = ui_->viewer->hub;
            sender = ui_->viewer->file_sender;
        }
        auto sent = block_on_within(runtime_, send_file(hub, sender, path), "the file's sending");
        if (!sent) return "send failed: " + format_transfer_error(sent.error());
        std::string outcome;
        (void)eventually([&] {
            const auto rows = transfer_list_snapshot(*hub);
            if (rows.empty() || rows.back().status.kind == TransferStatus::Kind::InProgress) return false;
            const auto& status = rows.back().status;
            if (status.kind == TransferStatus::Kind::Completed) {
                outcome = "Completed";
            } else {
                outcome = (status.kind == TransferStatus::Kind::Unconfirmed ? "Unconfirmed: " : "Failed: ") + status.error;
            }
            return true;
        }, limit);
        return outcome;
    }

    // The viewer's state: its connect status and running session.
    SharedUiState& ui() { return *ui_; }

    // Where files from the host go; the user's received-files folder when
    // empty. Read by start.
    std::optional<std::filesystem::path> download_dir;

    void disconnect() {
        std::lock_guard lk(ui_->mu);
        if (ui_->viewer) (void)ui_->viewer->commands.try_send(viewer_cmd::Disconnect{"done"});
    }

private:
    struct NoRepaint : RepaintHandle {
        void request_repaint() override {}
    };

    rt::Runtime& runtime_;
    std::shared_ptr<SharedUiState> ui_ = std::make_shared<SharedUiState>();
    rt::TaskHandle<void> task_;
};

}  // namespace norva::test
