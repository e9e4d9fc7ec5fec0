// The command line: splitting, options, relay settings and the mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cli.hpp"
#include "platform/service_files.hpp"
#include "proto/utf.hpp"

namespace norva {
namespace {

using Args = std::vector<std::u16string>;

// Each case is a whole command line and the arguments split_command_line must return. The program
// name follows its own rules, so the same characters can split differently there and later: in
// "\"C:\\dir\\\"x y" the backslash before the quote stays plain and the quote closes the run,
// giving C:\dir\x and y. An empty line still yields one empty program name.
TEST(CommandLineSplit, WindowsRules) {
    struct Case {
        std::u16string line;
        Args expected;  // the program first
    };
    // For arguments after the program, a run of backslashes before a quote halves. An even run
    // gives half as many backslashes and the quote toggles quoting. An odd run gives half, rounded
    // down, plus a literal quote, as the 1, 2 and 3 cases trace.
    const std::vector<Case> cases = {
        {u"", {u""}},
        {u"prog", {u"prog"}},
        {u"prog a b", {u"prog", u"a", u"b"}},
        {u"prog  a\t\tb  ", {u"prog", u"a", u"b"}},
        // The program: quotes only group, backslashes are plain.
        {u"\"C:\\Program Files\\norva.exe\" --help", {u"C:\\Program Files\\norva.exe", u"--help"}},
        {u"\"C:\\dir\\\"x y", {u"C:\\dir\\x", u"y"}},
        {u"C:\\a\"b c\"d e", {u"C:\\ab cd", u"e"}},
        // Quotes and the empty argument.
        {u"prog \"a b\"", {u"prog", u"a b"}},
        {u"prog a\"b c\"d", {u"prog", u"ab cd"}},
        {u"prog \"\"", {u"prog", u""}},
        {u"prog \"\" x \"\"", {u"prog", u"", u"x", u""}},
        {u"prog \"open to the end", {u"prog", u"open to the end"}},
        // Two quotes inside a quoted run: one literal quote, still quoted.
        {u"prog \"a\"\"b c\"", {u"prog", u"a\"b c"}},
        // Outside quotes, a pair opens and closes a run.
        {u"prog a\"\"b", {u"prog", u"ab"}},
        // Backslashes: literal unless a quote follows.
        {u"prog a\\b\\\\c\\", {u"prog", u"a\\b\\\\c\\"}},
        {u"prog a\\\"b", {u"prog", u"a\"b"}},              // 1: literal quote
        {u"prog a\\\\\"b c\"", {u"prog", u"a\\b c"}},      // 2: one backslash, quote toggles
        {u"prog a\\\\\\\"b", {u"prog", u"a\\\"b"}},        // 3: one backslash and a literal quote
        {u"prog \"a\\\\\" b", {u"prog", u"a\\", u"b"}},    // a quoted path ending in a backslash
        {u"prog \\\"--help\\\"", {u"prog", u"\"--help\""}},
    };
    // The failing line is printed as UTF-8 so the broken case can be found among the others.
    for (const auto& c : cases) {
        EXPECT_EQ(split_command_line(c.line), c.expected) << utf16_to_utf8(c.line);
    }
}

// What quote_windows_arg writes, the splitter reads back unchanged.
TEST(CommandLineSplit, ReadsBackQuotedArguments) {
    // These inputs are the ones the splitter treats specially: the empty string, spaces and tabs,
    // trailing backslashes, backslashes before quotes, doubled quotes and a newline.
    const std::vector<std::string> args = {
        "",      "plain", "a b",          "tab\there", "ends\\",      "dir with space\\", "\"",
        "\\\"",  "a\\\\\"b", "\\\\server\\share", "x\"\" y", "new\nline", "--help",
    };
    // A fixed program name comes first because the program's quote and backslash rules differ from
    // the arguments'. The quoted arguments therefore start at index 1.
    std::string line = "prog";
    for (const auto& a : args) line += " " + quote_windows_arg(a);
    const Args split = split_command_line(utf8_to_utf16(line));
    // The count is asserted first so that split[i + 1] below stays in range.
    ASSERT_EQ(split.size(), args.size() + 1) << line;
    for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(utf16_to_utf8(split[i + 1]), args[i]) << line;
}

// The list holds the arguments only, without a program name, so parse({}) is a bare command line.
Result<CliOptions, std::string> parse(std::initializer_list<std::u16string> args) {
    const Args list(args);
    return parse_cli_args(list);
}

TEST(CliOptionsParse, OptionsAndValues) {
    // Every option is given at once. Values are kept as given, and resolve_relay_config trims and
    // normalises the server later, as ResolutionOrder shows.
    auto all = parse({u"--server", u" relay:1 ", u"--server-cert", u"ab", u"--network-key", u"k", u"--insecure-dev",
                      u"--install-service", u"--source-data-dir", u"C:\\Old Data", u"--service", u"--session-worker",
                      u"--worker-pipe", u"\\\\.\\pipe\\w"});
    ASSERT_TRUE(all) << all.error();
    EXPECT_FALSE(all->help);
    EXPECT_EQ(all->server, " relay:1 ");  // not trimmed here
    EXPECT_EQ(all->server_cert, "ab");
    EXPECT_EQ(all->network_key, "k");
    EXPECT_TRUE(all->insecure_dev && all->install_service && all->service && all->session_worker);
    EXPECT_EQ(all->source_data_dir, std::filesystem::path("C:\\Old Data"));
    EXPECT_EQ(all->worker_pipe, "\\\\.\\pipe\\w");

    // No arguments leaves every optional unset and every flag false.
    auto none = parse({});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->help || none->server || none->server_cert || none->network_key || none->insecure_dev ||
                 none->install_service || none->source_data_dir || none->service || none->session_worker ||
                 none->worker_pipe);

