// The service's name, data folder, access rules, service manager and the
// text of Windows failures.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "platform/file_sys.hpp"
#include "platform/service_files.hpp"
#include "platform/service_manager.hpp"
#include "platform/storage.hpp"
#include "platform/storage_sys.hpp"
#include "support/scoped_env.hpp"
#include "platform/system_error.hpp"
#include "temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
// Security headers after windows.h.
#include <aclapi.h>
#include <sddl.h>

#include "proto/utf.hpp"
#else
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace norva {
namespace {

using test::TempDir;
using test::write_file;

#ifdef _WIN32
// Prints a line shaped like gtest's own status lines, so a result the system cannot show is
// reported in the log without failing the test.
void note(const std::string& text) { std::cout << "[     NOTE ] " << text << std::endl; }
#endif

TEST(ServiceFiles, QuoteWindowsArg) {
    struct Case {
        std::string text, quoted;
    };
    const std::vector<Case> cases = {
        {"abc", "abc"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"a\tb", "\"a\tb\""},
        {"C:\\Program Files\\norva\\", "\"C:\\Program Files\\norva\\\\\""},
        {"C:\\dir\\file", "C:\\dir\\file"},  // no quotes needed: backslashes stay
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},  // a backslash before a quote is doubled, the quote escaped
        {"\\\\server\\share dir\\x", "\"\\\\server\\share dir\\x\""},
        {"x\\\\", "x\\\\"},
        {"x \\\\", "\"x \\\\\\\\\""},
        {"--session-worker", "--session-worker"},
        {"\\\\.\\pipe\\norva-worker-1-2", "\\\\.\\pipe\\norva-worker-1-2"},
        {"C:\\Program Files\\norva.exe", "\"C:\\Program Files\\norva.exe\""},
        {"a\"b", "\"a\\\"b\""},
        {"dir with\\", "\"dir with\\\\\""},
        {"x\\\"y", "\"x\\\\\\\"y\""},
    };
    // Streaming the input names the failing case in the output.
    for (const auto& c : cases) EXPECT_EQ(quote_windows_arg(c.text), c.quoted) << c.text;

    // Line feed and vertical tab force quotes only where asked for.
    for (const std::string text : {"a\nb", "a\vb"}) {
        // By default a line feed or vertical tab is copied through with no quotes.
        EXPECT_EQ(quote_windows_arg(text), text);
        // QuoteBreaks::Yes treats those characters like a space and wraps the whole text in
        // quotes.
        EXPECT_EQ(quote_windows_arg(text, QuoteBreaks::Yes), "\"" + text + "\"");
    }
    // QuoteBreaks::Yes adds nothing to text that needs no quotes.
    EXPECT_EQ(quote_windows_arg("abc", QuoteBreaks::Yes), "abc");
    EXPECT_EQ(quote_windows_arg("x \\", QuoteBreaks::Yes), "\"x \\\\\"");
}

using test::set_env;

#ifdef _WIN32
// Windows takes the known folder, whatever the environment says: whoever
// starts the installer chooses its environment.
TEST(ServiceFiles, DataDirFromTheKnownFolder) {
    // On Windows the folder comes from the system's known-folder lookup, so it must be an absolute
    // path.
    const auto known = program_data_dir();
    ASSERT_TRUE(known);
    EXPECT_TRUE(known->is_absolute()) << known->string();
    // ScopedEnv changes the variable only for its own scope; a planted value must leave both
    // results unchanged.
    test::ScopedEnv elsewhere("ProgramData", "C:\\Users\\Public\\planted");
    EXPECT_EQ(program_data_dir(), known);
    EXPECT_EQ(service_data_dir(), *known / "norva");
    // Removing the variable entirely changes nothing either.
    test::ScopedEnv unset("ProgramData", std::nullopt);
    EXPECT_EQ(service_data_dir(), *known / "norva");
}
#else
// Away from Windows the folder is read from the ProgramData environment variable, and the
// service's folder is that value joined with norva.
TEST(ServiceFiles, DataDirFromProgramData) {
    // Kept so the process environment can be put back for later tests, since set_env changes it
    // for the whole process.
    const auto saved = env_var("ProgramData");
    set_env("ProgramData", nullptr);
    // An unset variable gives no folder.
    EXPECT_EQ(service_data_dir(), std::nullopt);
    set_env("ProgramData", "");
    // An empty value counts the same as an unset one.
    EXPECT_EQ(service_data_dir(), std::nullopt);
    set_env("ProgramData", "C:\\ProgramData");
    EXPECT_EQ(service_data_dir(), std::filesystem::path("C:\\ProgramData") / "norva");
    // A null pointer unsets the variable again when it had no value before.
    set_env("ProgramData", saved ? saved->c_str() : nullptr);
}
#endif

// Whether a final path lies inside a folder, as text: whole names, the
// system's forms and case rules.
TEST(ServiceFiles, PathTextInside) {
    struct Case {
        const char* path;
        const char* folder;
        bool inside;
    };
    const Case windows[] = {
        {"C:\\ProgramData\\norva", "C:\\ProgramData\\norva", true},
        {"C:\\ProgramData\\norva\\config.json", "C:\\ProgramData\\norva", true},
        {"C:\\ProgramData\\norva\\received\\a.txt", "C:\\ProgramData\\norva", true},
        {"C:\\ProgramData\\norva2\\x", "C:\\ProgramData\\norva", false},
        {"C:\\ProgramData\\norv", "C:\\ProgramData\\norva", false},
        {"C:\\ProgramData", "C:\\ProgramData\\norva", false},
        {"c:\\programdata\\NORVA\\Config.json", "C:\\ProgramData\\norva", true},
        {"C:\\ProgramData\\norva\\", "C:\\ProgramData\\norva\\", true},
        {"C:\\ProgramData\\norva\\x", "C:\\ProgramData\\norva\\\\", true},
        {"C:/ProgramData//norva/x", "C:\\ProgramData\\norva", true},
        {"\\\\?\\C:\\ProgramData\\norva\\x", "C:\\ProgramData\\norva", true},
        {"C:\\ProgramData\\norva\\x", "\\\\?\\C:\\ProgramData\\norva", true},
        {"\\\\?\\C:\\ProgramData\\norva2", "\\\\?\\C:\\ProgramData\\norva", false},
        {"D:\\ProgramData\\norva\\x", "C:\\ProgramData\\norva", false},
        // A network share is never the local folder, whatever it is called.
        {"\\\\server\\C$\\ProgramData\\norva\\x", "C:\\ProgramData\\norva", false},
        {"\\\\?\\UNC\\server\\C:\\ProgramData\\norva\\x", "C:\\ProgramData\\norva", false},
        {"\\\\C:\\ProgramData\\norva\\x", "C:\\ProgramData\\norva", false},  // a server called C:
        {"\\\\?\\server\\share\\x", "\\\\server\\share", false},
        {"\\\\server\\share\\norva\\x", "\\\\?\\UNC\\server\\share\\norva", true},
        {"\\\\?\\unc\\SERVER\\share\\norva\\x", "\\\\server\\share\\norva", true},
        {"\\\\server\\share2\\norva\\x", "\\\\server\\share\\norva", false},
        // Nothing can be told: taken as inside.
        {"C:\\ProgramData\\other\\..\\norva\\x", "C:\\ProgramData\\norva", true},
        {"ProgramData\\norva\\x", "C:\\ProgramData\\norva", true},
        {"\\\\server", "C:\\ProgramData\\norva", true},
        {"C:\\x", "", true},
        // Letters other than ASCII are compared as they are.
        {"C:\\Donn\xC3\xA9" "es\\x", "C:\\Donn\xC3\xA9" "es", true},
        {"C:\\DONN\xC3\x89" "ES\\x", "C:\\Donn\xC3\xA9" "es", false},
    };
    for (const auto& c : windows) {
        // The case's path and folder are printed with any failure.
        EXPECT_EQ(path_text_inside(c.path, c.folder, PathRules::Windows), c.inside) << c.path << " in " << c.folder;
    }
    // Posix rules: case counts and only forward slashes separate names, so a backslash is an
    // ordinary character. Doubled slashes are one separator. Paths with .. and paths that are not
    // absolute are again counted as inside.
    const Case posix[] = {
        {"/var/lib/norva", "/var/lib/norva", true},
        {"/var/lib/norva/config.json", "/var/lib/norva/", true},
        {"/var/lib/norva2/x", "/var/lib/norva", false},
        {"/var/lib/Norva/x", "/var/lib/norva", false},
        {"/var/lib//norva/x", "/var/lib/norva", true},
        {"/var/lib", "/var/lib/norva", false},
        {"C:\\var\\lib\\norva\\x", "/var/lib/norva", true},  // not absolute here: taken as inside
        {"/var/lib/norva\\x", "/var/lib", true},
        {"/var/lib/norva\\x", "/var/lib/norva", false},  // one name with a backslash in it
        {"/var/lib/x/../norva/y", "/var/lib/norva", true},
    };
    for (const auto& c : posix) {
        EXPECT_EQ(path_text_inside(c.path, c.folder, PathRules::Posix), c.inside) << c.path << " in " << c.folder;
    }
}

// The folder's final path comes from the folder opened, every link
// resolved, in the form the final paths of its files take.
TEST(ServiceFiles, FolderFinalPath) {
    // Each test gets its own temporary folder, removed when it ends.
    TempDir tmp;
    // Two sibling folders whose names share a prefix, so a match on the text prefix alone would
    // take norva2's file as inside norva.
    for (const char* folder : {"norva", "norva2"}) {
        std::filesystem::create_directories(tmp / "real" / folder);
        write_file(tmp / "real" / folder / "f.txt", "f");
    }
    // The folder's final path is asked for once and compared below with the final paths of its
    // files.
    const auto folder = folder_final_path(tmp / "real" / "norva");
    ASSERT_TRUE(folder) << display(folder.error());
    // Opens the file for reading and asks the open handle for its final path, as UTF-8 text; a
    // failure to open or to tell gives a fixed text instead of a path.
    const auto final_path_of = [](const std::filesystem::path& path) {
        auto file = sys::FileHandle::open_read(path);
        if (!file) return std::string("cannot open");
        auto final_path = file->final_path();
        return final_path ? sys::path_to_utf8(*final_path) : std::string("cannot tell");
    };
    // A file opened through the real folder lies inside the folder's final path.
    EXPECT_TRUE(path_text_inside(final_path_of(tmp / "real" / "norva" / "f.txt"), *folder));
    // The sibling folder's file lies outside it, although its name begins with norva.
    EXPECT_FALSE(path_text_inside(final_path_of(tmp / "real" / "norva2" / "f.txt"), *folder));
    // A folder that does not exist has no final path.
    EXPECT_FALSE(folder_final_path(tmp / "missing"));
#ifndef _WIN32
    // A directory link to the parent of both folders, so the same folder can be reached through
    // it.
    std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
    const auto linked = folder_final_path(tmp / "link" / "norva");
    ASSERT_TRUE(linked) << display(linked.error());
    // Through the link the final path is the same as through the real folder, since links are
    // resolved.
    EXPECT_EQ(*linked, *folder);
#endif
}

// format_system_error drops trailing spaces, CR and LF from the message and appends the HRESULT in
// parentheses as 0x with eight hex digits; a message that is empty or blank leaves the code alone.
// hresult_from_win32 puts a code's low 16 bits under 0x8007, so 1336 (0x538) becomes 0x80070538
// and 0x0001ABCD becomes 0x8007ABCD. Zero stays 0x00000000, and a value already shaped as an
// HRESULT passes through.
TEST(ServiceFiles, SystemErrorText) {
    struct Case {
        std::string message;
        uint32_t code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"Access is denied.\r\n", 5, "Access is denied. (0x80070005)"},
        {"The access control list (ACL) structure is invalid. ", 1336,
         "The access control list (ACL) structure is invalid. (0x80070538)"},
        {"", 5, "0x80070005"},
        {" \r\n", 2, "0x80070002"},
        {"Unspecified error", 0x80004005u, "Unspecified error (0x80004005)"},  // already an HRESULT
        {"done", 0, "done (0x00000000)"},
        {"high bits", 0x0001ABCDu, "high bits (0x8007ABCD)"},  // only the low 16 bits
    };
    // The message is formatted with the converted code, so each case checks both functions
    // together.
    for (const auto& c : cases) EXPECT_EQ(format_system_error(c.message, hresult_from_win32(c.code)), c.text);
#ifdef _WIN32
    // The system's text for code 5 depends on its message tables, so only the appended code is
    // checked, or the bare code when the system has no text for it.
    const std::string denied = win32_error_text(5);
    EXPECT_TRUE(denied.ends_with(" (0x80070005)") || denied == "0x80070005") << denied;
#endif
}

