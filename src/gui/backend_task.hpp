// The window's backend task. With the background service answering on its
// pipe at the start it shows that service for the rest of the process's
// life; otherwise it hosts by itself (portable mode): it creates the
// in-process host state, starts the portable host loop and carries out the
// window's commands one at a time until the window closes, or until the
// service it installed takes over.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "control/host_state.hpp"
#include "control/process_signals.hpp"
#include "gui/app.hpp"
#include "gui/service_mode.hpp"
#include "gui/ui_tasks.hpp"
#include "proto/identity.hpp"

namespace norva {

// What the portable host loop is started with.
struct HostLoopInputs {
    Identity identity;
    ConfigWatch relay;
    ShutdownSignal stop;
    std::shared_ptr<RepaintHandle> repaint;
    std::shared_ptr<AppUiState> shared;
    std::shared_ptr<HostState> host;
};

// Installs and starts the background service (blocking): nothing, or the
// error's text.
using ServiceInstaller = std::function<Result<void, std::string>(std::optional<std::filesystem::path> data_dir)>;

// What an installation came to: nothing, or the text for the banner.
using InstallResult = Result<void, std::string>;

// How long a host loop asked to stop for the service may take before it is aborted.
inline constexpr std::chrono::milliseconds HOST_LOOP_STOP_GRACE{2000};

struct BackendInputs {
    RelayConfig relay;
    std::optional<std::filesystem::path> data_dir;
    std::shared_ptr<RepaintHandle> repaint;
    std::shared_ptr<AppUiState> shared;
    std::shared_ptr<Storage> storage;
    rt::Receiver<UiCommand> commands;
    Identity identity;
    // The portable host loop; none runs while this is empty.
    HostLoop host_loop{};
    // The viewer connection; empty: run_viewer_connection.
    ViewerConnector connect{};
    // The service's pipe, for the start probe and service mode; empty: connect_ipc_pipe.
    IpcConnector ipc{};
    // Empty: install_service_blocking.
    ServiceInstaller install{};
    std::chrono::milliseconds host_loop_stop_grace = HOST_LOOP_STOP_GRACE;
    std::chrono::milliseconds poll_interval = SERVICE_POLL_INTERVAL;
};

// Runs until the command queue closes (then sets the host loop's stop
// signal and ends without waiting for it), or at once when the host state
// cannot be created (error banner "Host crypto initialization failed: {}").
// InstallService installs the service off the loop; its success stops the
// host loop (aborted after host_loop_stop_grace) and switches to service
// mode on the same command queue, its failure shows "Service install
// failed: {}".
asio::awaitable<void> gui_backend_task(BackendInputs in);

// The install task: runs the installer on a thread of its own, which
// neither this task nor the runtime's end waits for once they are gone, and
// puts its outcome on `results` (dropped when nobody receives any more). An
// installer that threw gives "Service install error: {}" with "task {}
// panicked" or "task {} panicked with message {}"; a task cancelled while
// the installer runs gives it with "task {} was cancelled" at once.
asio::awaitable<void> spawn_install_service(ServiceInstaller install, std::optional<std::filesystem::path> data_dir,
                                            rt::Sender<InstallResult> results);

// Installs the service from this program with the window's data folder as
// the source of its identity: nothing, or the error's display text. On
// Linux the installed program is then started as the service's stand-in
// (`norva --service`) and given a few seconds to answer on its pipe.
Result<void, std::string> install_service_blocking(std::optional<std::filesystem::path> data_dir);

}  // namespace norva