    // A value option takes the next argument whatever it is.
    auto swallowed = parse({u"--server", u"--help", u"--worker-pipe", u"--service"});
    ASSERT_TRUE(swallowed);
    // --help and --service were taken as values, so the flags they name stay unset.
    EXPECT_FALSE(swallowed->help);
    EXPECT_FALSE(swallowed->service);
    EXPECT_EQ(swallowed->server, "--help");
    EXPECT_EQ(swallowed->worker_pipe, "--service");

    // Repeats: the last value wins, flags stay set.
    auto repeated = parse({u"--server", u"a", u"--service", u"--server", u"b", u"--service", u"-h", u"--help"});
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->server, "b");
    EXPECT_TRUE(repeated->service);
    // -h and --help set the same flag.
    EXPECT_TRUE(repeated->help);
}

// Each case must fail with exactly this message, which quotes the argument as given. Matching is
// exact and case-sensitive: no --opt=value form, no prefixes such as --serv, no combined short
// flags, and no positional arguments.
TEST(CliOptionsParse, Errors) {
    struct Case {
        Args args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{u"--bogus"}, "unknown argument: --bogus"},
        {{u"--server=relay:7070"}, "unknown argument: --server=relay:7070"},
        {{u"--HELP"}, "unknown argument: --HELP"},
        {{u"-hv"}, "unknown argument: -hv"},
        {{u"--serv"}, "unknown argument: --serv"},
        {{u"relay"}, "unknown argument: relay"},
        {{u""}, "unknown argument: "},
        // A parse error beats help wherever they stand, and the first error ends parsing.
        {{u"-h", u"--bogus"}, "unknown argument: --bogus"},
        {{u"--bogus", u"--help"}, "unknown argument: --bogus"},
        {{u"--first", u"--second"}, "unknown argument: --first"},
        {{u"--unknown", u"--server"}, "unknown argument: --unknown"},
        // A value option at the end.
        {{u"--server"}, "--server requires <host:port>"},
        {{u"--server-cert"}, "--server-cert requires <sha256>"},
        {{u"--network-key"}, "--network-key requires <key>"},
        {{u"--source-data-dir"}, "--source-data-dir requires a directory path"},
        {{u"-h", u"--worker-pipe"}, "--worker-pipe requires a pipe name"},
        // Lossy text: an unpaired surrogate shows as U+FFFD.
        {{std::u16string(u"x") + char16_t(0xD800)}, "unknown argument: x\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_cli_args(c.args);
        // The result is asserted to be an error before error() is read.
        ASSERT_FALSE(parsed) << c.error;
        EXPECT_EQ(parsed.error(), c.error);
    }
}