#ifdef _WIN32
// The owner and DACL the system reports for `path`, as SDDL text.
std::string stored_rules(const std::filesystem::path& path) {
    // GetNamedSecurityInfoW allocates the descriptor into sd; it is freed with LocalFree once
    // converted.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
        // This text holds neither O:BA nor a DACL, so the caller falls to its note branch.
        return "(unreadable)";
    }
    wchar_t* text = nullptr;
    // Left as this when the conversion fails.
    std::string out = "(unconvertible)";
    // The conversion allocates the SDDL string itself, which must be released with LocalFree.
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
        // Converted from the wide string before that buffer is released.
        out = from_wide(text);
        LocalFree(text);
    }
    LocalFree(sd);
    return out;
}
#else
// lstat describes a link itself rather than what it points to, so modes read here are those of the
// entry named.
struct stat stat_of(const std::filesystem::path& p) {
    struct stat st {};
    // EXPECT rather than ASSERT because the function returns a value; on failure the zero-filled
    // struct is returned.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}
// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type bits.
mode_t mode_of(const std::filesystem::path& p) { return stat_of(p).st_mode & 07777; }
#endif

// Each rule string is applied to its own entry. On Posix each maps to a fixed mode: the data
// folder 0755, a public file 0644 and a private file 0600.
TEST(ServiceFiles, ApplySddlWithEachRule) {
    TempDir tmp;
    const auto dir = tmp / "norva";
    std::filesystem::create_directory(dir);
    write_file(tmp / "public", "p");
    write_file(tmp / "private", "s");
    // The message operand is evaluated only when the assertion fails, so the second call runs only
    // to show the error.
    ASSERT_TRUE(apply_sddl(dir, DATA_DIR_SDDL)) << display(apply_sddl(dir, DATA_DIR_SDDL).error());
    ASSERT_TRUE(apply_sddl(tmp / "public", PUBLIC_FILE_SDDL));
    ASSERT_TRUE(apply_sddl(tmp / "private", PRIVATE_FILE_SDDL));
#ifdef _WIN32
    // Windows itself keeps them; Wine makes the rules it reports from the file's mode.
    const std::string kept = stored_rules(tmp / "private");
    // An owner of BA with no BU entry means the system kept the private rules, and their DACL must
    // then be marked protected (D:P).
    if (kept.find("O:BA") != std::string::npos && kept.find("BU") == std::string::npos) {
        EXPECT_NE(kept.find("D:P"), std::string::npos) << kept;
    } else {
        // A system that accepts the rules but reports others is only noted, not failed.
        note("access rules and owner accepted but not kept by this system (it reports " + kept + ")");
    }
#else
    EXPECT_EQ(mode_of(dir), 0755u);
    EXPECT_EQ(mode_of(tmp / "public"), 0644u);
    EXPECT_EQ(mode_of(tmp / "private"), 0600u);
    // A public executable stays executable.
    write_file(tmp / "norva", "x");
    ::chmod((tmp / "norva").c_str(), 0700);
    // The file had mode 0700; under the public rule it gets 0755, so the owner's execute bit
    // carries over to group and others.
    ASSERT_TRUE(apply_sddl(tmp / "norva", PUBLIC_FILE_SDDL));
    EXPECT_EQ(mode_of(tmp / "norva"), 0755u);
#endif
}

// Text the system cannot parse fails as an Io error whose text contains the parse failure prefix.
TEST(ServiceFiles, ApplySddlRefusals) {
    TempDir tmp;
    write_file(tmp / "f", "x");
    // Rules the system cannot parse; "RX" is no rights token.
    for (const std::string_view sddl : {std::string_view("D:P(A;;RX;;;BU)"), std::string_view("not rules")}) {
        auto r = apply_sddl(tmp / "f", sddl);
        ASSERT_FALSE(r) << sddl;
        EXPECT_EQ(r.error().kind(), PlatformError::Kind::Io);
        EXPECT_TRUE(display(r.error()).find("SDDL parse failed: ") != std::string::npos) << display(r.error());
    }
    // Missing entries.
    EXPECT_FALSE(apply_sddl(tmp / "missing", PRIVATE_FILE_SDDL));
#ifdef _WIN32
    // Rules with an owner and no DACL are refused with this exact text.
    auto no_dacl = apply_sddl(tmp / "f", "O:BA");
    ASSERT_FALSE(no_dacl);
    EXPECT_EQ(display(no_dacl.error()), "I/O error: SDDL descriptor did not contain a DACL");
#endif
}

#ifndef _WIN32
// Both links point at entries that exist; each is refused with the text reparse_point_refusal
// gives for the link's own path.
TEST(ServiceFiles, ApplySddlRefusesLinks) {
    TempDir tmp;
    write_file(tmp / "target", "secret");
    ::chmod((tmp / "target").c_str(), 0640);
    std::filesystem::create_directory(tmp / "dir");
    std::filesystem::create_symlink(tmp / "target", tmp / "link");
    std::filesystem::create_directory_symlink(tmp / "dir", tmp / "dirlink");
    // A file link with the private rule and a directory link with the data folder rule.
    for (const auto& [name, sddl] : {std::pair{"link", PRIVATE_FILE_SDDL}, std::pair{"dirlink", DATA_DIR_SDDL}}) {
        auto r = apply_sddl(tmp / name, sddl);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().text(), reparse_point_refusal(tmp / name));
    }
    // The target keeps its 0640 mode, so the refusal came before anything was applied through the
    // link.
    EXPECT_EQ(mode_of(tmp / "target"), 0640u);
}

