/*
 * Tests the portable settings layer: how load_portable_config reads norva.toml from a folder into
 * a PortableConfig, and how gui_data_dir picks a data folder. gui_data_dir uses the configured
 * data_dir first and falls back to environment variables when none is set. Each case writes its
 * own file into a fresh TempDir. The environment test saves and restores the variables it changes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/portable_config.hpp"
#include "platform/storage.hpp"
#include "support/scoped_env.hpp"
#include "platform/temp_dir.hpp"

namespace norva {
namespace {

using test::TempDir;
using test::write_file;

// Builds the expected value with fields in the order server, certificate hash, network key, data
// folder; left-out fields stay empty, so config("s") means only server is set.
PortableConfig config(std::optional<std::string> server, std::optional<std::string> cert = std::nullopt,
                      std::optional<std::string> key = std::nullopt,
                      std::optional<std::filesystem::path> data_dir = std::nullopt) {
    return PortableConfig{std::move(server), std::move(cert), std::move(key), std::move(data_dir)};
}

TEST(PortableConfigFile, Cases) {
    struct Case {
        std::string name;
        std::string text;
        PortableConfig expected;
    };
    const PortableConfig none{};
    // Bad input fails the whole file: a known key with the wrong type, a dotted known key, a
    // repeated key, a syntax error, invalid UTF-8, an empty file or oversized text all yield the
    // empty config, not a partial one. Blank values only clear their own field, while server keeps
    // its inner spaces as written.
    const std::vector<Case> cases = {
        {"only server", "server = \"relay.example:7070\"\n", config("relay.example:7070")},
        {"all four", "server = \"s\"\ncert_sha256 = \"ab\"\nnetwork_key = \"k\"\ndata_dir = \"data\"\n",
         config("s", "ab", "k", std::filesystem::path("data"))},
        {"blank values", "server = \"s\"\ncert_sha256 = \"\"\nnetwork_key = \"   \"\ndata_dir = \" \"\n", config("s")},
        {"spaces kept", "server = \" host:1 \"\n", config(" host:1 ")},
        {"other keys and tables ignored", "x = 1\nserver = \"s\"\n[section]\nnetwork_key = \"k\"\n", config("s")},
        {"dotted key under another name", "other.server = \"x\"\nserver = \"s\"\n", config("s")},
        {"quoted key", "\"server\" = \"s\"\n", config("s")},
        {"server as number", "server = 5\nnetwork_key = \"k\"\n", none},
        {"server as table", "[server]\nhost = \"h\"\n", none},
        {"dotted known key", "server.host = \"h\"\nnetwork_key = \"k\"\n", none},
        {"same key twice", "server = \"a\"\nserver = \"b\"\n", none},
        {"syntax error", "server = \"a\"\nnetwork_key = \n", none},
        {"invalid UTF-8", "server = \"a\"\n# \xFF\n", none},
        {"empty file", "", none},
        {"over 1 MiB", "server = \"s\"\n#" + std::string(MAX_STORED_FILE_SIZE, 'x') + "\n", none},
    };
    // The oversized case pads a comment with MAX_STORED_FILE_SIZE characters, so the text is
    // larger than that limit even though the server line itself is valid.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case keeps one case's norva.toml from being read by the next.
        TempDir tmp;
        write_file(tmp / "norva.toml", c.text);
        EXPECT_EQ(load_portable_config(tmp.path()), c.expected);
    }
}

TEST(PortableConfigFile, NoFolderOrNoFile) {
    // A missing folder and a folder with no norva.toml both give the default config rather than an
    // error.
    EXPECT_EQ(load_portable_config(std::nullopt), PortableConfig{});
    TempDir tmp;
    EXPECT_EQ(load_portable_config(tmp.path()), PortableConfig{});
}

TEST(PortableConfigDataDir, RelativeToTheExecutableFolder) {
    TempDir tmp;
    const auto exe = tmp.path();
    // A relative data_dir is joined onto the given folder, e.g. "data" becomes <tmp>/data; an
    // absolute one is returned unchanged.
    EXPECT_EQ(gui_data_dir(exe, config(std::nullopt, std::nullopt, std::nullopt, std::filesystem::path("data"))),
              exe / "data");
    const auto absolute = tmp / "elsewhere";
    EXPECT_EQ(gui_data_dir(exe, config(std::nullopt, std::nullopt, std::nullopt, absolute)), absolute);
}

using test::set_env;

// The environment fallbacks; the variables are put back afterwards.
TEST(PortableConfigDataDir, EnvironmentFallbacks) {
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    for (const char* n : {"APPDATA", "XDG_CONFIG_HOME", "HOME"}) saved.push_back({n, env_var(n)});

    struct Case {
        const char* appdata;
        const char* xdg;
        const char* home;
        std::optional<std::filesystem::path> expected;
    };
    const std::filesystem::path ad("/ad");
    std::vector<Case> cases = {
        {"/ad", "/xdg", "/home/u", ad / "norva"},
    };
#ifdef _WIN32
    // On Windows an unset APPDATA yields no folder even though XDG_CONFIG_HOME and HOME are set.
    cases.push_back({nullptr, "/xdg", "/home/u", std::nullopt});
#else
    // Elsewhere APPDATA is still tried first, and an empty but present APPDATA gives no folder
    // instead of falling through.
    cases.push_back({"", "/xdg", "/home/u", std::nullopt});
    cases.push_back({nullptr, "/xdg", "/home/u", std::filesystem::path("/xdg/norva")});
    // An empty or relative XDG_CONFIG_HOME is skipped, so HOME/.config/norva is used.
    cases.push_back({nullptr, "", "/home/u", std::filesystem::path("/home/u/.config/norva")});
    cases.push_back({nullptr, "relative", "/home/u", std::filesystem::path("/home/u/.config/norva")});
    cases.push_back({nullptr, nullptr, nullptr, std::nullopt});
#endif
    for (const auto& c : cases) {
        set_env("APPDATA", c.appdata);
        set_env("XDG_CONFIG_HOME", c.xdg);
        set_env("HOME", c.home);
        // An empty PortableConfig has no data_dir, so only the environment decides; the "/exe"
        // path never appears in any expected value.
        EXPECT_EQ(gui_data_dir(std::filesystem::path("/exe"), PortableConfig{}), c.expected)
            << (c.appdata ? c.appdata : "(unset)");
    }
    for (const auto& s : saved) set_env(s.name, s.value ? s.value->c_str() : nullptr);
}

}  // namespace
}  // namespace norva
