/*
 * Locates the service's data folder under ProgramData, with a process-wide test override, judges
 * paths as text, quotes Windows command-line arguments and gives the folder's files their access
 * rules. path_text_inside parses both texts with path_names into a network flag and the non-empty
 * names, then requires the folder's names to be a prefix of the path's.
 */
#include "platform/service_files.hpp"

#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/storage.hpp"
#include "platform/storage_sys.hpp"

namespace norva {

namespace {

// Guards program_data_override, whose outer optional tells whether a ScopedProgramData is alive
// and whose inner one holds its folder, or none for an unknown one.
std::mutex program_data_mu;
// Set while a ScopedProgramData is alive; guarded by program_data_mu.
std::optional<std::optional<std::filesystem::path>> program_data_override;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// An absolute path taken apart: whether it is on a network share, and its
// names from the root (a drive or volume, or the server and the share) on.
struct PathNames {
    bool network = false;
    std::vector<std::string_view> names;
};

// None when `text` is not an absolute path or names "." or "..".
std::optional<PathNames> path_names(std::string_view text, PathRules rules) {
    const bool windows = rules == PathRules::Windows;
    const auto separator = [windows](char c) { return c == '/' || (windows && c == '\\'); };
    PathNames parsed;
    size_t least = 1;  // names a path has at the least
    // Posix: only a leading '/' makes a path absolute; "/" alone has no names and, with least 1,
    // gives none.
    if (!windows) {
        if (text.empty() || !separator(text[0])) return std::nullopt;
    } else if (text.size() >= 4 && separator(text[0]) && separator(text[1]) && (text[2] == '?' || text[2] == '.') &&
               separator(text[3])) {
        // A "\\?\" or "\\.\" prefix is dropped, so "\\?\C:\a" yields the same names C: and a as
        // "C:\a".
        text.remove_prefix(4);
        if (text.size() >= 4 && same_ascii_nocase(text.substr(0, 3), "UNC") && separator(text[3])) {
            text.remove_prefix(4);
            parsed.network = true;
            least = 2;
        }
    } else if (text.size() >= 2 && separator(text[0]) && separator(text[1])) {
        text.remove_prefix(2);
        parsed.network = true;
        least = 2;
    } else {
        // A drive must be a letter and a colon, alone or followed by a separator, so a
        // drive-relative "C:a" is refused.
        const bool drive = text.size() >= 2 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
                           text[1] == ':' && (text.size() == 2 || separator(text[2]));
        if (!drive) return std::nullopt;
    }
    size_t at = 0;
    while (at < text.size()) {
        size_t end = at;
        while (end < text.size() && !separator(text[end])) ++end;
        const std::string_view name = text.substr(at, end - at);
        // An unresolved . or .. would let the names drift from the real location, so the text
        // cannot be judged.
        if (name == "." || name == "..") return std::nullopt;
        // Empty names from repeated or trailing separators are skipped: "C:\a\\b\" gives C:, a and
        // b.
        if (!name.empty()) parsed.names.push_back(name);
        at = end + 1;
    }
    if (parsed.names.size() < least) return std::nullopt;
    return parsed;
}

}  // namespace

std::optional<std::filesystem::path> service_data_dir() {
    std::optional<std::filesystem::path> program_data;
    {
        std::lock_guard lk(program_data_mu);
        if (program_data_override) {
            program_data = *program_data_override;
        } else {
            program_data = program_data_dir();
        }
    }
    if (!program_data || program_data->empty()) return std::nullopt;
    return *program_data / "norva";
}

ScopedProgramData::ScopedProgramData(std::optional<std::filesystem::path> program_data) {
    std::lock_guard lk(program_data_mu);
    // The previous override is kept, so scopes nested on one thread restore each outer value as
    // they end in reverse order.
    saved_ = std::exchange(program_data_override, std::move(program_data));
}

ScopedProgramData::~ScopedProgramData() {
    std::lock_guard lk(program_data_mu);
    program_data_override = std::move(saved_);
}

bool path_text_inside(std::string_view path, std::string_view folder, PathRules rules) {
    const auto p = path_names(path, rules);
    const auto f = path_names(folder, rules);
    if (!p || !f) return true;  // nothing can be told
    if (p->network != f->network || p->names.size() < f->names.size()) return false;
    for (size_t i = 0; i < f->names.size(); ++i) {
        // Example: "C:\a\bc" against "C:\a\b" compares C:, a, bc with C:, a, b and fails at the
        // third name.
        const bool same = rules == PathRules::Windows ? same_ascii_nocase(p->names[i], f->names[i])
                                                      : p->names[i] == f->names[i];
        if (!same) return false;
    }
    return true;
}

bool same_path_text(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Both sides are compared as UTF-8 text on every system, ignoring only ASCII case; separators
    // are not unified, so "C:/a" and "C:\a" differ.
    return same_ascii_nocase(sys::path_to_utf8(a), sys::path_to_utf8(b));
}

std::string quote_windows_arg(std::string_view text, QuoteBreaks breaks) {
    const std::string_view forcing = breaks == QuoteBreaks::Yes ? std::string_view(" \t\"\n\v") : " \t\"";
    if (!text.empty() && text.find_first_of(forcing) == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    size_t backslashes = 0;
    // Example: a\"b becomes "a\\\"b": the backslash before the quote is doubled and the quote
    // escaped with one more.
    for (const char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled and the quote escaped;
        // before anything else they stand as they are.
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        out += c;
        backslashes = 0;
    }
    out.append(2 * backslashes, '\\');
    out += '"';
    return out;
}

std::string join_windows_args(std::span<const std::string> args) {
    std::string out;
    for (const auto& arg : args) {
        if (!out.empty()) out += ' ';
        out += quote_windows_arg(arg);
    }
    return out;
}

Result<void, PlatformError> harden_service_files(const std::filesystem::path& data_dir) {
    const std::pair<std::string_view, std::string_view> files[] = {
        {SERVICE_MARKER_FILE_NAME, PUBLIC_FILE_SDDL},
        {IDENTITY_FILE_NAME, PRIVATE_FILE_SDDL},
        {CONFIG_FILE_NAME, PRIVATE_FILE_SDDL},
    };
    for (const auto& [name, sddl] : files) {
        const auto path = data_dir / sys::path_from_utf8(name);
        // The error code is swallowed: a missing file, or one whose type cannot be read, is
        // skipped rather than reported.
        std::error_code ec;
        // A link to a file counts as a file here, so that apply_sddl refuses it.
        if (!std::filesystem::is_regular_file(path, ec)) continue;
        NORVA_TRY(apply_sddl(path, sddl));
    }
    return Ok{};
}

DataDirHandle& DataDirHandle::operator=(DataDirHandle&& o) noexcept {
    // Closes its own handle first, then takes o's and leaves o INVALID so its destructor closes
    // nothing; the self check keeps a self move from closing the handle.
    if (this != &o) {
        close();
        h_ = std::exchange(o.h_, INVALID);
        path_ = std::move(o.path_);
    }
    return *this;
}

Result<bool, PlatformError> data_dir_trusted(const std::filesystem::path& dir) {
    const auto opened = NORVA_TRY(open_data_dir(dir));
    if (!opened) return Err{PlatformError::io(fmt::format("cannot open {}: nothing is there", sys::path_to_utf8(dir)))};
    const DataDirFacts facts = NORVA_TRY(inspect_data_dir(*opened));
    // Unlike prepare_install_data_dir, this also trusts ProcessUser and does not look at the
    // access rules.
    return facts.directory && facts.owner != DataDirOwner::Other;
}

std::string untrusted_data_dir_refusal(const std::filesystem::path& dir) {
    return fmt::format("the data folder {} is not owned by LocalSystem or the Administrators group; "
                       "install the service again to set it aside",
                       sys::path_to_utf8(dir));
}

std::string reparse_point_refusal(const std::filesystem::path& path) {
    return fmt::format("refusing to set access rules on {}: it is a reparse point (a link or junction)",
                       sys::path_to_utf8(path));
}

}  // namespace norva
