#include "platform/pipe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "platform/storage_sys.hpp"
#include "platform/temp_dir.hpp"
#include "support/scoped_env.hpp"
#include "support/test_pipes.hpp"
#include "runtime/runtime.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace norva {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
// The user of `token`, as PipeClient::identity spells it; empty without a
// token. Closes the token.
std::string token_user_of(HANDLE token) {
    if (!token) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<uint8_t> buf(size);
    std::string user;
    if (size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
        const PSID sid = reinterpret_cast<const TOKEN_USER*>(buf.data())->User.Sid;
        const auto* p = static_cast<const char*>(sid);
        user.assign(p, p + GetLengthSid(sid));
    }
    CloseHandle(token);
    return user;
}

// The user of the calling thread's own token; empty when the thread runs as
// its process.
std::string thread_user() {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return {};
    return token_user_of(token);
}

// The impersonation level of the calling thread's own token.
std::optional<SECURITY_IMPERSONATION_LEVEL> thread_impersonation_level() {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return std::nullopt;
    SECURITY_IMPERSONATION_LEVEL level{};
    DWORD size = sizeof level;
    const BOOL read = GetTokenInformation(token, TokenImpersonationLevel, &level, size, &size);
    CloseHandle(token);
    if (!read) return std::nullopt;
    return level;
}

// The user of this process's token.
std::string process_user() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    return token_user_of(token);
}
#endif

// One byte from the client to the server's end, which a server must have
// read before it can tell who the client is.
void first_byte(rt::Runtime& runtime, PipeStream& client, PipeStream& served) {
    runtime.block_on([&]() -> asio::awaitable<void> {
        co_await asio::async_write(client, asio::buffer("x", 1), asio::use_awaitable);
        char byte = 0;
        co_await asio::async_read(served, asio::buffer(&byte, 1), asio::use_awaitable);
    }());
}

class PipeTest : public ::testing::Test {
protected:
    test::PipeDir pipes;
    test::TempDir dir;
    rt::Runtime runtime{2};
    std::string name = test::unique_pipe_name("norva-pipe-test");
};

// A worker pipe's name holds this process's id, the counter and 32 random
// hexadecimal digits, so that the next name cannot be made before the service.
TEST(PipeNames, WorkerPipeName) {
    const std::string prefix = fmt::format("\\\\.\\pipe\\norva-worker-{}-7-", sys::current_process_id());
    const auto first = worker_pipe_name(7);
    const auto second = worker_pipe_name(7);
    ASSERT_TRUE(first && second);
    for (const std::string& name : {*first, *second}) {
        ASSERT_TRUE(name.starts_with(prefix)) << name;
        const std::string random = name.substr(prefix.size());
        EXPECT_EQ(random.size(), 32u) << name;
        EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    }
    EXPECT_NE(*first, *second);
    EXPECT_EQ(IPC_PIPE_NAME, "\\\\.\\pipe\\norva-ipc");
}

// The window's trust in the server of its pipe, read from what a standard
// user can see: the pipe's owner and the server's executable.
TEST(PipeTrust, OwnerAndImageDecide) {
    using O = PipeServerOwner;
    using P = std::optional<std::filesystem::path>;
    const std::filesystem::path installed = "C:\\ProgramData\\norva\\norva.exe";
    const struct {
        O owner;
        P image;
        P service;
        bool trusted;
    } cases[] = {
        {O::LocalSystem, std::nullopt, std::nullopt, true},
        {O::LocalSystem, P{"C:\\elsewhere\\x.exe"}, P{installed}, true},
        {O::SameUser, std::nullopt, std::nullopt, true},
        {O::Administrators, P{installed}, P{installed}, true},
        {O::Administrators, P{"c:\\programdata\\NORVA\\norva.exe"}, P{installed}, true},
        {O::Administrators, P{"C:\\Users\\eve\\norva.exe"}, P{installed}, false},
        {O::Administrators, std::nullopt, P{installed}, false},
        {O::Administrators, P{installed}, std::nullopt, false},
        {O::Administrators, P{""}, P{""}, false},
        // An impostor: another user, even one running a copy of the installed program.
        {O::Other, P{installed}, P{installed}, false},
        {O::Other, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.owner) << " "
                                          << (c.image ? c.image->string() : "-"));
        EXPECT_EQ(pipe_server_trusted(c.owner, c.image, c.service), c.trusted);
    }
}