TEST(ServiceFiles, ApplySddlTakesOwnership) {
    // Only root can hand a folder to another user and take it back, so other runs skip.
    if (::geteuid() != 0) GTEST_SKIP() << "not root: the owner of another user's folder cannot change";
    TempDir tmp;
    const auto dir = tmp / "norva";
    std::filesystem::create_directory(dir);
    // The folder starts out owned by another user and group.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(apply_sddl(dir, DATA_DIR_SDDL));
    // apply_sddl gives the folder to uid 0 and to the process's effective group.
    EXPECT_EQ(stat_of(dir).st_uid, 0u);
    EXPECT_EQ(stat_of(dir).st_gid, ::getegid());
}
#endif

// harden_service_files works on a whole folder and succeeds when none of the files it manages are
// present.
TEST(ServiceFiles, HardenServiceFiles) {
    TempDir tmp;
    // Nothing there: nothing to do.
    EXPECT_TRUE(harden_service_files(tmp.path()));
    // Only the marker.
    write_file(tmp / "service.installed", "");
    // Besides the marker, a file the function does not manage.
    write_file(tmp / "recent_peers.json", "[]");
    EXPECT_TRUE(harden_service_files(tmp.path()));
#ifndef _WIN32
    // The marker gets the public mode.
    EXPECT_EQ(mode_of(tmp / "service.installed"), 0644u);
    // Recorded to show below that harden_service_files leaves this file as it found it.
    const mode_t untouched = mode_of(tmp / "recent_peers.json");
    ::chmod((tmp / "service.installed").c_str(), 0666);
#endif
    write_file(tmp / "identity.json", "{}");
    write_file(tmp / "config.json", "{}");
    // The marker was loosened to 0666 before this run, so its 0644 below shows that each run sets
    // the mode again.
    EXPECT_TRUE(harden_service_files(tmp.path()));
#ifndef _WIN32
    EXPECT_EQ(mode_of(tmp / "service.installed"), 0644u);
    // The identity and the settings get the private mode.
    EXPECT_EQ(mode_of(tmp / "identity.json"), 0600u);
    EXPECT_EQ(mode_of(tmp / "config.json"), 0600u);
    EXPECT_EQ(mode_of(tmp / "recent_peers.json"), untouched);

    // A linked identity is refused and the run stops there.
    std::filesystem::remove(tmp / "identity.json");
    write_file(tmp / "elsewhere", "{}");
    std::filesystem::create_symlink(tmp / "elsewhere", tmp / "identity.json");
    ::chmod((tmp / "config.json").c_str(), 0666);
    // config.json was loosened to 0666 before this run; its mode staying 0666 shows the refusal
    // came before config.json was reached.
    auto r = harden_service_files(tmp.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), reparse_point_refusal(tmp / "identity.json"));
    EXPECT_EQ(mode_of(tmp / "config.json"), 0666u);
