#include "session/ui_state.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>


namespace norva {

namespace {

// "a, b, c and 2 more".
std::string listed_names(const EndedFiles& files) {
    std::string out = fmt::format("{}", fmt::join(files.names, ", "));
    if (files.count > files.names.size()) out += fmt::format(" and {} more", files.count - files.names.size());
    return out;
}

// The note of `session`, begun afresh when it was another session's.
SessionEndNote& note_of(SharedUiState& ui, const std::shared_ptr<const void>& session) {
    const std::weak_ptr<const void>& noted = ui.session_end.session;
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

void add(EndedFiles& files, std::string_view name, std::string error) {
    if (files.count++ == 0) files.first_error = std::move(error);
    if (files.names.size() < BANNER_CUT_OFF_NAMES) files.names.push_back(row_file_name(name));
}

}  // namespace

std::optional<std::pair<std::string, BannerKind>> session_end_banner(const SessionEndNote& note) {
    if (!note.ended) return std::nullopt;
    const bool headline = note.headline.has_value();
    std::vector<std::string> parts;
    if (headline) parts.push_back(*note.headline);
    if (note.cut_off.count > 0) {
        parts.push_back(headline ? fmt::format("Not sent: {}", listed_names(note.cut_off))
                                 : fmt::format("Send failed: {}: {}", listed_names(note.cut_off),
                                               note.cut_off.first_error));
    }
    if (note.unconfirmed.count > 0) {
        parts.push_back(headline ? fmt::format("Not confirmed: {}", listed_names(note.unconfirmed))
                                 : fmt::format("Not confirmed: {}: {}", listed_names(note.unconfirmed),
                                               note.unconfirmed.first_error));
    }
    if (parts.empty()) return std::nullopt;
    return std::pair{fmt::format("{}", fmt::join(parts, ". ")),
                     note.cut_off.count > 0 ? BannerKind::Error : BannerKind::Info};
}

void note_session_end_banner(SharedUiState& ui, const std::shared_ptr<const void>& session,
                             std::optional<std::string> headline, UnconfirmedSends unconfirmed) {
    SessionEndNote& note = note_of(ui, session);
    for (const std::string& name : unconfirmed.names) add(note.unconfirmed, name, unconfirmed.error);
    note.ended = true;
    note.headline = std::move(headline);
    show(ui);
}

void note_send_cut_off(SharedUiState& ui, const std::shared_ptr<const void>& session, std::string_view name,
                       std::string error) {
    add(note_of(ui, session).cut_off, name, std::move(error));
    show(ui);
}

void note_send_unconfirmed(SharedUiState& ui, const std::shared_ptr<const void>& session, std::string_view name,
                           std::string error) {
    add(note_of(ui, session).unconfirmed, name, std::move(error));
    show(ui);
}

void clear_session_end_banner(SharedUiState& ui) {
    // A session still running keeps what it learnt for its own end.
    if (!ui.session_end.ended) return;
    const auto shown = session_end_banner(ui.session_end);
    if (shown && ui.banner == shown->first) ui.banner.reset();
    ui.session_end = SessionEndNote{};
}

}  // namespace norva