// A pipe client's rights come from the token it presented on the connection;
// the token of the process that the pipe names as its client only decides
// whether files may be opened as that process.
TEST(PipeClientJudgement, TheConnectionDecidesTheProcessOnlyTheOpen) {
    const PipeTokenSummary alice{"alice", 0x1001, 0x2000, 1, false, false};
    const PipeTokenSummary bob{"bob", 0x1002, 0x2000, 1, false, false};
    const PipeTokenSummary system{"system", 0x3e7, 0x4000, 0, true, false};
    const PipeTokenSummary admin{"root", 0x1003, 0x3000, 1, false, true};
    const auto changed = [](PipeTokenSummary t, auto change) {
        change(t);
        return t;
    };
    const PipeTokenSummary unread_connection = unread_token_summary(PipeToken::Connection);
    const PipeTokenSummary unread_process = unread_token_summary(PipeToken::Process);
    const struct {
        const char* what;
        PipeTokenSummary connection;
        std::optional<PipeTokenSummary> process;
        bool privileged;
        bool open;
        bool window = true;  // the session is kept, for the console check
    } cases[] = {
        {"same user and logon", alice, alice, false, true},
        {"a lower integrity level", alice, changed(alice, [](auto& t) { t.integrity = 0x1000; }), false, true},
        {"a higher integrity level", alice, changed(alice, [](auto& t) { t.integrity = 0x3000; }), false, false},
        {"same user, another logon", alice, changed(alice, [](auto& t) { t.logon_session = 0x2001; }), false, false},
        {"another user", alice, bob, false, false},
        // LocalSystem writing to the pipe while it impersonates its caller.
        {"LocalSystem's process for a user", alice, system, false, false},
        {"the opener is gone", alice, std::nullopt, false, false},
        {"an administrator", admin, admin, true, true},
        {"an administrator's handle in a user's process", admin, changed(bob, [](auto& t) { t.logon_session = 0x1003; }),
         true, false},
        {"LocalSystem", system, system, true, true},
        {"a user's handle in LocalSystem's process", system, alice, true, false},
        {"no user read", changed(alice, [](auto& t) { t.user.clear(); }), changed(alice, [](auto& t) { t.user.clear(); }),
         false, false},
        // What could not be read of either token is at its least trusted:
        // two unread logon sessions do not match, an unread integrity level
        // is below every other.
        {"no logon session read", changed(alice, [&](auto& t) { t.logon_session = unread_connection.logon_session; }),
         changed(alice, [&](auto& t) { t.logon_session = unread_process.logon_session; }), false, false},
        {"no integrity level read", changed(admin, [&](auto& t) { t.integrity = unread_connection.integrity; }),
         changed(admin, [&](auto& t) { t.integrity = unread_process.integrity; }), false, false, false},
        // Rights by integrity: an administrator below High is not privileged,
        // a user below Medium (a sandboxed process) is not the window's user.
        {"an administrator at Medium", changed(admin, [](auto& t) { t.integrity = INTEGRITY_MEDIUM; }),
         changed(admin, [](auto& t) { t.integrity = INTEGRITY_MEDIUM; }), false, true, true},
        {"LocalSystem at High", changed(system, [](auto& t) { t.integrity = INTEGRITY_HIGH; }),
         changed(system, [](auto& t) { t.integrity = INTEGRITY_HIGH; }), true, true},
        {"a user at Low", changed(alice, [](auto& t) { t.integrity = 0x1000; }),
         changed(alice, [](auto& t) { t.integrity = 0x1000; }), false, true, false},
        {"a user at Medium Plus", changed(alice, [](auto& t) { t.integrity = 0x2100; }),
         changed(alice, [](auto& t) { t.integrity = 0x2100; }), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto judged = judge_pipe_client(c.connection, c.process);
        EXPECT_EQ(judged.privileged, c.privileged);
        EXPECT_EQ(judged.identity, c.connection.user);
        EXPECT_EQ(judged.session, c.window ? c.connection.session : std::nullopt);
        EXPECT_EQ(judged.open_as_process, c.open);
    }
}

TEST(PipeConnect, BusyRetriesThenGivesUp) {
    asio::io_context io;
    struct Case {
        std::vector<bool> busy_answers;  // per open: busy (true) or another failure (false); past the end: success
        unsigned opens;
        bool connected;
    };
    const Case cases[] = {
        {{}, 1, true},
        {{true, true, true}, 4, true},
        {std::vector<bool>(9, true), 10, true},
        {std::vector<bool>(10, true), 10, false},  // ten busy opens: the tenth busy is the answer
        {{false}, 1, false},                       // a missing pipe: one open
        {{true, false}, 2, false},
    };
    for (const auto& c : cases) {
        unsigned opens = 0;
        std::function<Result<int, PipeOpenFailure>()> open = [&]() -> Result<int, PipeOpenFailure> {
            const unsigned i = opens++;
            if (i < c.busy_answers.size()) {
                return Err{PipeOpenFailure{IoError::custom(IoErrorKind::Other, c.busy_answers[i] ? "busy" : "gone"),
                                           c.busy_answers[i]}};
            }
            return 42;
        };
        std::optional<Result<int, IoError>> result;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            result.emplace(co_await open_pipe_with_retry<int>(open, PipeConnectLimits{10, 0ms}));
        }, asio::detached);
        io.run();
        io.restart();
        ASSERT_TRUE(result);
        EXPECT_EQ(opens, c.opens);
        EXPECT_EQ(result->has_value(), c.connected);
    }
}