// On Windows the UTF-16 units reach the path unchanged, including the lone low surrogate.
// Elsewhere the text is converted lossily, and that unit becomes U+FFFD, the bytes EF BF BD.
TEST(CliOptionsParse, SourceDataDirKeepsTheNativePath) {
    // Text that is not valid Unicode stays as it was on Windows, where paths are UTF-16.
    const std::u16string odd = std::u16string(u"C:\\d") + char16_t(0xDC00);
    auto parsed = parse({u"--install-service", u"--source-data-dir", odd});
    ASSERT_TRUE(parsed);
#ifdef _WIN32
    EXPECT_EQ(parsed->source_data_dir->wstring(), std::wstring(odd.begin(), odd.end()));
#else
    EXPECT_EQ(parsed->source_data_dir->string(), "C:\\d\xEF\xBF\xBD");
#endif
}

// Trimming covers Unicode spaces, not only ASCII ones, and inner spaces stay. A value that is
// empty after trimming counts as absent.
TEST(CliSettings, NonEmptyTrimmed) {
    EXPECT_EQ(non_empty_trimmed(std::nullopt), std::nullopt);
    EXPECT_EQ(non_empty_trimmed(""), std::nullopt);
    EXPECT_EQ(non_empty_trimmed(" \t\r\n"), std::nullopt);
    EXPECT_EQ(non_empty_trimmed("\xC2\xA0\xE3\x80\x80"), std::nullopt);  // no-break and ideographic spaces
    EXPECT_EQ(non_empty_trimmed("\xE3\x80\x80 a b \xC2\xA0"), "a b");
    EXPECT_EQ(non_empty_trimmed("key"), "key");
}

// Only the three relay fields are set; everything else keeps PortableConfig's defaults.
PortableConfig file_config(std::optional<std::string> server, std::optional<std::string> pin,
                           std::optional<std::string> key) {
    PortableConfig c;
    c.server = std::move(server);
    c.cert_sha256 = std::move(pin);
    c.network_key = std::move(key);
    return c;
}

// The order is: command line, trimmed and blank-as-absent, over the portable file, over the
// defaults. File values are used untrimmed, but the chosen server is normalised. Expected fields
// run server, key, pin, insecure, while RelayDefaults runs server, pin, key.
TEST(CliSettings, ResolutionOrder) {
    const RelayDefaults defaults{"default.example:7070", "dd", "default-key"};
    struct Case {
        std::optional<std::string> server, pin, key;  // command line
        PortableConfig file;
        RelayConfig expected;
    };
    const PortableConfig no_file;
    const PortableConfig file = file_config(" file.example ", " ff ", " file key ");
    const std::vector<Case> cases = {
        // Nothing given: the defaults.
        {{}, {}, {}, no_file, {"default.example:7070", "default-key", "dd", false}},
        // The file as written (its server still normalised).
        {{}, {}, {}, file, {"file.example:7070", " file key ", " ff ", false}},
        // The command line, trimmed, over the file.
        {" cli.example:1 ", " cc ", " cli key ", file, {"cli.example:1", "cli key", "cc", false}},
        // Blank command-line values count as not given.
        {"   ", "\t", "", file, {"file.example:7070", " file key ", " ff ", false}},
        {"   ", "\t", "", no_file, {"default.example:7070", "default-key", "dd", false}},
        // Normalisation of the chosen address.
        {"10.0.0.1", {}, {}, no_file, {"10.0.0.1:7070", "default-key", "dd", false}},
        {"::1", {}, {}, no_file, {"[::1]:7070", "default-key", "dd", false}},
        {"[::1]", {}, {}, no_file, {"[::1]:7070", "default-key", "dd", false}},
        {"[::1]:99", {}, {}, no_file, {"[::1]:99", "default-key", "dd", false}},
        {"relay", {}, {}, no_file, {"relay:7070", "default-key", "dd", false}},
        // What --server swallowed is an address like any other.
        {"--help", {}, {}, no_file, {"--help:7070", "default-key", "dd", false}},
    };
    for (const auto& c : cases) {
        CliOptions options;
        options.server = c.server;
        options.server_cert = c.pin;
        options.network_key = c.key;
        // The message names the command-line server, or "(none)" when absent.
        EXPECT_EQ(resolve_relay_config(options, c.file, defaults), c.expected) << c.server.value_or("(none)");
    }

    CliOptions insecure;
    insecure.insecure_dev = true;
    // --insecure-dev is the only source of allow_insecure_dev here.
    EXPECT_TRUE(resolve_relay_config(insecure, no_file, defaults).allow_insecure_dev);
}

