/*
 * Runs the window's background work as asio coroutines, which reach the UI only by writing
 * AppUiState under its mutex and then requesting a repaint. A viewer connection is refused while
 * one runs. Otherwise the status and banner are updated and a request is built and spawned
 * detached, using either the injected connector or run_viewer_connection. File sends claim their
 * place in the hub's line synchronously, and report_send later turns failures into banners or
 * unsent records. Password changes are hashed on the blocking pool before the host state gets the
 * hash, and each outcome ends in the banner.
 */
#include "gui/ui_tasks.hpp"

#include <fmt/format.h>

#include "control/host_request.hpp"
#include "gui/file_drawer.hpp"
#include "platform/storage_sys.hpp"
#include "proto/display.hpp"
#include "proto/identity.hpp"
#include "proto/overloaded.hpp"
#include "proto/password.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "session/file_send.hpp"

namespace norva {

void set_banner(AppUiState& shared, std::string text, BannerKind kind) {
    // Both fields are written under one lock, so a reader holding it never sees the new text with
    // the old kind.
    std::lock_guard lk(shared.mu);
    shared.banner = std::move(text);
    shared.banner_kind = kind;
}

void start_viewer_connection(const asio::any_io_executor& executor, std::shared_ptr<RepaintHandle> repaint,
                             std::shared_ptr<AppUiState> shared, std::shared_ptr<Storage> storage, RelayConfig relay,
                             PeerId target, std::optional<std::string> password, bool ask_approval,
                             std::optional<std::string> alias, const ViewerConnector& connect) {
    {
        std::lock_guard lk(shared->mu);
        if (shared->viewer) return;  // one viewer session at a time
        shared->connect_status = ConnectStatus::connecting(fmt::format("Connecting to {}...", format_peer_id(target.value)));
        shared->banner.reset();
    }
    // Requested after the lock is released, so the next frame shows the Connecting status.
    repaint->request_repaint();
    ViewerConnectRequest request;
    request.relay = std::move(relay);
    request.password = std::move(password);
    request.alias = std::move(alias);
    request.ui_state = shared;
    request.repaint = repaint;
    request.storage = std::move(storage);
    request.target = target;
    request.ask_approval = ask_approval;
    // With an injected connector, call_owned keeps its own copy of the std::function alive for the
    // coroutine's whole run. `connect` is only borrowed by reference, and this function returns
    // right after spawning.
    auto body = connect ? call_owned(connect, std::move(request)) : run_viewer_connection(std::move(request));
    (void)rt::spawn(executor, std::move(body));
}

namespace {

// Awaits a send that already has its place in its hub's line; a failure
// becomes the banner naming the file, and a viewer's send that failed before
// it had a row is kept for the drawer.
asio::awaitable<void> report_send(asio::awaitable<Result<void, TransferError>> sending, std::string name,
                                  std::shared_ptr<TransferHub> hub, std::shared_ptr<AppUiState> shared,
                                  std::shared_ptr<RepaintHandle> repaint, SendSide side) {
    // The send was started before this coroutine ran; awaiting it here only collects its result.
    auto sent = co_await std::move(sending);
    if (!sent) {
        const TransferError& error = sent.error();
        std::optional<UnsentFile> unsent;
        // Only a viewer send that never got a row is kept as unsent. It records the last existing
        // row, if any, as the row it follows.
        if (side == SendSide::Viewer && !error.listed) {
            unsent.emplace(UnsentFile{name, display(error), std::nullopt});
            std::lock_guard hub_lock(hub->mu);  // released before the shared state's lock is taken
            const auto& rows = hub->state.transfers;
            if (!rows.empty()) unsent->after_row.emplace(rows.back().direction, rows.back().transfer_id);
        }
        // Taken after the hub lock's scope has closed, so the two locks are never held together
        // here.
        std::lock_guard lk(shared->mu);
        // ChannelClosed goes to note_send_cut_off instead of a banner of its own; every other
        // error replaces the banner.
        if (std::holds_alternative<TransferError::ChannelClosed>(error.value)) {
            // The session's end cut it off: the banner names it beside the end.
            note_send_cut_off(*shared, hub, name, display(error));
        } else {
            shared->banner = fmt::format("Send failed: {}: {}", name, error);
            shared->banner_kind = BannerKind::Error;
        }
        if (unsent) note_unsent_file(*shared, hub, std::move(*unsent));
    }
    // Requested on success as well, so the finished send shows in the next frame.
    repaint->request_repaint();
}

}  // namespace

asio::awaitable<void> send_file_task(std::filesystem::path path, std::shared_ptr<TransferHub> hub,
                                     rt::Sender<SessionMessage> outbound, std::shared_ptr<AppUiState> shared,
                                     std::shared_ptr<RepaintHandle> repaint, SendSide side) {
    // send_file takes the file's place in the line now, so files go in the
    // order they were dropped or picked.
    std::string name = sent_file_name(path);
    // send_file is called here, outside any coroutine body, so the file claims its place before
    // this function returns. The name is taken first because `path` is moved in.
    auto sending = send_file(hub, std::move(outbound), std::move(path));
    // Not a coroutine itself: it returns report_send's awaitable, which owns the pending send and
    // the moved handles.
    return report_send(std::move(sending), std::move(name), std::move(hub), std::move(shared), std::move(repaint),
                       side);
}

void start_viewer_file_send(const asio::any_io_executor& executor, std::shared_ptr<AppUiState> shared,
                            std::shared_ptr<RepaintHandle> repaint, std::filesystem::path path) {
    std::optional<ViewerHandle> viewer;
    {
        std::lock_guard lk(shared->mu);
        // Copies the handle under the lock, so the spawn below uses it without holding the lock.
        viewer = shared->viewer;
    }
    if (!viewer) return;  // no viewer session: dropped
    (void)rt::spawn(executor, send_viewer_file_task(std::move(path), viewer->hub, viewer->file_sender,
                                                    std::move(shared), std::move(repaint)));
}

asio::awaitable<Result<std::string, std::string>> hash_password_off_loop(std::string password) {
    // The optionals carry the outcome out of the try: job_failure set means the blocking job
    // threw; otherwise `hashed` holds the hash or its ProtocolError.
    std::optional<Result<std::string, ProtocolError>> hashed;
    std::optional<std::string> job_failure;
    try {
        // The password is moved into the job, which wipes its copy once hash_new_password returns,
        // whatever the outcome.
        auto job = [plain = std::move(password)]() mutable {
            auto r = hash_new_password(plain);
            wipe_text(plain);
            return r;
        };
        hashed = co_await rt::run_blocking(std::move(job));
    } catch (const std::exception& e) {
        job_failure = e.what();
    }
    if (job_failure) co_return Err{std::move(*job_failure)};
    // A failed hash becomes its display text, so the caller gets a string error in either failure
    // case.
    if (!*hashed) co_return Err{display(hashed->error())};
    co_return std::move(hashed->value());
}

asio::awaitable<void> set_unattended_password_task(std::string password, std::shared_ptr<HostState> host,
                                                   std::shared_ptr<AppUiState> shared,
                                                   std::shared_ptr<RepaintHandle> repaint) {
    auto hashing = hash_password_off_loop(std::move(password));
    auto hashed = co_await std::move(hashing);
    if (!hashed) {
        set_banner(*shared, std::move(hashed).error(), BannerKind::Error);
    } else {
        const auto executor = co_await asio::this_coro::executor;
        IpcResponse answer =
            handle_host_request(host, ipc_request::SetUnattendedPassword{std::move(*hashed)}, executor);
        // Status replaces the shown status and sets an Info banner under one lock. Error becomes
        // an error banner. Any other response changes nothing but the repaint below.
        std::visit(Overloaded{
                       [&](ipc_response::Status& s) {
                           std::lock_guard lk(shared->mu);
                           shared->status = std::move(s.status);
                           shared->banner = "Unattended password updated";
                           shared->banner_kind = BannerKind::Info;
                       },
                       [&](ipc_response::Error& e) { set_banner(*shared, std::move(e.text), BannerKind::Error); },
                       [](auto&) {},
                   },
                   answer);
    }
    // Reached on every path, so each outcome shows in the next frame.
    repaint->request_repaint();
}

}  // namespace norva