TEST_F(PipeTest, MissingPipeFailsAtOnce) {
    auto r = runtime.block_on(connect_pipe_client(name, PipeConnectLimits{10, 1h}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::NotFound) << r.error().message;
}

TEST_F(PipeTest, InstancesCarryBytesBothWays) {
    auto first = create_pipe_server(runtime.executor(), name, true, IPC_PIPE_SDDL);
    ASSERT_TRUE(first) << first.error().message;
    auto echo = runtime.spawn([](PipeServer instance) -> asio::awaitable<bool> {
        auto c = co_await instance.wait_for_client();
        if (!c) co_return false;
        std::array<uint8_t, 5> buf{};
        co_await asio::async_read(*c, asio::buffer(buf), asio::use_awaitable);
        co_await asio::async_write(*c, asio::buffer(buf), asio::use_awaitable);
        co_return true;
    }(std::move(*first)));
    // A second instance of the same name may exist, but not as a first instance.
    EXPECT_TRUE(create_pipe_server(runtime.executor(), name, false, IPC_PIPE_SDDL));
#ifdef _WIN32
    std::cout << "[ NOTE ] Wine does not refuse a second first instance of a pipe name, nor enforce pipe access "
                 "rules; neither is checked under Wine\n";
#else
    EXPECT_FALSE(create_pipe_server(runtime.executor(), name, true, IPC_PIPE_SDDL));
#endif
    auto client = runtime.block_on(connect_pipe_client(name));
    ASSERT_TRUE(client) << client.error().message;
    auto back = runtime.block_on([&]() -> asio::awaitable<std::string> {
        co_await asio::async_write(*client, asio::buffer("hello", 5), asio::use_awaitable);
        std::string buf(5, '\0');
        co_await asio::async_read(*client, asio::buffer(buf), asio::use_awaitable);
        co_return buf;
    }());
    EXPECT_EQ(back, "hello");
    auto served = runtime.block_on(echo.join());
    ASSERT_TRUE(served);
    EXPECT_TRUE(*served);

    // The client is identified as this process's user.
    auto instance = create_pipe_server(runtime.executor(), name, false, WORKER_PIPE_SDDL);
    ASSERT_TRUE(instance);
    auto waiter = runtime.spawn([](PipeServer instance) -> asio::awaitable<Result<PipeStream, IoError>> {
        co_return co_await instance.wait_for_client();
    }(std::move(*instance)));
    auto other = runtime.block_on(connect_pipe_client(name));
    ASSERT_TRUE(other);
    auto accepted = runtime.block_on(waiter.join());
    ASSERT_TRUE(accepted && *accepted);
    first_byte(runtime, *other, **accepted);
    auto who = identify_pipe_client(**accepted);
    ASSERT_TRUE(who) << who.error().message;
#ifdef _WIN32
    EXPECT_EQ(who->identity(), process_user());
    std::cout << "[ NOTE ] pipe client identity (administrators, LocalSystem, console session) is not checked "
                 "under Wine\n";
#else
    EXPECT_EQ(who->privileged(), ::geteuid() == 0);
    EXPECT_TRUE(who->console_user());  // the pipe folder is ours
#endif
    test::write_file(dir / "mine.txt", "x");
    auto mine = sys::FileHandle::open_read(dir / "mine.txt");
    ASSERT_TRUE(mine);
    EXPECT_TRUE(who->may_read(*mine));

    // Work run as the client runs with the client's own token on this
    // thread, one that can open files (not a token to identify it only), and
    // nothing after it does.
    bool ran = false;
    EXPECT_TRUE(who->run_as([&] {
        ran = true;
#ifdef _WIN32
        EXPECT_EQ(thread_user(), who->identity());
        EXPECT_EQ(thread_impersonation_level(), std::optional(SecurityImpersonation));
#endif
    }));
    EXPECT_TRUE(ran);
#ifdef _WIN32
    EXPECT_EQ(thread_user(), "");
#else
    // The console's user is judged when asked: the pipe folder's owner now
    // is another user.
    const auto theirs = dir / "theirs";
    std::filesystem::create_directory(theirs);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    }
    test::ScopedEnv env("NORVA_PIPE_DIR", ::geteuid() == 0 ? theirs.string() : std::string("/"));
    EXPECT_FALSE(who->console_user());
#endif
}

