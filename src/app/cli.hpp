// The entry point: the command line, the relay settings every mode uses,
// the choice of mode and the window mode.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/build_settings.hpp"
#include "platform/portable_config.hpp"
#include "runtime/result.hpp"
#include "session/relay_config.hpp"

namespace norva {

inline constexpr std::string_view USAGE_TEXT =
    "norva [--server <host:port>] [--server-cert <sha256>] [--network-key <key>] [--insecure-dev]\n"
    "norva --install-service [--source-data-dir <dir>]\n"
    "norva --service\n";

// The parsed command line; every field starts empty or false.
struct CliOptions {
    bool help = false;
    std::optional<std::string> server;
    std::optional<std::string> server_cert;
    std::optional<std::string> network_key;
    bool insecure_dev = false;
    bool install_service = false;
    std::optional<std::filesystem::path> source_data_dir;  // as given, not converted
    bool service = false;
    bool session_worker = false;
    std::optional<std::string> worker_pipe;
};

// A Windows command line split into its arguments, the program first.
// Outside double quotes spaces and tabs separate arguments; 2n backslashes
// before a quote give n backslashes and the quote toggles quoting, 2n+1 give
// n backslashes and a literal quote; other backslashes are literal; two
// quotes inside a quoted run give one literal quote. The program ends at the
// first space or tab outside quotes and knows no escapes.
std::vector<std::u16string> split_command_line(std::u16string_view line);

// The arguments after the program. Options match exactly; a value option
// takes the next argument whatever it is; a later value replaces an earlier
// one; the first error (its text) ends parsing. Text is converted lossily
// (unpaired surrogates become U+FFFD); values are not trimmed.
Result<CliOptions, std::string> parse_cli_args(std::span<const std::u16string> args);

// The text without leading and trailing Unicode white space, or nothing when
// it is absent or nothing is left.
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text);

// The last level of the relay settings.
struct RelayDefaults {
    std::string_view server = DEFAULT_SERVER;
    std::string_view cert_sha256 = DEFAULT_CERT_SHA256;
    std::string_view network_key = DEFAULT_NETWORK_KEY;
};

// Each setting from the command line (trimmed, when not blank), else from
// norva.toml (as written), else from the defaults. The server is normalised
// with parse_server_addr and falls back to the default as it is when that
// leaves nothing; an empty default pin means no pin.
RelayConfig resolve_relay_config(const CliOptions& options, const PortableConfig& file,
                                 const RelayDefaults& defaults = {});

enum class CliMode { InstallService, SessionWorker, Service, Window };

// The first of --install-service, --session-worker and --service that is
// set; otherwise the window.
CliMode choose_mode(const CliOptions& options);

// The program: reads the process's command line, returns the exit code
// (0 done, 1 the chosen mode failed, 2 a command-line error).
int cli_main();

}  // namespace norva
