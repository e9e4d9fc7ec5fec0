#include "session/ui_state.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>


namespace norva {

namespace {

// "a, b, c and 2 more".
std::string listed_names(const SessionEndNote& note) {
    std::string out = fmt::format("{}", fmt::join(note.cut_off_names, ", "));
    if (note.cut_off > note.cut_off_names.size())
        out += fmt::format(" and {} more", note.cut_off - note.cut_off_names.size());
    return out;
}

// The note of `session`, begun afresh when it was another session's.
SessionEndNote& note_of(SharedUiState& ui, const std::shared_ptr<TransferHub>& session) {
    const std::weak_ptr<TransferHub>& noted = ui.session_end.session;
    if (noted.owner_before(session) || session.owner_before(noted)) {
        ui.session_end = SessionEndNote{};
        ui.session_end.session = session;
    }
    return ui.session_end;
}

void show(SharedUiState& ui) {
    if (auto shown = session_end_banner(ui.session_end)) {
        ui.banner = std::move(shown->first);
        ui.banner_kind = shown->second;
    }
}

}  // namespace

std::optional<std::pair<std::string, BannerKind>> session_end_banner(const SessionEndNote& note) {
    if (note.cut_off == 0) {
        if (note.ended && note.headline) return std::pair{*note.headline, BannerKind::Info};
        return std::nullopt;
    }
    if (note.ended && note.headline)
        return std::pair{fmt::format("{}. Not sent: {}", *note.headline, listed_names(note)),
                         BannerKind::Error};
    return std::pair{fmt::format("Send failed: {}: {}", listed_names(note), note.first_error),
                     BannerKind::Error};
}

void note_session_end_banner(SharedUiState& ui, const std::shared_ptr<TransferHub>& session,
                             std::optional<std::string> headline, UnconfirmedSends unconfirmed) {
    for (const std::string& name : unconfirmed.names) note_send_cut_off(ui, session, name, unconfirmed.error);
    SessionEndNote& note = note_of(ui, session);
    note.ended = true;
    note.headline = std::move(headline);
    show(ui);
}

void note_send_cut_off(SharedUiState& ui, const std::shared_ptr<TransferHub>& session, std::string_view name,
                       std::string error) {
    SessionEndNote& note = note_of(ui, session);
    if (note.cut_off++ == 0) note.first_error = std::move(error);
    if (note.cut_off_names.size() < BANNER_CUT_OFF_NAMES) note.cut_off_names.push_back(row_file_name(name));
    show(ui);
}

}  // namespace norva