#ifdef _WIN32
TEST_F(PipeTest, BadAccessRulesAreRefused) {
    auto r = create_pipe_server(runtime.executor(), name, true, "D:(A;;nonsense)");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("SDDL parse failed: ")) << r.error().message;
}

// The client judges the pipe's owner, not whom the server's process belongs
// to: pipes that this very process serves are refused when owned by another
// account, or by the Administrators group while this program is not the
// installed service.
TEST_F(PipeTest, ThePipesOwnerDecidesNotTheServersProcess) {
    const struct {
        std::string owner;
        bool trusted;
    } cases[] = {
        {"", true},       // this user's own
        {"O:SY", true},   // LocalSystem
        {"O:LS", false},  // another account (LocalService)
        {"O:BA", false},  // the Administrators group
    };
    size_t ran = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner);
        const std::string pipe = test::unique_pipe_name("norva-owner");
        auto server = create_pipe_server(runtime.executor(), pipe, true, c.owner + "D:(A;;GA;;;WD)");
        if (!server) {
            // Only this row: the others still run.
            std::cout << "[ NOTE ] this account may not make a pipe with the owner " << c.owner
                      << ": that row of the pipe owner check does not run\n";
            continue;
        }
        ++ran;
        auto client = runtime.block_on(connect_pipe_client(pipe, PipeConnectLimits{1, 0ms}));
        EXPECT_EQ(client.has_value(), c.trusted) << (client ? "" : client.error().message);
    }
    if (ran == 0) GTEST_SKIP() << "this account may make a pipe with none of the owners";
}

