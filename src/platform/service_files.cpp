#include "platform/service_files.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/storage.hpp"
#include "platform/storage_sys.hpp"

namespace norva {

std::optional<std::filesystem::path> service_data_dir() {
    const auto program_data = sys::env_var("ProgramData");
    if (!program_data || program_data->empty()) return std::nullopt;
    return sys::path_from_utf8(*program_data) / "norva";
}

bool same_path_text(const std::filesystem::path& a, const std::filesystem::path& b) {
    const std::string x = sys::path_to_utf8(a);
    const std::string y = sys::path_to_utf8(b);
    if (x.size() != y.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < x.size(); ++i) {
        if (lower(x[i]) != lower(y[i])) return false;
    }
    return true;
}

std::string quote_windows_arg(std::string_view text, QuoteBreaks breaks) {
    const std::string_view forcing = breaks == QuoteBreaks::Yes ? std::string_view(" \t\"\n\v") : " \t\"";
    if (!text.empty() && text.find_first_of(forcing) == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    size_t backslashes = 0;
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
        std::error_code ec;
        // A link to a file counts as a file here, so that apply_sddl refuses it.
        if (!std::filesystem::is_regular_file(path, ec)) continue;
        NORVA_TRY(apply_sddl(path, sddl));
    }
    return Ok{};
}

DataDirHandle& DataDirHandle::operator=(DataDirHandle&& o) noexcept {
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