// Defaults with an empty server and pin resolve to an empty server and no pin at all, not an empty
// one. A server given on the command line still gets port 7070.
TEST(CliSettings, BuildWithoutDefaultRelay) {
    const RelayDefaults none{"", "", "key"};
    const RelayConfig resolved = resolve_relay_config(CliOptions{}, PortableConfig{}, none);
    EXPECT_EQ(resolved, (RelayConfig{"", "key", std::nullopt, false}));

    CliOptions options;
    options.server = "relay.example";
    options.server_cert = "ab";
    EXPECT_EQ(resolve_relay_config(options, PortableConfig{}, none), (RelayConfig{"relay.example:7070", "key", "ab", false}));
}

TEST(CliSettings, BuiltInDefaultsAreTheLastLevel) {
    // The two-argument overload falls back to the built-in defaults, so a pin exists exactly when
    // DEFAULT_CERT_SHA256 is non-empty.
    const RelayConfig resolved = resolve_relay_config(CliOptions{}, PortableConfig{});
    EXPECT_EQ(resolved.network_key, DEFAULT_NETWORK_KEY);
    EXPECT_EQ(resolved.cert_sha256.has_value(), !DEFAULT_CERT_SHA256.empty());
}

// The precedence is install-service, then session-worker, then service, then the window when none
// is set.
TEST(CliMode, FirstMatchWins) {
    struct Case {
        bool install, worker, service;
        CliMode mode;
    };
    const std::vector<Case> cases = {
        {false, false, false, CliMode::Window},        {true, true, true, CliMode::InstallService},
        {true, false, true, CliMode::InstallService},  {false, true, true, CliMode::SessionWorker},
        {false, false, true, CliMode::Service},
    };
    for (const auto& c : cases) {
        CliOptions o;
        o.install_service = c.install;
        o.session_worker = c.worker;
        o.service = c.service;
        EXPECT_EQ(choose_mode(o), c.mode);
    }
    // Options of other modes do not change the choice.
    CliOptions stray;
    stray.worker_pipe = "p";
    stray.source_data_dir = "d";
    EXPECT_EQ(choose_mode(stray), CliMode::Window);
}

// The usage text must match exactly, one mode per line, with a final newline.
TEST(CliUsage, Text) {
    const std::string expected =
        "norva [--server <host:port>] [--server-cert <sha256>] [--network-key <key>] [--insecure-dev]\n"
        "norva --install-service [--source-data-dir <dir>]\n"
        "norva --service\n";
    EXPECT_EQ(std::string(USAGE_TEXT), expected);
    // The length check pins the expected literal itself, so an edit to the text must also change
    // this count.
    EXPECT_EQ(expected.size(), 159u);
}

}  // namespace
}  // namespace norva