// A client is judged by what it presented on the connection, even when the
// process that opened its pipe has ended and another process holds the
// handle: it is neither refused nor judged by the opener's stale id, and
// files are not opened as a process the pipe no longer names.
TEST_F(PipeTest, AHandleThatOutlivesItsOpenerIsJudgedByTheConnection) {
    auto instance = create_pipe_server(runtime.executor(), name, true, IPC_PIPE_SDDL);
    ASSERT_TRUE(instance);
    auto waiter = runtime.spawn([](PipeServer instance) -> asio::awaitable<Result<PipeStream, IoError>> {
        co_return co_await instance.wait_for_client();
    }(std::move(*instance)));
    // Another process opens the pipe, puts its handle into this one and ends.
    HANDLE self = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                                PROCESS_DUP_HANDLE, TRUE, 0));
    wchar_t exe[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    const auto opener = std::filesystem::path(std::wstring(exe, n)).parent_path() / "norva_test_pipe_opener.exe";
    std::wstring line = L"\"" + opener.wstring() + L"\" \"" + std::wstring(name.begin(), name.end()) + L"\" " +
                        std::to_wstring(reinterpret_cast<uintptr_t>(self));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(opener.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        << GetLastError();
    CloseHandle(self);
    CloseHandle(pi.hThread);
    const DWORD waited = WaitForSingleObject(pi.hProcess, 10000);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0);
    ASSERT_GT(code, 3u) << "the opener failed";
    // Until the system has let go of the opener, so that its id names nothing.
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (HANDLE gone; (gone = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pi.dwProcessId)) != nullptr;) {
        CloseHandle(gone);
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the ended opener's id still names a process";
        std::this_thread::sleep_for(10ms);
    }
    PipeStream client(runtime.executor());
    client.assign(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(code)));
    auto accepted = runtime.block_on(waiter.join_for(5s));
    ASSERT_TRUE(accepted && *accepted);
    first_byte(runtime, client, **accepted);
    auto who = identify_pipe_client(**accepted);
    ASSERT_TRUE(who) << who.error().message;
    EXPECT_EQ(who->identity(), process_user());
    EXPECT_FALSE(who->run_as([] {}));
}
#endif

TEST_F(PipeTest, CancelledWaitCanWaitAgain) {
    auto instance = create_pipe_server(runtime.executor(), name, true, IPC_PIPE_SDDL);
    ASSERT_TRUE(instance);
    auto shared = std::make_shared<PipeServer>(std::move(*instance));
    auto waiting = runtime.spawn([](std::shared_ptr<PipeServer> s) -> asio::awaitable<Result<PipeStream, IoError>> {
        co_return co_await s->wait_for_client();
    }(shared));
    std::this_thread::sleep_for(20ms);
    waiting.abort();
    auto ended = runtime.block_on(waiting.join_for(5s));
    // The wait ends (as an error or as an aborted task) instead of hanging.
    EXPECT_TRUE(!ended ? ended.error().kind == rt::JoinError::Kind::aborted : !ended->has_value());
    auto again = runtime.spawn([](std::shared_ptr<PipeServer> s) -> asio::awaitable<Result<PipeStream, IoError>> {
        co_return co_await s->wait_for_client();
    }(shared));
    auto client = runtime.block_on(connect_pipe_client(name));
    ASSERT_TRUE(client) << client.error().message;
    auto got = runtime.block_on(again.join_for(5s));
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
}

#ifndef _WIN32
// A server makes its pipe directory itself, and uses an existing one only when
// it is its own (the owner counts as the user at the console) and not open to
// everyone's writes.
TEST_F(PipeTest, ServerUsesOnlyAPipeDirectoryOfItsOwn) {
    const auto made = dir / "new" / "pipes";
    {
        test::ScopedEnv env("NORVA_PIPE_DIR", made.string());
        ASSERT_TRUE(create_pipe_server(runtime.executor(), name, true, IPC_PIPE_SDDL));
    }
    struct stat st{};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    struct Case {
        const char* what;
        std::function<std::filesystem::path()> make;
    };
    const Case refused[] = {
        {"open to everyone",
         [&] {
             std::filesystem::create_directory(dir / "open");
             ::chmod((dir / "open").c_str(), 01777);
             return dir / "open";
         }},
        {"a link", [&] {
             std::filesystem::create_directory_symlink(made, dir / "link");
             return dir / "link";
         }},
        {"a file", [&] {
             test::write_file(dir / "file", "x");
             return dir / "file";
         }},
        {"another user's", [&] {
             std::filesystem::create_directory(dir / "theirs");
             if (::chown((dir / "theirs").c_str(), 65534, 65534) != 0) return made;  // not root: nothing to refuse
             return dir / "theirs";
         }},
    };
    for (const auto& c : refused) {
        const auto path = c.make();
        if (path == made) continue;
        test::ScopedEnv env("NORVA_PIPE_DIR", path.string());
        auto r = create_pipe_server(runtime.executor(), name, true, IPC_PIPE_SDDL);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, IoErrorKind::PermissionDenied) << c.what;
    }
}

