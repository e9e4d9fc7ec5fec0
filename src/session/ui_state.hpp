// What the window shares with the tasks that feed it: the state behind one
// lock that a viewer connection writes (connect status, recent peers, the
// banner, the running viewer session) and the window's repaint request.
//
// Writers hold SharedUiState::mu only to copy in or out, never across a
// wait, and ask for one repaint after releasing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/recent_peers.hpp"
#include "session/transfer_hub.hpp"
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


// What the banner says of the last session's end, as it learns it piece by
// piece: the session's own headline ("Session ended: {}"; none when the
// person ended it), and the files whose sends the end cut off: how many, the
// names of the first BANNER_CUT_OFF_NAMES in the order their sends failed,
// and the first one's error. The session is known by its transfer hub.
struct SessionEndNote {
    std::weak_ptr<TransferHub> session;
    bool ended = false;
    std::optional<std::string> headline;
    std::size_t cut_off = 0;
    std::vector<std::string> cut_off_names;
    std::string first_error;
};

// How many names of cut-off files the banner lists before "and {} more".
inline constexpr std::size_t BANNER_CUT_OFF_NAMES = 3;

struct SharedUiState {
    std::mutex mu;
    ConnectStatus connect_status;
    std::vector<RecentPeer> recent_peers;
    std::optional<std::string> banner;
    BannerKind banner_kind = BannerKind::Info;
    SessionEndNote session_end;
    // Present exactly while a viewer session runs.
    std::optional<ViewerHandle> viewer;
};

// The banner for `note`, or none when it has nothing to say: the headline,
// followed by ". Not sent: {names}" when sends were cut off; without a
// headline "Send failed: {names}: {first error}". Names beyond the first
// BANNER_CUT_OFF_NAMES are counted as " and {} more".
std::optional<std::pair<std::string, BannerKind>> session_end_banner(const SessionEndNote& note);

// With the lock held: the session known by `session` has ended, with
// `headline` for the banner (none: the person ended it), leaving the files
// in `unconfirmed` (fail_unconfirmed_sends) not sent as well. The banner
// then shows the end together with every send it cut off, whichever was
// learnt first; with no headline and no such send it is left as it is.
void note_session_end_banner(SharedUiState& ui, const std::shared_ptr<TransferHub>& session,
                             std::optional<std::string> headline, UnconfirmedSends unconfirmed = {});

// With the lock held: the end of the session known by `session` cut off the
// send of the file `name`, which failed with `error`. The banner names the
// file next to the session's end, and every other file cut off before.
void note_send_cut_off(SharedUiState& ui, const std::shared_ptr<TransferHub>& session, std::string_view name,
                       std::string error);

}  // namespace norva
