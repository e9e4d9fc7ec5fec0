#include "platform/desktop_session.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "platform/temp_dir.hpp"
#include "support/scoped_env.hpp"
#endif

namespace norva {
namespace {

// Blank or missing parts become winsta0 and default, Unicode spaces around parts are trimmed, and
// only ASCII is lowered, so "ÄBC" becomes "winsta0\Äbc".
TEST(DesktopNames, Normalised) {
    struct Case {
        std::string_view input, expected;
    } cases[] = {
        {"Default", "winsta0\\default"},
        {"WinSta0\\Winlogon", "winsta0\\winlogon"},
        {"", "winsta0\\default"},
        {"   ", "winsta0\\default"},
        {"\\Screen-Saver", "winsta0\\screen-saver"},
        {"WinSta0\\", "winsta0\\default"},
        {"WinSta0\\  \u3000", "winsta0\\default"},
        {" A \\ B\\C ", "a\\b\\c"},
        {"\u00A0Service-0x0-3e7$\\Default\u2003", "service-0x0-3e7$\\default"},
        {"ÄBC", "winsta0\\Äbc"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_desktop_name(c.input), c.expected) << c.input;
}

// Only a name that normalises to a desktop called exactly winlogon counts. "winlogon\" normalises
// to the winlogon station's default desktop, so it does not.
TEST(DesktopNames, SecureDesktop) {
    struct Case {
        std::string_view name;
        bool secure;
    } cases[] = {
        {"WINLOGON", true},
        {" winsta0\\winlogon ", true},
        {"Service-0x0-3e7$\\Winlogon", true},
        {"winsta0\\winlogon2", false},
        {"winlogon\\", false},
        {"winsta0\\default", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_winlogon_desktop(c.name), c.secure) << c.name;
    EXPECT_TRUE(eq_ignore_ascii_case("WinSta0\\Default", "winsta0\\default"));
    // Only ASCII letters are folded, so these differ.
    EXPECT_FALSE(eq_ignore_ascii_case("Ä", "ä"));
    // Comparison does not trim, so a trailing space makes the names differ.
    EXPECT_FALSE(eq_ignore_ascii_case("winsta0\\default", "winsta0\\default "));
}

#ifndef _WIN32

// Points the console stand-in at a directory of the test for its lifetime.
class ConsoleDir {
public:
    // Each call replaces the file's whole content.
    void write(const char* file, std::string_view text) { std::ofstream(dir_ / file) << text; }

private:
    test::TempDir dir_;
    // Declared after dir_ so the path exists when the variable is set, and restored before the
    // directory goes, since members are destroyed in reverse order.
    test::ScopedEnv env_{"NORVA_CONSOLE_DIR", dir_.path().string()};
};

TEST(ConsoleStandIn, SessionAndInputDesktopAreSteerable) {
    EXPECT_EQ(active_console_session(), 1u);
    EXPECT_EQ(input_desktop_name(), "winsta0\\default");
    ConsoleDir console;
    EXPECT_EQ(active_console_session(), 1u);
    // An empty directory keeps session 1 but has no input-desktop file to read.
    EXPECT_EQ(input_desktop_name(), std::nullopt);  // unreadable
    console.write("session", "7\n");
    console.write("input-desktop", "WinSta0\\Winlogon\n");
    EXPECT_EQ(active_console_session(), 7u);
    EXPECT_EQ(input_desktop_name(), "winsta0\\winlogon");
    console.write("session", "none");
    EXPECT_EQ(active_console_session(), std::nullopt);
    // A session file reading "none" leaves no session, so spawning is refused.
    const auto refused = spawn_session_worker("/bin/true", {"a", "b", "c"}, "winsta0\\default");
    ASSERT_FALSE(refused);
    EXPECT_EQ(display(refused.error()), "unsupported platform operation: no active console session available");
}

TEST(ConsoleStandIn, WorkerInheritsNoDescriptorAndIsReaped) {
    int leak[2];
    ASSERT_EQ(::pipe(leak), 0);  // inheritable on purpose
    // The script exits with 3 if the pipe's write end is open in the worker and with 4 if it
    // received a different desktop.
    const std::string script = "[ -e /proc/$$/fd/" + std::to_string(leak[1]) +
                               " ] && exit 3; [ \"$NORVA_WORKER_DESKTOP\" = 'winsta0\\winlogon' ] || exit 4; exit 0";
    const auto pid = spawn_session_worker("/bin/sh", {"-c", script, "worker"}, "winsta0\\winlogon");
    ASSERT_TRUE(pid) << display(pid.error());
    EXPECT_EQ(wait_session_worker_exit(pid->pid, std::chrono::seconds(20)), 0);
    ::close(leak[0]);
    ::close(leak[1]);

    // A worker's own exit status comes back unchanged.
    const auto failing = spawn_session_worker("/bin/sh", {"-c", "exit 7", "worker"}, "winsta0\\default");
    ASSERT_TRUE(failing);
    EXPECT_EQ(wait_session_worker_exit(failing->pid, std::chrono::seconds(20)), 7);

    // Either outcome is accepted: the spawn fails with a message naming session 1, or the child
    // exits with 127.
    const auto missing = spawn_session_worker("/nonexistent/norva", {"a", "b", "c"}, "winsta0\\default");
    if (missing) {
        EXPECT_EQ(wait_session_worker_exit(missing->pid, std::chrono::seconds(20)), 127);
    } else {
        EXPECT_NE(display(missing.error()).find("posix_spawn failed for session 1"), std::string::npos);
    }
}

#endif

}  // namespace
}  // namespace norva
