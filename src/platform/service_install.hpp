// Installing the program as its Windows service, and upgrading an earlier
// installation: the executable and the user's identity copied into the
// service's data folder, the folder and files protected, the service
// stopped when another executable runs it, registered and started. Without
// administrator rights a copy of the program does this with them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/service_files.hpp"
#include "platform/service_manager.hpp"
#include "runtime/result.hpp"

namespace norva {

inline constexpr std::string_view INSTALLED_EXE_NAME = "norva.exe";
inline constexpr std::string_view SERVICE_MARKER_TEXT = "installed\n";
inline constexpr std::string_view SERVICE_DISPLAY_NAME = "norva Remote Desktop Service";
inline constexpr std::string_view SERVICE_DESCRIPTION =
    "Provides unattended remote desktop host access across lock screen and UAC prompts.";

// How long an upgrade waits for the running service to stop, how often it
// asks, and the executable copy's attempts and pause between them.
inline constexpr std::chrono::seconds SERVICE_STOP_TIMEOUT{15};
inline constexpr std::chrono::milliseconds SERVICE_STOP_POLL{100};
inline constexpr uint32_t BINARY_COPY_ATTEMPTS = 10;
inline constexpr std::chrono::milliseconds BINARY_COPY_RETRY{50};

// How many times the installer makes the data folder anew when something
// else keeps taking its place.
inline constexpr uint32_t DATA_DIR_CREATE_ATTEMPTS = 3;

// Where the preparation of the data folder stands when it tells a test.
enum class DataDirStep : uint8_t {
    SetAside,  // the folder at the path was just moved aside
    Created,   // a new folder was just made, not yet checked or written into
};

// Everything the installation asks of the system besides the data folder's
// files, so that tests can stand in for it.
struct InstallSystem {
    ServiceControl* services = nullptr;  // none: system_service_control()
    // Whether this process may install by itself (see may_install_service).
    std::function<bool()> may_install;
    std::function<Result<std::filesystem::path, IoError>()> current_exe;
    // Runs the program with administrator rights and gives its exit code (see run_elevated).
    std::function<Result<uint32_t, PlatformError>(const std::filesystem::path&, std::span<const std::string>)>
        run_elevated;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    // Tells the person installing something they should know (a line of
    // text); may be empty.
    std::function<void(const std::string&)> notice;
    // Reads the data folder's owner and rules; empty: inspect_data_dir. Tests
    // on a system that reports every file as its user's stand in for it.
    std::function<Result<DataDirFacts, PlatformError>(const DataDirHandle&)> inspect_data_dir;
    // Told at each step of preparing the data folder; may be empty.
    std::function<void(DataDirStep)> data_dir_step;
};

// The system's own.
InstallSystem system_install_system();

// Installs or upgrades the service from the running executable, moving the
// identity.json of `source_data_dir` over on a first installation, into the
// data folder that prepare_install_data_dir gives. Without administrator
// rights it runs a copy with them and waits for it without a time limit;
// that copy's failure arrives only as its exit code. Errors: Io, and Storage
// when ProgramData is unset.
Result<void, PlatformError> install_service(const std::optional<std::filesystem::path>& source_data_dir);
Result<void, PlatformError> install_service(const std::optional<std::filesystem::path>& source_data_dir,
                                            const InstallSystem& system);

// The data folder `dir` for the installation, held open while the
// installation writes into it. An existing folder is reused only when it is a
// real folder owned by LocalSystem or the Administrators group with the data
// folder's protected rules (Linux stand-in: root or this process's user, mode
// 0755); otherwise it is set aside (set_aside_data_dir) and a new one made
// with create_data_dir. A new folder is used only when its handle shows a
// real, empty folder owned and protected as it was made. One whose owner or
// rules are not as made is refused at once, naming what its handle shows
// (removed when empty, else set aside): making it again would not change
// that. A folder or file found at the path, or an entry that appears in the
// new folder, is set aside and the folder made again, at most
// DATA_DIR_CREATE_ATTEMPTS times in all; the refusal then names what was
// found. Errors: Io.
Result<DataDirHandle, PlatformError> prepare_install_data_dir(const std::filesystem::path& dir,
                                                              const InstallSystem& system);

// Renames `dir` to "{dir}.untrusted", or "{dir}.untrusted-{n}" with the first
// free n from 2, says so through `system.notice` and gives the new name. The
// notice names `made_fault` for a folder this installation made, and says
// the folder is not the installer's otherwise.
Result<std::filesystem::path, PlatformError> set_aside_data_dir(const std::filesystem::path& dir,
                                                                const InstallSystem& system,
                                                                std::optional<std::string_view> made_fault = {});

// The arguments of the elevated copy: --install-service, and with a source
// folder --source-data-dir and that folder as text.
std::vector<std::string> elevated_install_args(const std::optional<std::filesystem::path>& source_data_dir);

// The service's state: 0 when it cannot be opened (not installed), else one
// of SERVICE_STATE_*.
Result<uint32_t, PlatformError> query_service_state(const ServiceHandle& manager);

// Stops the service unless it is stopped (a stop already under way is not
// asked for again) and waits for it to report STOPPED, at most
// SERVICE_STOP_TIMEOUT.
Result<void, PlatformError> stop_service_for_upgrade(const ServiceHandle& manager, const InstallSystem& system);

// Copies `source` over `target` atomically; up to BINARY_COPY_ATTEMPTS tries,
// BINARY_COPY_RETRY apart, then the last try's error.
Result<void, PlatformError> replace_service_binary(const std::filesystem::path& source,
                                                   const std::filesystem::path& target, const InstallSystem& system);

// The registration for `installed_exe`: the service's display name, own
// process, started automatically, normal error control, LocalSystem, and the
// command line "{exe} --service".
ServiceRegistration service_registration(const std::filesystem::path& installed_exe);

// Rewrites the registration of an existing service, or creates the service;
// then sets its description (a failure there is ignored).
Result<void, PlatformError> create_or_update_service(const ServiceHandle& manager,
                                                     const std::filesystem::path& installed_exe);

// Starts the service unless it is running or starting; does not wait for it.
Result<void, PlatformError> start_service(const ServiceHandle& manager);

// After an installation from the window. On Windows the service manager
// has started the service already and this does nothing; the Linux stand-in
// starts the installed program with --service in the background (it runs
// until it is stopped). The error's text when it cannot be started.
Result<void, std::string> start_installed_service_standin();

}  // namespace norva
