/*
 * Keeps, for each session, a SessionEndNote of how it ended and which sends it cut off or left
 * unconfirmed, and writes the window's banner from those notes. A note is found by its session
 * token, filled piece by piece and first shown once marked ended. The show step writes banner,
 * end_banner and, when files are named, end_files_banner together. A host end whose viewer was
 * never admitted can keep an earlier end's file text ahead of its own. The header requires
 * SharedUiState::mu to be held around every call here.
 */
#include "session/ui_state.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>


namespace norva {

namespace {

// "a, b, c and 2 more".
std::string listed_names(const EndedFiles& files) {
    // Example: names {a, b, c} with count 5 gives "a, b, c and 2 more".
    std::string out = fmt::format("{}", fmt::join(files.names, ", "));
    if (files.count > files.names.size()) out += fmt::format(" and {} more", files.count - files.names.size());
    return out;
}

// Compares by owner, not by stored pointer, so tokens sharing one control block match even when
// they point at different objects.
bool same_session(const std::weak_ptr<const void>& a, const std::shared_ptr<const void>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// The note of `session`, begun when it has none. Notes of sessions gone,
// which nothing can tell of any more, are dropped.
SessionEndNote& note_of(SharedUiState& ui, const std::shared_ptr<const void>& session) {
    // Dropping expired notes first keeps the list bounded by live sessions and stops a gone
    // session's note from being matched or shown.
    std::erase_if(ui.session_ends, [](const SessionEndNote& n) { return n.session.expired(); });
    for (SessionEndNote& note : ui.session_ends) {
        if (same_session(note.session, session)) return note;
    }
    // The reference lives only until the next emplace into session_ends, which is why callers look
    // the note up again rather than keep it across calls.
    SessionEndNote& note = ui.session_ends.emplace_back();
    note.session = session;
    return note;
}

bool names_files(const SessionEndNote& note) { return note.cut_off.count > 0 || note.unconfirmed.count > 0; }

void show(SharedUiState& ui, const SessionEndNote& note) {
    // Before the end is noted this yields nothing, so the banner is left untouched.
    if (auto shown = session_end_banner(note)) {
        ui.banner = shown->first;
        ui.banner_kind = shown->second;
        ui.end_banner = shown->first;
        // Reset first, so a banner without files leaves no earlier file text for a refused pairing
        // to keep.
        ui.end_files_banner.reset();
        if (names_files(note)) ui.end_files_banner = std::move(*shown);
    }
}

void add(EndedFiles& files, std::string_view name, std::string error) {
    // Post-increment: only the first file's error is stored, while count keeps rising past the
    // listed names.
    if (files.count++ == 0) files.first_error = std::move(error);
    if (files.names.size() < BANNER_CUT_OFF_NAMES) files.names.push_back(row_file_name(name));
}

}  // namespace

std::optional<std::pair<std::string, BannerKind>> session_end_banner(const SessionEndNote& note) {
    if (!note.ended) return std::nullopt;
    const bool headline = note.headline.has_value();
    std::vector<std::string> parts;
    if (headline) parts.push_back(*note.headline);
    // Under a headline the names alone; without one, the first error too.
    const auto name = [&](std::string_view label, const EndedFiles& files) {
        if (files.count == 0) return;
        parts.push_back(headline ? fmt::format("{}: {}", label, listed_names(files))
                                 : fmt::format("{}: {}: {}", label, listed_names(files), files.first_error));
    };
    // With a headline, cut-off files read "Not sent"; without one, the label must carry the
    // failure itself.
    name(headline ? "Not sent" : "Send failed", note.cut_off);
    name("Not confirmed", note.unconfirmed);
    if (parts.empty()) return std::nullopt;
    // Example: headline "Session ended: x", cut_off {a}, unconfirmed {b} gives "Session ended: x.
    // Not sent: a. Not confirmed: b", kind Error.
    return std::pair{fmt::format("{}", fmt::join(parts, ". ")),
                     note.cut_off.count > 0 ? BannerKind::Error : BannerKind::Info};
}

void note_session_end_banner(SharedUiState& ui, const std::shared_ptr<const void>& session,
                             std::optional<std::string> headline, EndedSends ended) {
    SessionEndNote& note = note_of(ui, session);
    for (const std::string& name : ended.cut_off) add(note.cut_off, name, ended.error);
    for (const std::string& name : ended.unconfirmed) add(note.unconfirmed, name, ended.error);
    note.ended = true;
    // A later call replaces an earlier headline, while files keep accumulating.
    note.headline = std::move(headline);
    show(ui, note);
}

void note_host_session_end_banner(SharedUiState& ui, const std::shared_ptr<const void>& session, bool admitted,
                                  std::optional<std::string> headline, EndedSends ended) {
    std::optional<std::pair<std::string, BannerKind>> kept;
    // Captured before the new end overwrites the banner; only when the banner still shows the end
    // text that named files.
    if (!admitted && ui.end_banner && ui.banner == ui.end_banner) kept = ui.end_files_banner;
    note_session_end_banner(ui, session, std::move(headline), std::move(ended));
    const auto& note = note_of(ui, session);
    // An end that names its own files stands alone; the earlier text is then dropped.
    if (!kept || names_files(note)) return;
    auto own = session_end_banner(note);
    if (!own) return;
    ui.banner = fmt::format("{}. {}", kept->first, own->first);
    // Error wins if either part is an error.
    ui.banner_kind = kept->second == BannerKind::Error ? BannerKind::Error : own->second;
    ui.end_banner = ui.banner;
    ui.end_files_banner = std::move(kept);
}

void note_send_cut_off(SharedUiState& ui, const std::shared_ptr<const void>& session, std::string_view name,
                       std::string error) {
    SessionEndNote& note = note_of(ui, session);
    add(note.cut_off, name, std::move(error));
    show(ui, note);
}

void note_send_unconfirmed(SharedUiState& ui, const std::shared_ptr<const void>& session, std::string_view name,
                           std::string error) {
    SessionEndNote& note = note_of(ui, session);
    add(note.unconfirmed, name, std::move(error));
    show(ui, note);
}

void clear_session_end_banner(SharedUiState& ui) {
    // Any banner set since the end text, such as a connect message, stays.
    if (ui.end_banner && ui.banner == ui.end_banner) ui.banner.reset();
    ui.end_banner.reset();
    ui.end_files_banner.reset();
    // Notes of running sessions survive, so files they learn before ending are still told.
    std::erase_if(ui.session_ends, [](const SessionEndNote& n) { return n.ended; });
}

}  // namespace norva
