// The service's name, its data folder and the access rules that protect the
// folder and its files; quoting one Windows command-line argument.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "runtime/result.hpp"

namespace norva {

// The one name of the Windows service.
inline constexpr std::string_view SERVICE_NAME = "norva-service";

// Access rules, each applied as a protected DACL (nothing inherited from
// above). The folder: SYSTEM and Administrators full control, inherited by
// files and subfolders; Users read and execute on the folder itself.
inline constexpr std::string_view DATA_DIR_SDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;FRFX;;;BU)";
// SYSTEM and Administrators full control; Users read and execute.
inline constexpr std::string_view PUBLIC_FILE_SDDL = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;BU)";
// SYSTEM and Administrators only.
inline constexpr std::string_view PRIVATE_FILE_SDDL = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Files of the data folder that get their own rules.
inline constexpr std::string_view SERVICE_MARKER_FILE_NAME = "service.installed";

// The machine's ProgramData folder; nothing when it is unknown. Windows asks
// the system for the known folder (never the environment, which whoever
// starts the program sets); the Linux stand-in takes the environment
// variable ProgramData, when it is set and not empty.
std::optional<std::filesystem::path> program_data_dir();

// The ProgramData folder joined with "norva"; nothing when it is unknown.
std::optional<std::filesystem::path> service_data_dir();

// Test hook: while alive, service_data_dir takes `program_data` for the
// ProgramData folder (none: unknown) on every thread, whatever the system says.
class ScopedProgramData {
public:
    explicit ScopedProgramData(std::optional<std::filesystem::path> program_data);
    ~ScopedProgramData();
    ScopedProgramData(const ScopedProgramData&) = delete;
    ScopedProgramData& operator=(const ScopedProgramData&) = delete;

private:
    std::optional<std::optional<std::filesystem::path>> saved_;
};

// The same path as text, ignoring ASCII case (as Windows compares paths).
bool same_path_text(const std::filesystem::path& a, const std::filesystem::path& b);

// How a system writes and compares paths, for judging them as text.
enum class PathRules : uint8_t {
    // '\' and '/' separate; "\\?\" or "\\.\" before a path changes
    // nothing, and "\\?\UNC\server\share" is "\\server\share"; names
    // compare ignoring the case of ASCII letters (others byte for byte).
    Windows,
    // '/' separates; names compare byte for byte.
    Posix,
};

// The rules of the system this runs on.
#ifdef _WIN32
inline constexpr PathRules NATIVE_PATH_RULES = PathRules::Windows;
#else
inline constexpr PathRules NATIVE_PATH_RULES = PathRules::Posix;
#endif

// Whether the absolute path `path` is `folder` or lies inside it, judged on
// the two texts (UTF-8) alone, whole names at a time ("C:\a\bc" is not
// inside "C:\a\b"); separators repeated or at the end change nothing. A
// path on a network share is never inside a local folder, nor the reverse.
// When either text is not an absolute path, or names "." or "..", nothing
// can be told and the answer is true.
bool path_text_inside(std::string_view path, std::string_view folder, PathRules rules = NATIVE_PATH_RULES);

// The final path of the folder `dir` (every link resolved), as text, read
// through a handle to the folder itself (Windows: as the system gives it,
// "\\?\" and all). Errors: Io, when it cannot be opened or read.
Result<std::string, PlatformError> folder_final_path(const std::filesystem::path& dir);

// Which characters force quotes besides space, tab and the double quote.
enum class QuoteBreaks : uint8_t {
    No,
    // Line feed and vertical tab too (the service's registered command line).
    Yes,
};

// `text` as one argument of a Windows command line: unchanged when it is not
// empty and holds no space, tab or double quote (nor, with QuoteBreaks::Yes,
// line feed or vertical tab); otherwise in double quotes, with backslashes
// doubled where they precede a quote (the closing one too) and each inner
// quote escaped.
std::string quote_windows_arg(std::string_view text, QuoteBreaks breaks = QuoteBreaks::No);

// The arguments, each quoted with quote_windows_arg, separated by one space.
std::string join_windows_args(std::span<const std::string> args);

