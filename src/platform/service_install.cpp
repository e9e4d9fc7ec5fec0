/*
 * Installs the service and starts it. install_service hands the work to an elevated copy of the
 * program when may_install says no; otherwise install_elevated opens the service manager, obtains
 * and holds a trusted data folder through prepare_install_data_dir, copies the user's identity,
 * writes the marker, hardens the files, copies this executable into the folder unless it already
 * runs from there, then creates or updates the registration and starts the service. Every outside
 * effect goes through InstallSystem, whose members system_install_system fills with the system's
 * own.
 */
#include "platform/service_install.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/elevated_run.hpp"
#include "platform/file_sys.hpp"
#include "platform/service_files.hpp"
#include "platform/storage.hpp"
#include "platform/storage_sys.hpp"
#include "platform/stored_json.hpp"

namespace norva {

namespace {

// The largest executable the installer copies.
constexpr uint64_t MAX_EXECUTABLE_SIZE = uint64_t{1} << 30;

// Wraps a service-manager failure as Io with the step in front, e.g. "failed to start Windows
// service: " followed by the error's display text.
PlatformError call_failed(std::string_view step, const ServiceManagerError& e) {
    return PlatformError::io(fmt::format("{}: {}", step, display(e)));
}

std::span<const uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Copies the user's identity into the service's folder on a first
// installation: only well-formed JSON, never over an existing one.
Result<void, PlatformError> copy_identity(const std::filesystem::path& data_dir,
                                          const std::optional<std::filesystem::path>& source_data_dir) {
    const auto target = data_dir / sys::path_from_utf8(IDENTITY_FILE_NAME);
    const bool exists = NORVA_TRY(sys::path_exists(target).map_error(io_error_to_platform_error));
    // An identity already in the service folder is never replaced, and without a source folder
    // nothing is copied.
    if (exists || !source_data_dir) return Ok{};
    const auto source = *source_data_dir / sys::path_from_utf8(IDENTITY_FILE_NAME);
    std::error_code ec;
    // A missing or non-regular source, or one whose type cannot be read, is skipped without error.
    if (!std::filesystem::is_regular_file(source, ec)) return Ok{};
    const std::string bytes =
        NORVA_TRY(sys::read_file(source, MAX_STORED_FILE_SIZE).map_error(io_error_to_platform_error));
    // Bytes that fail strict JSON parsing are skipped rather than reported, so a damaged identity
    // never reaches the service folder.
    if (!stored_json::parse_strict(bytes)) return Ok{};
    return write_atomic(target, bytes_of(bytes));
}

Result<void, PlatformError> write_marker(const std::filesystem::path& data_dir) {
    const auto marker = data_dir / sys::path_from_utf8(SERVICE_MARKER_FILE_NAME);
    const bool exists = NORVA_TRY(sys::path_exists(marker).map_error(io_error_to_platform_error));
    if (exists) return Ok{};
    return write_atomic(marker, SERVICE_MARKER_TEXT);
}

// The installation itself, with administrator rights.
Result<void, PlatformError> install_elevated(const std::optional<std::filesystem::path>& source_data_dir,
                                             const InstallSystem& system) {
    const auto data_dir = service_data_dir();
    // service_data_dir gives none when the ProgramData folder is unknown or empty.
    if (!data_dir) return Err{PlatformError::storage("ProgramData environment variable is unset")};
    const auto current_exe = NORVA_TRY(system.current_exe().map_error(io_error_to_platform_error));
    ServiceControl& services = system.services ? *system.services : system_service_control();
    // The manager is opened before the folder is touched, so a refusal here leaves the data folder
    // as it was.
    auto manager = open_service_manager(services, SCM_ACCESS_CONNECT | SCM_ACCESS_CREATE_SERVICE);
    if (!manager) return Err{call_failed("failed to open Windows Service Manager", manager.error())};

    // Held open until the installation ends: the folder stays the one checked.
    const DataDirHandle held = NORVA_TRY(prepare_install_data_dir(*data_dir, system));
    // Identity and marker are written before hardening, since harden_service_files skips files
    // that are not there; the held handle keeps the checked folder in place throughout.
    NORVA_TRY(copy_identity(*data_dir, source_data_dir));
    NORVA_TRY(write_marker(*data_dir));
    NORVA_TRY(harden_service_files(*data_dir));

    const auto installed_exe = *data_dir / sys::path_from_utf8(INSTALLED_EXE_NAME);
    // When this process already runs the installed binary, nothing is stopped or copied; the text
    // comparison ignores ASCII case only.
    const bool running_installed = same_path_text(current_exe, installed_exe);
    // A missing service gives state 0 and skips the stop; with the system's state numbers,
    // start-pending and above is every state but stopped.
    const uint32_t state = NORVA_TRY(query_service_state(*manager));
    if (!running_installed) {
        if (state >= SERVICE_STATE_START_PENDING) NORVA_TRY(stop_service_for_upgrade(*manager, system));
        NORVA_TRY(replace_service_binary(current_exe, installed_exe, system));
    }
    // Rules are applied even when nothing was copied, so a binary already in place gets them too.
    NORVA_TRY(apply_sddl(installed_exe, PUBLIC_FILE_SDDL));
    // The registration is rewritten on each install, so its command line points at installed_exe
    // even for an older service.
    NORVA_TRY(create_or_update_service(*manager, installed_exe));
    return start_service(*manager);
}

// A copy of the program with administrator rights does the installation.
Result<void, PlatformError> install_through_elevated_copy(const std::optional<std::filesystem::path>& source_data_dir,
                                                          const InstallSystem& system) {
    const auto exe = NORVA_TRY(system.current_exe().map_error(io_error_to_platform_error));
    const std::vector<std::string> args = elevated_install_args(source_data_dir);
    // The elevated copy's exit code is the only result it reports; any nonzero code is an Io error
    // naming it.
    const uint32_t code = NORVA_TRY(system.run_elevated(exe, args));
    if (code != 0) return Err{PlatformError::io(fmt::format("elevated service installer exited with code {}", code))};
    return Ok{};
}

}  // namespace

// notice and data_dir_step stay empty; prepare_install_data_dir and set_aside_data_dir test each
// before calling, so they are silent until a caller sets them.
InstallSystem system_install_system() {
    return InstallSystem{
        .services = &system_service_control(),
        .may_install = [] { return may_install_service(); },
        .current_exe = [] { return executable_path(); },
        .run_elevated = [](const std::filesystem::path& exe,
                           std::span<const std::string> args) { return run_elevated(exe, args); },
        .now = [] { return std::chrono::steady_clock::now(); },
        .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
        .notice = {},  // a caller with a console sets it
        .inspect_data_dir = [](const DataDirHandle& dir) { return inspect_data_dir(dir); },
        .data_dir_step = {},
    };
}

Result<void, PlatformError> install_service(const std::optional<std::filesystem::path>& source_data_dir) {
    return install_service(source_data_dir, system_install_system());
}

Result<void, PlatformError> install_service(const std::optional<std::filesystem::path>& source_data_dir,
                                            const InstallSystem& system) {
    // Without administrator rights the whole installation goes to an elevated copy of this
    // program, given elevated_install_args.
    if (!system.may_install()) return install_through_elevated_copy(source_data_dir, system);
    return install_elevated(source_data_dir, system);
}

namespace {

// Why a try at making the data folder came to nothing, and the folder may be
// made again.
enum class MadeFault : uint8_t {
    Taken,       // something was at the path already
    NotAFolder,  // the handle shows a file, link or junction
    Entry,       // an entry appeared in the new folder
};

std::string_view fault_text(MadeFault fault) {
    switch (fault) {
        case MadeFault::Taken:
            return "another folder or file took its place";
        case MadeFault::NotAFolder:
            return "a file, link or junction took the place of the folder made for it";
        case MadeFault::Entry:
            return "an entry appeared in the folder made for it";
    }
    return "";
}

// What the owner and rules of a folder this run made show when they are not
// as it was made with; nothing when they are. These do not change by making
// the folder again.
std::optional<std::string> owner_or_rules_fault(const DataDirFacts& facts) {
    std::vector<std::string> found;
    if (facts.owner != DataDirOwner::Administrators) {
        found.push_back(facts.owner_name.empty()
                            ? std::string("it shows no owner instead of Administrators")
                            : fmt::format("it shows the owner {} instead of Administrators", facts.owner_name));
    }
    if (!facts.protected_rules) {
        found.push_back(facts.rules.empty() ? std::string("its rules differ from the data folder's")
                                            : fmt::format("its rules ({}) differ from the data folder's", facts.rules));
    }
    if (found.empty()) return std::nullopt;
    // An entry is reported only next to an owner or rules fault; a fine owner and rules give none
    // whatever the contents. Example: owner "uid 1000", rules "mode 0700" and one entry give three
    // parts joined by "; ", the last "an entry appeared in it".
    if (!facts.empty) found.emplace_back("an entry appeared in it");
    return fmt::format("{}", fmt::join(found, "; "));
}

}  // namespace

Result<DataDirHandle, PlatformError> prepare_install_data_dir(const std::filesystem::path& dir,
                                                              const InstallSystem& system) {
    // The test hook replaces inspect_data_dir when it is set.
    const auto inspect = [&system](const DataDirHandle& h) {
        return system.inspect_data_dir ? system.inspect_data_dir(h) : inspect_data_dir(h);
    };
    // Moves dir aside and reports the SetAside step only after the move succeeded.
    const auto set_aside = [&](std::optional<std::string_view> made_fault) -> Result<void, PlatformError> {
        NORVA_TRY(set_aside_data_dir(dir, system, made_fault));
        if (system.data_dir_step) system.data_dir_step(DataDirStep::SetAside);
        return Ok{};
    };
    std::error_code ec;
    // Only the parent is made here; the folder itself must come from create_data_dir so that it
    // exists with its final rules from the start.
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return Err{io_error_to_platform_error(IoError::from_error_code(ec))};

    std::optional<DataDirHandle> existing = NORVA_TRY(open_data_dir(dir));
    if (existing) {
        const DataDirFacts facts = NORVA_TRY(inspect(*existing));
        // An existing folder is kept only when it is a real folder owned by LocalSystem or
        // Administrators with the protected rules; ProcessUser, which data_dir_trusted accepts, is
        // not enough here.
        const bool trusted_owner =
            facts.owner == DataDirOwner::LocalSystem || facts.owner == DataDirOwner::Administrators;
        if (facts.directory && trusted_owner && facts.protected_rules) return std::move(*existing);
        // The handle is closed before the move, because while open it keeps the folder from being
        // renamed.
        existing.reset();
        NORVA_TRY(set_aside(std::nullopt));
    }
    // From here on only a folder made by this run is used.
    std::vector<MadeFault> faults;
    for (uint32_t attempt = 1;; ++attempt) {
        // None means something was at dir already, which stays the Taken fault.
        std::optional<DataDirHandle> created = NORVA_TRY(create_data_dir(dir));
        MadeFault fault = MadeFault::Taken;
        if (created) {
            if (system.data_dir_step) system.data_dir_step(DataDirStep::Created);
            const DataDirFacts facts = NORVA_TRY(inspect(*created));
            if (!facts.directory) {
                fault = MadeFault::NotAFolder;
            } else if (auto found = owner_or_rules_fault(facts)) {
                // The system did not keep what the folder was made with; a new
                // one would fare the same. This run's empty folder goes, one
                // with entries is set aside.
                created.reset();
                std::string refusal = fmt::format("cannot use the folder {} made for the service: {}",
                                                  sys::path_to_utf8(dir), *found);
                // Removing succeeds only for an empty folder; when it fails and something is still
                // at dir, that folder is set aside and its new place added to the refusal.
                std::filesystem::remove(dir, ec);
                // ec is reused: symlink_status does not follow a link, and only not_found means
                // nothing remains to move.
                if (ec && std::filesystem::symlink_status(dir, ec).type() != std::filesystem::file_type::not_found) {
                    InstallSystem quiet = system;  // the refusal says it
                    quiet.notice = {};
                    const auto aside = NORVA_TRY(set_aside_data_dir(dir, quiet));
                    refusal += fmt::format("; it was moved to {}", sys::path_to_utf8(aside));
                }
                return Err{PlatformError::io(std::move(refusal))};
            } else if (!facts.empty) {
                fault = MadeFault::Entry;
            } else {
                return std::move(*created);
            }
            created.reset();
        }
        // Each fault kind is kept once, in first-seen order: Taken, Entry, Taken gives "another
        // folder or file took its place; an entry appeared in the folder made for it".
        if (std::find(faults.begin(), faults.end(), fault) == faults.end()) faults.push_back(fault);
        // The last failed try sets nothing aside, so whatever was last found at dir stays there.
        if (attempt == DATA_DIR_CREATE_ATTEMPTS) {
            std::vector<std::string_view> found;
            for (const MadeFault f : faults) found.push_back(fault_text(f));
            return Err{PlatformError::io(fmt::format("cannot make the data folder {} in {} tries: {}",
                                                     sys::path_to_utf8(dir), DATA_DIR_CREATE_ATTEMPTS,
                                                     fmt::join(found, "; ")))};
        }
        // A folder that is not this run's keeps the notice of any other.
        NORVA_TRY(set_aside(fault == MadeFault::Entry ? std::optional<std::string_view>("an entry appeared in it")
                                                      : std::nullopt));
    }
}

Result<std::filesystem::path, PlatformError> set_aside_data_dir(const std::filesystem::path& dir,
                                                                const InstallSystem& system,
                                                                std::optional<std::string_view> made_fault) {
    for (unsigned n = 1;; ++n) {
        std::filesystem::path aside = dir;
        // Tries dir.untrusted, then dir.untrusted-2, dir.untrusted-3 and so on; a name already
        // taken gives AlreadyExists and the next number is tried.
        aside += n == 1 ? std::string(".untrusted") : fmt::format(".untrusted-{}", n);
        auto moved = sys::rename_no_replace(dir, aside);
        if (!moved && moved.error().kind == IoErrorKind::AlreadyExists) continue;
        // Any other error ends the move with Io and the error's message.
        if (!moved) {
            return Err{PlatformError::io(fmt::format("cannot move the untrusted data folder {} aside: {}",
                                                     sys::path_to_utf8(dir), moved.error().message))};
        }
        if (!system.notice) return aside;
        if (made_fault) {
            system.notice(fmt::format("The folder {} made for the service could not be used ({}): it was moved to "
                                      "{} and a new one is made.",
                                      sys::path_to_utf8(dir), *made_fault, sys::path_to_utf8(aside)));
        } else {
            system.notice(fmt::format("The data folder {} was not created by this program's installer: it was "
                                      "moved to {} and a fresh one is used.",
                                      sys::path_to_utf8(dir), sys::path_to_utf8(aside)));
        }
        return aside;
    }
}

std::vector<std::string> elevated_install_args(const std::optional<std::filesystem::path>& source_data_dir) {
    // With a source folder the arguments are --install-service, --source-data-dir and that folder
    // as UTF-8 text; without one only the first.
    std::vector<std::string> args{"--install-service"};
    if (source_data_dir) {
        args.emplace_back("--source-data-dir");
        args.push_back(sys::path_to_utf8(*source_data_dir));
    }
    return args;
}

Result<uint32_t, PlatformError> query_service_state(const ServiceHandle& manager) {
    auto service = open_service(manager, SERVICE_ACCESS_QUERY_STATUS);
    // Any failure to open counts as no service installed and gives 0, whatever the error was.
    if (!service) return uint32_t{0};
    auto state = service_state(*service);
    if (!state) return Err{call_failed("failed to query service status", state.error())};
    return *state;
}

Result<void, PlatformError> stop_service_for_upgrade(const ServiceHandle& manager, const InstallSystem& system) {
    auto service = open_service(manager, SERVICE_ACCESS_STOP | SERVICE_ACCESS_QUERY_STATUS);
    if (!service) return Err{call_failed("failed to open service for stop", service.error())};
    auto state = service_state(*service);
    if (!state) return Err{call_failed("failed to query service status", state.error())};
    if (*state == SERVICE_STATE_STOPPED) return Ok{};
    // A service already stopping is only waited for, not told to stop again.
    if (*state != SERVICE_STATE_STOP_PENDING) {
        auto stopped = service_control_stop(*service);
        if (!stopped) return Err{call_failed("failed to stop running Windows service", stopped.error())};
    }
    const auto deadline = system.now() + SERVICE_STOP_TIMEOUT;
    for (;;) {
        auto polled = service_state(*service);
        if (!polled) return Err{call_failed("failed to poll service status", polled.error())};
        if (*polled == SERVICE_STATE_STOPPED) return Ok{};
        // Each round polls before checking the deadline, so a stop seen in the round after the
        // deadline passed still counts as success.
        if (system.now() > deadline) {
            return Err{PlatformError::io("timed out waiting for existing norva-service to stop before upgrade")};
        }
        system.sleep(SERVICE_STOP_POLL);
    }
}

Result<void, PlatformError> replace_service_binary(const std::filesystem::path& source,
                                                   const std::filesystem::path& target, const InstallSystem& system) {
    Result<void, PlatformError> attempt = Ok{};
    // Up to BINARY_COPY_ATTEMPTS tries, pausing before each retry and rereading the source each
    // time; the last error is returned.
    for (uint32_t i = 0; i < BINARY_COPY_ATTEMPTS; ++i) {
        if (i > 0) system.sleep(BINARY_COPY_RETRY);
        auto bytes = sys::read_file(source, MAX_EXECUTABLE_SIZE);
        // Reads at most MAX_EXECUTABLE_SIZE, 1 GiB, and writes the copy with write_atomic.
        attempt = bytes ? write_atomic(target, bytes_of(*bytes))
                        : Result<void, PlatformError>(Err{io_error_to_platform_error(bytes.error())});
        if (attempt) return attempt;
    }
    return attempt;
}

ServiceRegistration service_registration(const std::filesystem::path& installed_exe) {
    ServiceRegistration r;
    r.display_name = std::string(SERVICE_DISPLAY_NAME);
    // Both parts are quoted with QuoteBreaks::Yes; a path without spaces or breaks stays bare,
    // while one with a space is put in double quotes.
    r.binary_path = quote_windows_arg(sys::path_to_utf8(installed_exe), QuoteBreaks::Yes) + " " +
                    quote_windows_arg("--service", QuoteBreaks::Yes);
    return r;
}

Result<void, PlatformError> create_or_update_service(const ServiceHandle& manager,
                                                     const std::filesystem::path& installed_exe) {
    const ServiceRegistration registration = service_registration(installed_exe);
    constexpr uint32_t access = SERVICE_ACCESS_START | SERVICE_ACCESS_QUERY_STATUS | SERVICE_ACCESS_CHANGE_CONFIG;
    auto service = open_service(manager, access);
    // An existing service gets its configuration replaced by the current registration; otherwise
    // one is created with the same access.
    if (service) {
        auto changed = service_change_config(*service, registration);
        if (!changed) return Err{call_failed("failed to update service config", changed.error())};
    } else {
        service = service_create(manager, registration, access);
        if (!service) return Err{call_failed("failed to create Windows service", service.error())};
    }
    (void)service_set_description(*service, SERVICE_DESCRIPTION);
    return Ok{};
}

Result<void, PlatformError> start_service(const ServiceHandle& manager) {
    auto service = open_service(manager, SERVICE_ACCESS_START | SERVICE_ACCESS_QUERY_STATUS);
    if (!service) return Err{call_failed("failed to open service for start", service.error())};
    auto state = service_state(*service);
    if (!state) return Err{call_failed("failed to query service status", state.error())};
    // Running or start-pending counts as started, so no second start is asked for.
    if (*state == SERVICE_STATE_RUNNING || *state == SERVICE_STATE_START_PENDING) return Ok{};
    auto started = service_start(*service);
    if (!started) return Err{call_failed("failed to start Windows service", started.error())};
    return Ok{};
}

}  // namespace norva