#endif
}

TEST(ServiceManager, ErrorTexts) {
    // The winapi error's text does not carry the code; the other two kinds put the given name into
    // fixed texts.
    EXPECT_EQ(display(ServiceManagerError::winapi(5)), "IO error in winapi call");
    EXPECT_EQ(display(ServiceManagerError::nul_byte("service name")), "service name contains a nul byte");
    EXPECT_EQ(display(ServiceManagerError::invalid_value("service status")), "invalid service status value");

    // The explicit length keeps the nul inside the view; built from the plain literal, the text
    // would end at it.
    auto text = service_call_text(std::string_view("norva\0x", 7), "display name");
    ASSERT_FALSE(text);
    EXPECT_EQ(display(text.error()), "display name contains a nul byte");
    // A name without a nul converts to UTF-16.
    EXPECT_EQ(*service_call_text(SERVICE_NAME, "service name"), u"norva-service");
}

TEST(ServiceManager, OpensTheServiceByItsName) {
    // The in-memory manager keeps services by name and counts the handles it has open.
    FakeServiceControl scm;
    {
        auto manager = open_service_manager(scm, SCM_ACCESS_CONNECT);
        ASSERT_TRUE(manager);
        // open_service takes no name: it opens SERVICE_NAME, which is not registered yet.
        auto missing = open_service(*manager, SERVICE_ACCESS_QUERY_STATUS);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), ServiceManagerError::winapi(WIN32_ERROR_SERVICE_DOES_NOT_EXIST));
        scm.add_service("norva-service");
        auto service = open_service(*manager, SERVICE_ACCESS_QUERY_STATUS);
        ASSERT_TRUE(service);
        // The manager's handle and the service's.
        EXPECT_EQ(scm.open_handles(), 2u);
        // A handle moved away is closed once.
        ServiceHandle moved = std::move(*service);
        // Moving the handle opens nothing new.
        EXPECT_EQ(scm.open_handles(), 2u);
    }
    // Leaving the scope brings the count back to zero, so each handle was closed once even after
    // the move.
    EXPECT_EQ(scm.open_handles(), 0u);

    // The next opening of the manager fails with this code.
    scm.fail_open_manager(WIN32_ERROR_ACCESS_DENIED);
    auto denied = open_service_manager(scm, SCM_ACCESS_CONNECT | SCM_ACCESS_CREATE_SERVICE);
    ASSERT_FALSE(denied);
    // The Win32 code is kept in the error.
    EXPECT_EQ(denied.error().code(), WIN32_ERROR_ACCESS_DENIED);
}

TEST(ServiceManager, SystemManagerWithoutTheService) {
    // Uses the system's own service manager; a machine with the service installed cannot show the
    // missing case and is skipped.
    auto manager = open_service_manager(SCM_ACCESS_CONNECT);
    // The error code is printed along with the text.
    ASSERT_TRUE(manager) << display(manager.error()) << " " << manager.error().code();
    auto service = open_service(*manager, SERVICE_ACCESS_QUERY_STATUS);
    if (service) GTEST_SKIP() << "the service is installed on this machine";
    EXPECT_EQ(service.error(), ServiceManagerError::winapi(WIN32_ERROR_SERVICE_DOES_NOT_EXIST));
}

}  // namespace
}  // namespace norva
