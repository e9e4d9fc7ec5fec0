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


// Files named in a session's end banner: how many, the names of the first
// BANNER_CUT_OFF_NAMES in the order they were learnt, and the first one's
// error.
struct EndedFiles {
    std::size_t count = 0;
    std::vector<std::string> names;
    std::string first_error;
};

// What the banner says of the last session's end, as it learns it piece by
// piece: the session's own headline ("Session ended: {}"; none when the
// person ended it), the files whose sends the end cut off before they left
// whole, and the files that left whole but were never confirmed. The session
// is known by a token of its own (its transfer hub, where it has one).
struct SessionEndNote {
    std::weak_ptr<const void> session;
    bool ended = false;
    std::optional<std::string> headline;
    EndedFiles cut_off;
    EndedFiles unconfirmed;
};

// How many names of cut-off files the banner lists before "and {} more".
inline constexpr std::size_t BANNER_CUT_OFF_NAMES = 3;

struct SharedUiState {
    std::mutex mu;
    ConnectStatus connect_status;
    std::vector<RecentPeer> recent_peers;
    std::optional<std::string> banner;
    BannerKind banner_kind = BannerKind::Info;
    // What the banner has learnt of sessions' ends: a note for each session
    // whose end may still be told (those of sessions gone are dropped), and
    // the text that the last of them put in the banner.
    std::vector<SessionEndNote> session_ends;
    std::optional<std::string> end_banner;
    // While end_banner names an end's files: that text and its kind, which a
    // refused pairing's end leaves in place (note_host_session_end_banner).
    std::optional<std::pair<std::string, BannerKind>> end_files_banner;
    // Present exactly while a viewer session runs.
    std::optional<ViewerHandle> viewer;
};

// The banner for `note`, or none when it has nothing to say yet: nothing
// before the session's end is known, so that one end shows one banner. Then
// the headline, followed by ". Not sent: {names}" for sends cut off and
// ". Not confirmed: {names}" for files never confirmed; without a headline
// "Send failed: {names}: {first error}" and "Not confirmed: {names}: {first
// error}". Names beyond the first BANNER_CUT_OFF_NAMES are counted as " and
// {} more". An Error banner when a send was cut off, Info otherwise.
std::optional<std::pair<std::string, BannerKind>> session_end_banner(const SessionEndNote& note);

// With the lock held: the session known by `session` has ended, with
// `headline` for the banner (none: the person ended it), cutting off the
// files in `ended.cut_off` and leaving those in `ended.unconfirmed` never
// confirmed (end_outgoing_sends). The banner then shows the end together
// with every send it cut off and every file left unconfirmed, whichever was
// learnt first; with no headline and no such file it is left as it is.
void note_session_end_banner(SharedUiState& ui, const std::shared_ptr<const void>& session,
                             std::optional<std::string> headline, EndedSends ended = {});

// With the lock held: as note_session_end_banner, at the end of a host
// session. One whose viewer was never let in (`admitted` false: a wrong
// password, a refusal, an approval never given) takes nothing away: while the
// banner still names an earlier end's files, that text stays, first, and this
// end's follows it, in place of an earlier refusal's (an Error banner when
// either is).
void note_host_session_end_banner(SharedUiState& ui, const std::shared_ptr<const void>& session, bool admitted,
                                  std::optional<std::string> headline, EndedSends ended = {});

// With the lock held: the end of the session known by `session` cut off the
// send of the file `name`, which failed with `error` before it left whole.
// Once the session's end is noted, the banner names the file next to it.
void note_send_cut_off(SharedUiState& ui, const std::shared_ptr<const void>& session, std::string_view name,
                       std::string error);

// With the lock held: the file `name` left whole in the session known by
// `session`, which ended before the peer confirmed it (`error`: why). Once
// the session's end is noted, the banner names it apart from files not sent.
void note_send_unconfirmed(SharedUiState& ui, const std::shared_ptr<const void>& session, std::string_view name,
                           std::string error);

// With the lock held: another session has been admitted. A banner that still
// tells of an earlier session's end, file names and all, goes, and so do the
// notes of ended sessions; any other banner stays, and so does what a
// session still running has learnt for its own end. This is for a session
// that has been let in, never for one that has only paired.
void clear_session_end_banner(SharedUiState& ui);

}  // namespace norva