// Gives `path` the access rules `sddl` as a protected DACL and makes the
// Administrators group its owner, so that whoever created it first keeps no
// say over it. A folder or file that is a reparse point (a link or junction)
// is refused, and so are rules the system cannot parse. Errors: Io.
// (Linux stand-in: the three rules above become the modes 0755 for the
// folder, 0644 or, for an executable, 0755 for public files and 0600 for
// private ones, and the owner becomes the process's own user; any other
// text is an error.)
Result<void, PlatformError> apply_sddl(const std::filesystem::path& path, std::string_view sddl);

// What is at the data folder's path, opened without following a link and
// held so that it cannot be renamed or replaced while it is open (the Linux
// stand-in only holds it). Move-only; closes itself.
class DataDirHandle {
public:
    DataDirHandle(DataDirHandle&& o) noexcept : h_(o.h_), path_(std::move(o.path_)) { o.h_ = INVALID; }
    DataDirHandle& operator=(DataDirHandle&& o) noexcept;
    DataDirHandle(const DataDirHandle&) = delete;
    DataDirHandle& operator=(const DataDirHandle&) = delete;
    ~DataDirHandle() { close(); }

    // The path it was opened by.
    const std::filesystem::path& path() const noexcept { return path_; }
    // The file descriptor, or the HANDLE on Windows.
    intptr_t native() const noexcept { return h_; }
    void close() noexcept;

    // Only the functions below make one.
    DataDirHandle(intptr_t h, std::filesystem::path path) noexcept : h_(h), path_(std::move(path)) {}

private:
    static constexpr intptr_t INVALID = -1;
    intptr_t h_ = INVALID;
    std::filesystem::path path_;
};

// Opens whatever is at `dir` (a folder, a file, a link or junction itself);
// nothing when nothing is there. Errors: Io.
Result<std::optional<DataDirHandle>, PlatformError> open_data_dir(const std::filesystem::path& dir);

// Creates the folder `dir` in one step with its final access rules,
// DATA_DIR_SDDL with the Administrators group as owner (Linux stand-in: mode
// 0755, this process's user), and opens it; nothing when something is at
// `dir` already. Its parent must exist. Errors: Io.
Result<std::optional<DataDirHandle>, PlatformError> create_data_dir(const std::filesystem::path& dir);

// Who owns the data folder, as the system reports it.
enum class DataDirOwner : uint8_t {
    LocalSystem,     // Linux stand-in: root, when it is not this process's user
    Administrators,  // the owner create_data_dir and apply_sddl give; Linux stand-in: this process's user
    ProcessUser,     // this process's own user, when it is none of the above
    Other,
};

// What the owner and the access rules of an open data folder say.
struct DataDirFacts {
    bool directory = false;  // a real folder, not a link, junction or other reparse point
    DataDirOwner owner = DataDirOwner::Other;
    bool protected_rules = false;  // carries DATA_DIR_SDDL as a protected DACL (Linux stand-in: mode 0755)
    bool empty = false;            // a folder without entries
    // The owner and the rules as the system shows them, for a refusal: the
    // owner's SID ("S-1-5-32-544") and the DACL as SDDL text (Linux stand-in:
    // "uid 1000" and "mode 0700"); empty when the system names none.
    std::string owner_name;
    std::string rules;
};

// Reads them through the open handle. Errors: Io, when they cannot be read.
Result<DataDirFacts, PlatformError> inspect_data_dir(const DataDirHandle& dir);

// Whether the existing folder `dir` may be trusted as the service's data
// folder: a real folder (not a link or junction) owned by LocalSystem, the
// Administrators group or this process's own user (Linux stand-in: root or
// this process's user). Anyone may create the folder before the service is
// installed and plant settings in it. Errors: Io, when the owner cannot be read.
Result<bool, PlatformError> data_dir_trusted(const std::filesystem::path& dir);

// The refusal of a data folder that data_dir_trusted does not trust.
std::string untrusted_data_dir_refusal(const std::filesystem::path& dir);

// Protects the files of the service's data folder that exist as regular
// files, in this order, stopping at the first error: service.installed
// (public), identity.json and config.json (private).
Result<void, PlatformError> harden_service_files(const std::filesystem::path& data_dir);

// The text of apply_sddl's refusal of a reparse point at `path`.
std::string reparse_point_refusal(const std::filesystem::path& path);

}  // namespace norva
