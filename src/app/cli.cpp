/*
 * Turns the process's command line into one run of a mode. cli_main splits the raw line by the
 * Windows quoting rules and parses every argument after the program into CliOptions. It then
 * merges those options with the portable settings file and the built-in defaults into one
 * RelayConfig. A fixed priority picks the mode: install, session worker, service, then window. A
 * parse error exits with 2 before any file is read, and each mode returns 0 or 1 itself.
 */
#include "app/cli.hpp"

#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/service_body.hpp"
#include "app/service_entry.hpp"
#include "control/process_signals.hpp"
#include "control/session_worker.hpp"
#ifdef NORVA_WITH_GUI
#include "gui/app.hpp"
#endif
#include "platform/console.hpp"
#include "platform/service_dispatch.hpp"
#include "platform/service_install.hpp"
#include "platform/storage.hpp"
#include "proto/display.hpp"
#include "proto/utf.hpp"
#include "session/relay_client.hpp"

namespace norva {
namespace {

// Only these two separate arguments, so a newline or other white space stays inside an argument.
bool is_separator(char16_t c) { return c == u' ' || c == u'\t'; }

// A path exactly as the command line gave it.
std::filesystem::path native_path(const std::u16string& text) {
#ifdef _WIN32
    // Each UTF-16 unit is widened to a wchar_t as it stands, so an unpaired surrogate reaches the
    // path unchanged.
    return std::filesystem::path(std::wstring(text.begin(), text.end()));
#else
    // Here the path goes through UTF-8, where an unpaired surrogate does not survive as it was.
    return std::filesystem::path(utf16_to_utf8(text));
#endif
}

// The options that take a value, and the error when the value is missing.
enum class ValueOption { Server, ServerCert, NetworkKey, SourceDataDir, WorkerPipe };

// One row per value option: the exact spelling matched, which field set_value fills, and the error
// returned when the option is the last argument.
struct ValueSpec {
    std::string_view name;
    ValueOption option;
    std::string_view missing;
};

constexpr ValueSpec VALUE_OPTIONS[] = {
    {"--server", ValueOption::Server, "--server requires <host:port>"},
    {"--server-cert", ValueOption::ServerCert, "--server-cert requires <sha256>"},
    {"--network-key", ValueOption::NetworkKey, "--network-key requires <key>"},
    {"--source-data-dir", ValueOption::SourceDataDir, "--source-data-dir requires a directory path"},
    {"--worker-pipe", ValueOption::WorkerPipe, "--worker-pipe requires a pipe name"},
};

// The field is a pointer to member, so the parse loop sets any flag with one assignment; -h and
// --help both point at help.
struct FlagSpec {
    std::string_view name;
    bool CliOptions::*field;
};

constexpr FlagSpec FLAGS[] = {
    {"-h", &CliOptions::help},
    {"--help", &CliOptions::help},
    {"--insecure-dev", &CliOptions::insecure_dev},
    {"--install-service", &CliOptions::install_service},
    {"--service", &CliOptions::service},
    {"--session-worker", &CliOptions::session_worker},
};

// Assigning replaces any earlier value, so "--server a --server b" keeps b. Every value except the
// source data dir is converted to UTF-8.
void set_value(CliOptions& options, ValueOption option, const std::u16string& value) {
    switch (option) {
        case ValueOption::Server:
            options.server = utf16_to_utf8(value);
            break;
        case ValueOption::ServerCert:
            options.server_cert = utf16_to_utf8(value);
            break;
        case ValueOption::NetworkKey:
            options.network_key = utf16_to_utf8(value);
            break;
        case ValueOption::SourceDataDir:
            options.source_data_dir = native_path(value);
            break;
        case ValueOption::WorkerPipe:
            options.worker_pipe = utf16_to_utf8(value);
            break;
    }
}

// Writes the bytes as they are, with no format string, so a '%' in the text is printed literally.
// The flush makes the text appear even when the process exits straight after.
void print(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Prints on the console of whoever started the program.
void report(std::FILE* stream, std::string_view text) {
    attach_parent_console();
    print(stream, text);
}

// Installation mode: installs or upgrades the service; prints only a failure.
int install_main(const CliOptions& options) {
    // A directory given on the command line wins; otherwise appdata_data_dir decides.
    const auto source_data_dir = options.source_data_dir ? options.source_data_dir : appdata_data_dir();
    InstallSystem system = system_install_system();
    // Progress notices from the installer go to stdout, each ending with a newline.
    system.notice = [](const std::string& text) { report(stdout, text + "\n"); };
    auto installed = install_service(source_data_dir, system);
    if (!installed) {
        report(stderr, fmt::format("Service installation failed: {}\n", installed.error()));
        return 1;
    }
    return 0;
}

// Opens the window and runs it until it closes.
Result<void, std::string> run_window(AppConfig config) {
#ifdef NORVA_WITH_GUI
    // Returns whatever the window reports when it closes or fails to open.
    return open_app_window(std::move(config));
#else
    (void)config;
    // Without the GUI, window mode always fails, and cli_main then exits with 1.
    return Err{std::string("this build has no window")};
#endif
}

int window_main(RelayConfig relay, const std::optional<std::filesystem::path>& exe_dir,
                const PortableConfig& portable) {
    auto data_dir = gui_data_dir(exe_dir, portable);
    // The storage is built from data_dir before data_dir is moved into the config on the next
    // line.
    auto storage = std::make_shared<Storage>(data_dir);
    AppConfig config{std::move(relay), std::move(data_dir), std::move(storage)};
    auto ran = run_window(std::move(config));
    if (!ran) {
        // The text nests, as in "norva GUI error: failed to start GUI: <reason>".
        report(stderr, fmt::format("norva GUI error: {}\n", fmt::format("failed to start GUI: {}", ran.error())));
        return 1;
    }
    return 0;
}

// The session worker on the pipe the service named: 0 when it ended
// normally, 1 otherwise. Prints nothing.
int session_worker_mode(const CliOptions& options) {
    // Without --worker-pipe the worker exits with 1 and tries nothing.
    if (!options.worker_pipe) return 1;
    try {
        return session_worker_main(*options.worker_pipe) ? 0 : 1;
    } catch (...) {
        // The runtime could not be built.
        return 1;
    }
}

// Runs the service body under the service dispatcher until the service has
// stopped: 0 when the body succeeded or never ran, 1 when it failed or the
// dispatcher could not start. Prints only why the service failed.
int service_mode(RelayConfig relay) {
    // service_entry, which the dispatcher calls, takes this body out of the slot. The lambda is
    // mutable so that the captured relay can be moved on into service_main_body.
    service_entry_slot().store([relay = std::move(relay)](ServiceEvents events) mutable {
        return service_main_body(std::move(relay), std::move(events));
    });
    // Clears a result left by an earlier run, so that the result read after dispatch belongs to
    // this run.
    service_exit_slot().take();
    const auto dispatched = run_service_dispatcher(&service_entry);
    // Removes the body if the dispatcher never called the entry, so that it is not left for a
    // later run.
    service_entry_slot().take();
    if (!dispatched) return 1;
    const std::optional<ServiceResult> result = service_exit_slot().take();
    // No stored result means the entry never ran, which counts as success.
    if (!result || *result) return 0;
    report(stderr, fmt::format("The service failed: {}\n", result->error()));
    return 1;
}

}  // namespace

// Works in two phases: the program name, where quotes only toggle and backslashes are literal, and
// then the arguments. Example: `p a\\\"b ""` gives "p", then `a\"b` (three backslashes before a
// quote: one backslash and a literal quote), then an empty argument from the quoted empty run.
std::vector<std::u16string> split_command_line(std::u16string_view line) {
    std::vector<std::u16string> args;
    size_t i = 0;
    const size_t n = line.size();

    std::u16string program;
    bool quoted = false;
    for (; i < n && (quoted || !is_separator(line[i])); ++i) {
        if (line[i] == u'"') {
            quoted = !quoted;
        } else {
            program += line[i];
        }
    }
    // The program is always pushed, so even an empty line gives a vector of one empty string.
    args.push_back(std::move(program));

    std::u16string arg;
    bool in_arg = false;  // also true for an argument that is an empty quoted run
    quoted = false;
    while (i < n) {
        const char16_t c = line[i];
        if (!quoted && is_separator(c)) {
            // std::exchange leaves arg empty for the next argument. A run of separators adds
            // nothing, because in_arg is false after the first one.
            if (in_arg) args.push_back(std::exchange(arg, {}));
            in_arg = false;
            ++i;
            continue;
        }
        in_arg = true;
        if (c == u'\\') {
            size_t run = 0;
            while (i < n && line[i] == u'\\') {
                ++run;
                ++i;
            }
            if (i < n && line[i] == u'"') {
                // For example, four backslashes before a quote give two backslashes and the quote
                // then toggles quoting; five give two backslashes and a literal quote.
                arg.append(run / 2, u'\\');
                if (run % 2 == 1) {
                    arg += u'"';
                    ++i;
                }
                // With an even run the quote is read next, as a quote.
            } else {
                arg.append(run, u'\\');
            }
            continue;
        }
        if (c == u'"') {
            // Two quotes inside a quoted run give one literal quote, and quoting stays on. Outside
            // quotes a quote only toggles.
            if (quoted && i + 1 < n && line[i + 1] == u'"') {
                arg += u'"';
                i += 2;
            } else {
                quoted = !quoted;
                ++i;
            }
            continue;
        }
        arg += c;
        ++i;
    }
    // A trailing empty quoted run still gives an empty argument; trailing separators add nothing.
    if (in_arg) args.push_back(std::move(arg));
    return args;
}

// Each argument is converted to UTF-8 before matching, so matching is exact and case-sensitive.
// When a flag matches, the value loop skips every row. A value option consumes the next argument
// by ++i even if it looks like an option: "--server --help" sets server to "--help".
Result<CliOptions, std::string> parse_cli_args(std::span<const std::u16string> args) {
    CliOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string arg = utf16_to_utf8(args[i]);
        bool known = false;
        for (const auto& flag : FLAGS) {
            if (arg == flag.name) {
                options.*flag.field = true;
                known = true;
                break;
            }
        }
        for (const auto& value_option : VALUE_OPTIONS) {
            if (known || arg != value_option.name) continue;
            if (i + 1 == args.size()) return Err{std::string(value_option.missing)};
            set_value(options, value_option.option, args[++i]);
            known = true;
        }
        if (!known) return Err{fmt::format("unknown argument: {}", arg)};
    }
    return options;
}

// The copy holds only the trimmed part, so "  x " gives "x" and "   " gives nothing.
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = trim_unicode_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

RelayConfig resolve_relay_config(const CliOptions& options, const PortableConfig& file,
                                 const RelayDefaults& defaults) {
    // The first level that has the setting gives it.
    const auto pick = [](std::optional<std::string> option, const std::optional<std::string>& from_file,
                         std::string_view fallback) -> std::optional<std::string> {
        // A command-line value already went through non_empty_trimmed; the file's value is taken
        // as written.
        if (option) return option;
        if (from_file) return from_file;
        // An empty fallback means no value at all, so an empty default pin leaves cert_sha256
        // unset.
        if (fallback.empty()) return std::nullopt;
        return std::string(fallback);
    };
    RelayConfig config;
    // When no level has a server, parse_server_addr gets an empty string.
    config.server = parse_server_addr(
        pick(non_empty_trimmed(options.server), file.server, defaults.server).value_or(std::string()));
    // The raw default is used here, not normalised.
    if (config.server.empty()) config.server = std::string(defaults.server);
    config.cert_sha256 = pick(non_empty_trimmed(options.server_cert), file.cert_sha256, defaults.cert_sha256);
    // Unlike the pin, a missing network key becomes an empty string.
    config.network_key =
        pick(non_empty_trimmed(options.network_key), file.network_key, defaults.network_key).value_or(std::string());
    // Only the command line can allow insecure development mode; the file and the defaults cannot.
    config.allow_insecure_dev = options.insecure_dev;
    return config;
}

// The order sets the priority: "--service --install-service" installs.
CliMode choose_mode(const CliOptions& options) {
    if (options.install_service) return CliMode::InstallService;
    if (options.session_worker) return CliMode::SessionWorker;
    if (options.service) return CliMode::Service;
    return CliMode::Window;
}

int cli_main() {
    const std::vector<std::u16string> line = split_command_line(process_command_line());
    // Drops the program name, which split_command_line puts first.
    const auto args = std::span<const std::u16string>(line).subspan(line.empty() ? 0 : 1);
    auto parsed = parse_cli_args(args);
    if (!parsed) {
        report(stderr, fmt::format("norva error: {}\n", parsed.error()));
        return 2;
    }
    const CliOptions& options = *parsed;
    if (options.help) {
        // Help wins over every other option and reads no file.
        report(stdout, USAGE_TEXT);
        return 0;
    }

    const auto exe_dir = executable_dir();
    const PortableConfig portable = load_portable_config(exe_dir);
    // The relay settings are resolved before the mode is known; only the service and window modes
    // use them.
    RelayConfig relay = resolve_relay_config(options, portable);

    switch (choose_mode(options)) {
        case CliMode::InstallService:
            return install_main(options);
        case CliMode::SessionWorker:
            return session_worker_mode(options);
        case CliMode::Service:
            return service_mode(std::move(relay));
        case CliMode::Window:
            break;
    }
    return window_main(std::move(relay), exe_dir, portable);
}

}  // namespace norva
