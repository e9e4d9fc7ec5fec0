// The window's backend task in portable mode: creates the in-process host
// state, starts the portable host loop and carries out the window's
// commands one at a time until the window closes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "control/host_state.hpp"
#include "control/process_signals.hpp"
#include "gui/app.hpp"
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
using HostLoop = std::function<asio::awaitable<void>(HostLoopInputs)>;

struct BackendInputs {
    RelayConfig relay;
    std::optional<std::filesystem::path> data_dir;
    std::shared_ptr<RepaintHandle> repaint;
    std::shared_ptr<AppUiState> shared;
    std::shared_ptr<Storage> storage;
    rt::Receiver<UiCommand> commands;
    Identity identity;
    // The portable host loop; none runs while this is empty.
    HostLoop host_loop;
    // The viewer connection; empty: run_viewer_connection.
    ViewerConnector connect;
};

// Runs until the command queue closes (then sets the host loop's stop
// signal and ends without waiting for it), or at once when the host state
// cannot be created (error banner "Host crypto initialization failed: {}").
asio::awaitable<void> gui_backend_task(BackendInputs in);

}  // namespace norva
