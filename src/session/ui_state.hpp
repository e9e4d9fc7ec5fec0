// What the window shares with the tasks that feed it: the state behind one
// lock that a viewer connection writes (connect status, recent peers, the
// banner, the running viewer session) and the window's repaint request.
//
// Writers hold SharedUiState::mu only to copy in or out, never across a
// wait, and ask for one repaint after releasing it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/recent_peers.hpp"
#include "session/viewer_handle.hpp"

namespace norva {

// The window's repaint request; callable from any thread.
class RepaintHandle {
public:
    virtual ~RepaintHandle() = default;
    virtual void request_repaint() = 0;
};

// The status line under the connect button.
struct ConnectStatus {
    enum class Kind : uint8_t { Idle, Connecting, ConnectFailed };
    Kind kind = Kind::Idle;
    std::string text;  // Connecting and ConnectFailed

    static ConnectStatus idle() { return {}; }
    static ConnectStatus connecting(std::string text) { return {Kind::Connecting, std::move(text)}; }
    static ConnectStatus failed(std::string text) { return {Kind::ConnectFailed, std::move(text)}; }
    bool operator==(const ConnectStatus&) const = default;
};

enum class BannerKind : uint8_t { Info, Error };

struct SharedUiState {
    std::mutex mu;
    ConnectStatus connect_status;
    std::vector<RecentPeer> recent_peers;
    std::optional<std::string> banner;
    BannerKind banner_kind = BannerKind::Info;
    // Present exactly while a viewer session runs.
    std::optional<ViewerHandle> viewer;
};

}  // namespace norva