// A client of another user: neither privileged nor at the console, and it
// reads only what its own rights allow.
TEST_F(PipeTest, AnotherUsersRights) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    ::chmod(pipes.path().c_str(), 0755);
    auto instance = create_pipe_server(runtime.executor(), name, true, IPC_PIPE_SDDL);
    ASSERT_TRUE(instance);
    struct stat st{};
    const auto socket_file = pipes / name.substr(name.find_last_of('\\') + 1);
    ASSERT_EQ(::stat(socket_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    auto waiter = runtime.spawn([](PipeServer instance) -> asio::awaitable<Result<PipeStream, IoError>> {
        co_return co_await instance.wait_for_client();
    }(std::move(*instance)));
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const std::string path = socket_file.string();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(done[1]);
        const int s = test::connect_as_user_or_exit(path.c_str(), 65534);
        (void)s;
        char c;
        (void)!::read(done[0], &c, 1);  // hold the connection until told
        ::_exit(0);
    }
    ::close(done[0]);
    auto accepted = runtime.block_on(waiter.join_for(5s));
    ASSERT_TRUE(accepted && *accepted);
    auto who = identify_pipe_client(**accepted);
    ASSERT_TRUE(who);
    EXPECT_FALSE(who->privileged());
    EXPECT_FALSE(who->console_user());
    const auto open_dir = dir / "open";
    const auto closed_dir = dir / "closed";
    std::filesystem::create_directories(open_dir);
    std::filesystem::create_directories(closed_dir);
    ::chmod(open_dir.c_str(), 0755);
    ::chmod(closed_dir.c_str(), 0700);
    test::write_file(open_dir / "public.txt", "p");
    test::write_file(open_dir / "private.txt", "q");
    test::write_file(closed_dir / "public.txt", "r");
    ::chmod((open_dir / "public.txt").c_str(), 0644);
    ::chmod((open_dir / "private.txt").c_str(), 0600);
    ::chmod((closed_dir / "public.txt").c_str(), 0644);
    const auto may_read = [&](const std::filesystem::path& path) {
        auto file = sys::FileHandle::open_read(path);  // as root, as the service would
        return file && who->may_read(*file);
    };
    EXPECT_TRUE(may_read(open_dir / "public.txt"));
    EXPECT_FALSE(may_read(open_dir / "private.txt"));
    EXPECT_FALSE(may_read(closed_dir / "public.txt"));
    // Judged by the file that was opened: its mode now, and the folders on
    // its final path, whatever path opened it.
    auto opened = sys::FileHandle::open_read(open_dir / "public.txt");
    ASSERT_TRUE(opened);
    ::chmod((open_dir / "public.txt").c_str(), 0600);
    EXPECT_FALSE(who->may_read(*opened));
    std::filesystem::create_symlink(closed_dir / "public.txt", open_dir / "link.txt");
    EXPECT_FALSE(may_read(open_dir / "link.txt"));
    ::close(done[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A socket served by another user is not trusted by a client.
TEST_F(PipeTest, ClientRefusesAServerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "a server of another user needs root to set up";
    const auto path = pipes / name.substr(name.find_last_of('\\') + 1);
    // The other user makes its socket in the program's pipe folder, open to
    // everyone's writes for this test alone.
    ::chmod(pipes.path().c_str(), 0777);
    struct Closed {
        const std::filesystem::path& folder;
        ~Closed() { ::chmod(folder.c_str(), 0755); }
    } closed_again{pipes.path()};
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(done[1]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::umask(0);  // anyone may connect: only the owner check refuses
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.string().size() + 1);
        if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0) ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        char c;
        (void)!::read(done[0], &c, 1);
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // This client runs as root: a server of user 65534 is neither root nor us.
    auto refused = runtime.block_on(connect_pipe_client(name, PipeConnectLimits{1, 0ms}));
    EXPECT_FALSE(refused);
    if (!refused) {
        EXPECT_EQ(refused.error().message, "pipe server runs as another user");
    }
    int status = 0;
    (void)!::write(done[1], "d", 1);
    ::close(done[1]);
    ::waitpid(child, &status, 0);
}
#endif

}  // namespace
}  // namespace norva
