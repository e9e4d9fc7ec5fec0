// Installing and upgrading the service against the in-memory service
// manager, with ProgramData pointed into a temporary folder and the clock,
// the pauses and the elevated copy stood in for.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/elevated_run.hpp"
#include "platform/service_files.hpp"
#include "platform/service_install.hpp"
#include "platform/service_manager.hpp"
#include "platform/storage.hpp"
#include "support/data_dir_report.hpp"
#include "support/program_data.hpp"
#include "support/scoped_env.hpp"
#include "temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace norva {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;
using Call = FakeServiceControl::Call;
using namespace std::chrono_literals;

// Contents of the executable being run, to tell it apart from the old build after an install.
constexpr std::string_view NEW_BUILD = "the new build";
// A valid JSON identity, recognised wherever it is copied.
constexpr std::string_view USER_IDENTITY = "{\n  \"version\": 1,\n  \"peer_id\": 123456789\n}";

// A machine to install on: ProgramData in a temporary folder, the running
// executable and the user's data folder beside it, an in-memory service
// manager, a clock that moves only when the installer pauses.
struct Machine {
    TempDir tmp;
    // Points ProgramData into the temporary folder for the Machine's lifetime. It is declared
    // after tmp, so members are built in that order and destroyed in reverse: the folder exists
    // first and is removed last.
    test::ScopedProgramDataFolder program_data{sys_text(tmp / "ProgramData")};
    // In-memory service manager that records each call, each access mask and how many handles are
    // open.
    FakeServiceControl services;
    std::filesystem::path exe = tmp / "build" / "norva.exe";
    std::filesystem::path user_dir = tmp / "user";
    // Returned by may_install; false makes install_service run an elevated copy instead of
    // installing.
    bool elevated = true;
    // The arguments of each elevated run, in order.
    std::vector<std::vector<std::string>> relaunches;
    // What each elevated run returns: an exit code or a launch error.
    Result<uint32_t, PlatformError> relaunch_outcome = uint32_t{0};
    // Starts at the clock's epoch and moves only through sleep, so elapsed time equals the sum of
    // the pauses.
    std::chrono::steady_clock::time_point clock{};
    std::vector<std::chrono::milliseconds> pauses;
    // Runs after each pause with the clock already advanced, so a test can change the files
    // between two attempts.
    std::function<void()> on_pause;
    // Changes what the installer reads of a data folder's owner and rules
    // (after Wine's report is stood in for).
    std::function<void(DataDirFacts&)> reported;
    // Called with each step the installer reports while making the data folder, so a test can
    // plant entries at that moment.
    std::function<void(DataDirStep)> on_step;

    // The executable and the user's identity exist before any install.
    Machine() {
        std::filesystem::create_directories(exe.parent_path());
        write_file(exe, NEW_BUILD);
        std::filesystem::create_directories(user_dir);
        write_file(user_dir / "identity.json", USER_IDENTITY);
    }

    static std::string sys_text(const std::filesystem::path& p) { return p.string(); }

    // The data folder the installer must use, under the ProgramData set above.
    std::filesystem::path data_dir() const { return tmp / "ProgramData" / "norva"; }
    // Where the executable is copied.
    std::filesystem::path installed() const { return data_dir() / "norva.exe"; }

    // Every hook captures this, so the Machine must outlive the InstallSystem returned and must
    // not be moved while it is in use.
    InstallSystem system() {
        return InstallSystem{
            .services = &services,
            .may_install = [this] { return elevated; },
            .current_exe = [this]() -> Result<std::filesystem::path, IoError> { return exe; },
            .run_elevated =
                [this](const std::filesystem::path& program, std::span<const std::string> args) {
                    // The elevated copy must be of the running executable.
                    EXPECT_EQ(program, exe);
                    relaunches.emplace_back(args.begin(), args.end());
                    return relaunch_outcome;
                },
            .now = [this] { return clock; },
            .sleep =
                [this](std::chrono::milliseconds d) {
                    // Records the pause and advances the clock by it instead of waiting.
                    pauses.push_back(d);
                    clock += d;
                    if (on_pause) on_pause();
                },
            .notice = {},
            .inspect_data_dir = [this](const DataDirHandle& dir) -> Result<DataDirFacts, PlatformError> {
                // NORVA_TRY returns the error from the lambda early; otherwise the folder's facts
                // as kept are read first.
                DataDirFacts facts = NORVA_TRY(test::data_dir_as_kept(dir));
                // The test's change is applied on top of those facts.
                if (reported) reported(facts);
                return facts;
            },
            .data_dir_step =
                [this](DataDirStep step) {
                    if (on_step) on_step(step);
                },
        };
    }

    // The data folder as an earlier installation left it.
    void earlier_data_dir() {
        // Only the parent is made here; create_data_dir makes the folder itself as the installer
        // does.
        std::filesystem::create_directories(data_dir().parent_path());
        auto made = create_data_dir(data_dir());
        // The result must be both a success and true.
        ASSERT_TRUE(made && *made);
    }

    Result<void, PlatformError> install(const std::optional<std::filesystem::path>& source) {
        return install_service(source, system());
    }

    // A service registered earlier from another executable, in `state`.
    void install_earlier(uint32_t state, int stop_pending_queries = 0) {
        // Leaves the data folder with an old executable in it, then registers the service with
        // another display name and command line.
        earlier_data_dir();
        write_file(installed(), "the old build");
        FakeServiceControl::Service s;
        s.registration = ServiceRegistration{.display_name = "old", .binary_path = "old --service"};
        s.state = state;
        // Passed to the in-memory service as it is; ServiceThatDoesNotStop uses -1 for a service
        // that never stops.
        s.stop_pending_queries = stop_pending_queries;
        services.set_service(SERVICE_NAME, s);
    }

    // Copies the call log and counts the entries equal to call.
    size_t count(Call call) const {
        const auto calls = services.calls();
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
    }
};

// Gives "success" or the error's display text, for failure messages.
std::string display_of(const Result<void, PlatformError>& r) { return r ? "success" : display(r.error()); }

#ifndef _WIN32
// A data folder someone else made before the installation, with settings
// planted in it, is set aside and never trusted; a second one gets a name of
// its own. (Windows: the owner is checked the same way, which Wine does not
// enforce.)
TEST(ServiceInstall, PlantedDataFolderIsSetAside) {
    // Only root can give a folder to another user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a folder of another user";
    Machine m;
    std::vector<std::string> said;
    auto system = m.system();
    // Every notice the installer gives is collected.
    system.notice = [&](const std::string& text) { said.push_back(text); };
    // Makes the folder with settings in it and gives it to another owner, as if someone else had
    // made it before the installation.
    const auto plant = [&] {
        std::filesystem::create_directories(m.data_dir());
        write_file(m.data_dir() / "config.json", R"({"unattended_password_hash":"planted"})");
        ASSERT_EQ(::chown(m.data_dir().c_str(), 65534, 65534), 0);
    };
    plant();
    // The planted folder is moved to the name with .untrusted appended, and a fresh folder is made
    // in its place.
    ASSERT_TRUE(install_service(m.user_dir, system));
    const std::filesystem::path aside = m.data_dir().string() + ".untrusted";
    EXPECT_EQ(read_file(aside / "config.json"), R"({"unattended_password_hash":"planted"})");
    EXPECT_FALSE(std::filesystem::exists(m.data_dir() / "config.json"));
    // The fresh folder gets the user's identity and the new build.
    EXPECT_EQ(read_file(m.data_dir() / "identity.json"), USER_IDENTITY);
    EXPECT_EQ(read_file(m.installed()), NEW_BUILD);
    // The installer gives a single notice, naming both folders.
    EXPECT_EQ(said, std::vector<std::string>{fmt::format(
                        "The data folder {} was not created by this program's installer: it was moved to {} and a "
                        "fresh one is used.",
                        m.data_dir().string(), aside.string())});

    // The folder the installer made is trusted from now on; a link is not.
    ASSERT_TRUE(install_service(m.user_dir, system));
    EXPECT_EQ(said.size(), 1u);
    // The folder is replaced by a directory link to it.
    std::filesystem::rename(m.data_dir(), m.tmp / "real");
    std::filesystem::create_directory_symlink(m.tmp / "real", m.data_dir());
    ASSERT_TRUE(install_service(m.user_dir, system));
    // The link itself is moved aside, and under .untrusted-2 since .untrusted is taken.
    EXPECT_TRUE(std::filesystem::is_symlink(m.data_dir().string() + ".untrusted-2"));
    // A real folder is made in its place.
    EXPECT_FALSE(std::filesystem::is_symlink(m.data_dir()));
    EXPECT_EQ(said.size(), 2u);
}
#endif

// Settings a planted folder carries, found again wherever the folder is moved.
constexpr std::string_view PLANTED = R"({"unattended_password_hash":"planted"})";

// Plants settings and a library where the data folder is (in the folder
// that is there, or in a new one).
void plant_at(const std::filesystem::path& dir) {
    // Makes the folder if it is not there yet.
    std::filesystem::create_directories(dir);
    write_file(dir / "config.json", PLANTED);
    // A file the installer never writes, which lets expect_nothing_written_into_planted tell a
    // planted folder.
    write_file(dir / "userenv.dll", "planted");
}

// No planted folder under `program_data` got anything of the installer's.
void expect_nothing_written_into_planted(const std::filesystem::path& program_data, const std::string& name) {
    // Looks at every entry under ProgramData, so set-aside folders are checked along with the data
    // folder.
    for (const auto& entry : std::filesystem::directory_iterator(program_data)) {
        // Only folders holding the planted library are checked; a file entry has no such child and
        // is skipped.
        if (!std::filesystem::exists(entry.path() / "userenv.dll")) continue;
        for (const char* file : {"norva.exe", "identity.json", "service.installed"}) {
            // The failure names the case, the folder and the file.
            EXPECT_FALSE(std::filesystem::exists(entry.path() / file)) << name << ": " << entry.path() << " " << file;
        }
    }
}

// A folder already at the data folder's path is used only when LocalSystem
// or the Administrators group owns it with the data folder's protected
// rules; the installing user alone is not trusted (an unelevated process of
// theirs could have made it). Any other is set aside with what it holds.
TEST(ServiceInstall, WhichExistingDataFolderIsUsed) {
    struct Case {
        std::string name;
        DataDirOwner owner;
        bool protected_rules;
        bool used;
    };
    // Only the first two are used: the installing user or another owner is refused, and so is the
    // right owner with other rules.
    const std::vector<Case> cases = {
        {"Administrators", DataDirOwner::Administrators, true, true},
        {"LocalSystem", DataDirOwner::LocalSystem, true, true},
        {"the installing user", DataDirOwner::ProcessUser, true, false},
        {"another user", DataDirOwner::Other, true, false},
        {"other rules", DataDirOwner::Administrators, false, false},
    };
    for (const auto& c : cases) {
        Machine m;
        // The folder is made as an installation would make it, then planted settings are added.
        m.earlier_data_dir();
        write_file(m.data_dir() / "config.json", PLANTED);
        // Changes only the first report, which is of the existing folder; a folder made after the
        // set-aside is reported as kept.
        m.reported = [&c, first = true](DataDirFacts& facts) mutable {
            // std::exchange returns true on the first call and leaves false for every later one.
            if (!std::exchange(first, false)) return;
            facts.owner = c.owner;
            facts.protected_rules = c.protected_rules;
        };
        // The install succeeds in every case; only where the folder ends up differs.
        ASSERT_TRUE(m.install(m.user_dir)) << c.name;
        EXPECT_EQ(read_file(m.installed()), NEW_BUILD) << c.name;
        const std::filesystem::path aside = m.data_dir().string() + ".untrusted";
        if (c.used) {
            // A folder that is used keeps its settings, and nothing is set aside.
            EXPECT_EQ(read_file(m.data_dir() / "config.json"), PLANTED) << c.name;
            EXPECT_FALSE(std::filesystem::exists(aside)) << c.name;
        } else {
            // A refused folder is moved aside with its settings, and a fresh folder gets the
            // user's identity.
            EXPECT_FALSE(std::filesystem::exists(m.data_dir() / "config.json")) << c.name;
            EXPECT_EQ(read_file(aside / "config.json"), PLANTED) << c.name;
            EXPECT_EQ(read_file(m.data_dir() / "identity.json"), USER_IDENTITY) << c.name;
        }
    }

    // A file in the folder's place.
    Machine m;
    std::filesystem::create_directories(m.data_dir().parent_path());
    // A file in place of the folder is moved aside under the same .untrusted name, and the install
    // goes on.
    write_file(m.data_dir(), PLANTED);
    const auto installed = m.install(m.user_dir);
    ASSERT_TRUE(installed) << display_of(installed);
    EXPECT_EQ(read_file(m.data_dir().string() + ".untrusted"), PLANTED);
    EXPECT_EQ(read_file(m.installed()), NEW_BUILD);
}

// Once the path is free, only a folder this installation made is used: a
// folder that appears at the path after the set-aside, or an entry that
// appears in the new folder before anything is written into it, is set
// aside in turn, and after a few tries the installation gives up.
TEST(ServiceInstall, PlantedWhileTheInstallerMakesTheFolder) {
    struct Case {
        std::string name;
        DataDirStep step;
        uint32_t plants;
        bool installed;
        std::string found;  // what the refusal names
    };
    // Planting once is overcome by the next try. Planting every time uses up the tries and fails
    // with what the last try found.
    const std::vector<Case> cases = {
        {"folder after the set-aside, once", DataDirStep::SetAside, 1, true, ""},
        {"folder after each set-aside", DataDirStep::SetAside, 99, false, "another folder or file took its place"},
        {"entry in the new folder, once", DataDirStep::Created, 1, true, ""},
        {"entry in each new folder", DataDirStep::Created, 99, false, "an entry appeared in the folder made for it"},
    };
    for (const auto& c : cases) {
        Machine m;
        // A set-aside step happens only when a folder is already there, so an existing folder is
        // planted and reported as another owner's at its first inspection.
        if (c.step == DataDirStep::SetAside) {
            // Someone else's folder to begin with.
            plant_at(m.data_dir());
            // Only the first report is changed; folders made later are reported as kept.
            m.reported = [first = true](DataDirFacts& facts) mutable {
                if (std::exchange(first, false)) facts.owner = DataDirOwner::Other;
            };
        }
        uint32_t planted = 0;
        // Plants at the chosen step until c.plants plantings have happened, so 99 never runs out
        // before the tries do.
        m.on_step = [&](DataDirStep step) {
            if (step != c.step || planted == c.plants) return;
            ++planted;
            plant_at(m.data_dir());
        };
        auto r = m.install(m.user_dir);
        if (c.installed) {
            ASSERT_TRUE(r) << c.name << ": " << display_of(r);
            EXPECT_EQ(read_file(m.installed()), NEW_BUILD) << c.name;
            // Neither the planted settings nor the library are in the folder finally used.
            EXPECT_FALSE(std::filesystem::exists(m.data_dir() / "config.json")) << c.name;
            EXPECT_FALSE(std::filesystem::exists(m.data_dir() / "userenv.dll")) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            // The error names the folder and the tries.
            EXPECT_EQ(r.error(), PlatformError::io(fmt::format("cannot make the data folder {} in 3 tries: {}",
                                                               m.data_dir().string(), c.found)))
                << c.name;
            // The text says 3 tries, and planted must equal DATA_DIR_CREATE_ATTEMPTS: one planting
            // per try.
            EXPECT_EQ(planted, DATA_DIR_CREATE_ATTEMPTS) << c.name;
            // The service is never created when no folder could be made.
            EXPECT_EQ(m.count(Call::Create), 0u) << c.name;
            // No handle is left open.
            EXPECT_EQ(m.services.open_handles(), 0u) << c.name;
        }
        // Whichever folder was planted, nothing of the installer's got into it.
        expect_nothing_written_into_planted(m.data_dir().parent_path(), c.name);
    }
}

// A folder this installation made whose handle does not show it as it was
// made is refused by what its check found, named once: an owner or rules that
// the system did not keep at the first try, since a new folder would fare the
// same (an empty one is removed, one with entries set aside), an entry or a
// link that keeps taking its place after the last try. Only a folder that is
// not the installer's is set aside as not created by it.
TEST(ServiceInstall, AFolderItMadeIsRefusedByWhatItsCheckFound) {
    // An owner name for the reports below; only its text matters here.
    const std::string user_sid = "S-1-5-21-1004336348-1177238915-682003330-1000";
    // Rules without the protected flag, unlike the data folder's.
    const std::string open_rules = "D:(A;OICI;FA;;;WD)";
    struct Case {
        std::string name;
        std::function<void(DataDirFacts&)> report;  // of each folder made
        bool plant;                                  // an entry appears in each folder made
        uint32_t made;
        std::string refusal;  // after "cannot use the folder {dir} made for the service: " or, with 3 made,
                              // "cannot make the data folder {dir} in 3 tries: "
        std::vector<std::string> notices;  // {dir} and {aside} filled in
    };
    // A differing owner or differing rules end the run at the first folder made, with no retry,
    // and several findings are joined with "; ". With an entry as well, that folder is moved aside
    // and the text ends by naming where. An entry or a link every time goes through all three
    // tries: the first two folders are moved aside with a notice each, and the last ends in the
    // error with no notice.
    const std::vector<Case> cases = {
        {"another owner",
         [&](DataDirFacts& f) {
             f.owner = DataDirOwner::Other;
             f.owner_name = user_sid;
         },
         false, 1, fmt::format("it shows the owner {} instead of Administrators", user_sid), {}},
        {"other rules",
         [&](DataDirFacts& f) {
             f.protected_rules = false;
             f.rules = open_rules;
         },
         false, 1, fmt::format("its rules ({}) differ from the data folder's", open_rules), {}},
        {"the user as owner with rules of its own, as Wine reports",
         [&](DataDirFacts& f) {
             f.owner = DataDirOwner::ProcessUser;
             f.owner_name = user_sid;
             f.protected_rules = false;
             f.rules = open_rules;
         },
         false, 1,
         fmt::format("it shows the owner {} instead of Administrators; its rules ({}) differ from the data folder's",
                     user_sid, open_rules),
         {}},
        {"other rules and an entry",
         [&](DataDirFacts& f) {
             f.protected_rules = false;
             f.rules = open_rules;
         },
         true, 1,
         fmt::format("its rules ({}) differ from the data folder's; an entry appeared in it; it was moved to {{aside}}",
                     open_rules),
         {}},
        {"an entry each time", {}, true, 3, "an entry appeared in the folder made for it",
         {"The folder {dir} made for the service could not be used (an entry appeared in it): it was moved to "
          "{aside} and a new one is made.",
          "The folder {dir} made for the service could not be used (an entry appeared in it): it was moved to "
          "{aside}-2 and a new one is made."}},
        {"a link each time", [](DataDirFacts& f) { f.directory = false; }, false, 3,
         "a file, link or junction took the place of the folder made for it",
         {"The data folder {dir} was not created by this program's installer: it was moved to {aside} and a fresh "
          "one is used.",
          "The data folder {dir} was not created by this program's installer: it was moved to {aside}-2 and a "
          "fresh one is used."}},
    };
    for (const auto& c : cases) {
        Machine m;
        const std::string dir = m.data_dir().string();
        // The aside name is the data folder's with .untrusted appended; a second one gets -2.
        const std::string aside = dir + ".untrusted";
        // fmt::runtime because the case texts are not compile-time format strings; {dir} and
        // {aside} are filled from this case. The fourth refusal was written with {{aside}}, so its
        // first format left {aside} for this one.
        const auto fill = [&](const std::string& text) {
            return fmt::format(fmt::runtime(text), fmt::arg("dir", dir), fmt::arg("aside", aside));
        };
        // Unlike the tests above, every report is changed, so each folder made fares the same; an
        // empty function leaves the report as kept.
        m.reported = c.report;
        uint32_t made = 0;
        // Counts every folder made and plants an entry in it right afterwards when the case asks
        // for one.
        m.on_step = [&](DataDirStep step) {
            if (step != DataDirStep::Created) return;
            ++made;
            if (c.plant) plant_at(m.data_dir());
        };
        std::vector<std::string> said;
        auto system = m.system();
        system.notice = [&](const std::string& text) { said.push_back(text); };
        const auto r = install_service(m.user_dir, system);
        ASSERT_FALSE(r) << c.name;
        // A refusal at the first folder and one after all the tries begin differently.
        const std::string start = c.made == 1 ? fmt::format("cannot use the folder {} made for the service: ", dir)
                                              : fmt::format("cannot make the data folder {} in 3 tries: ", dir);
        // Compared as display text.
        EXPECT_EQ(display(r.error()), display(PlatformError::io(start + fill(c.refusal)))) << c.name;
        EXPECT_EQ(made, c.made) << c.name;
        std::vector<std::string> notices;
        for (const auto& n : c.notices) notices.push_back(fill(n));
        EXPECT_EQ(said, notices) << c.name;
        // No service is created after a refusal.
        EXPECT_EQ(m.count(Call::Create), 0u) << c.name;
        if (c.made == 1 && !c.plant) {
            // The empty folder this run made is removed rather than set aside.
            EXPECT_FALSE(std::filesystem::exists(m.data_dir())) << c.name << ": this run's empty folder stays";
            EXPECT_FALSE(std::filesystem::exists(aside)) << c.name;
        }
        if (c.made == 1 && c.plant) {
            // A folder with an entry keeps it where it was moved.
            EXPECT_EQ(read_file(std::filesystem::path(aside) / "config.json"), PLANTED) << c.name;
        }
        expect_nothing_written_into_planted(m.data_dir().parent_path(), c.name);
    }

#ifdef _WIN32
    // The system's own report: Windows keeps the owner and rules the folder is
    // made with; Wine keeps neither, and the refusal names the user's SID at
    // the first try.
    Machine m;
    auto system = m.system();
    // With the hook cleared, the installer reads the folder's facts from the system.
    system.inspect_data_dir = {};
    uint32_t made = 0;
    // Counts the folders made.
    system.data_dir_step = [&](DataDirStep step) { made += step == DataDirStep::Created ? 1 : 0; };
    const auto r = install_service(m.user_dir, system);
    // Either outcome is accepted and only noted; a refusal must still have the right form.
    if (r) {
        std::cout << "[     NOTE ] the data folder kept the owner and rules it was made with" << std::endl;
    } else {
        std::cout << "[     NOTE ] the data folder did not keep what it was made with: " << display(r.error())
                  << std::endl;
        const std::string start =
            fmt::format("cannot use the folder {} made for the service: it shows the owner S-1-5-", m.data_dir().string());
        const std::string text = display(r.error());
        EXPECT_NE(text.find(start), std::string::npos) << text;
        EXPECT_NE(text.find(" instead of Administrators"), std::string::npos) << text;
        // The refusal came at the first folder made.
        EXPECT_EQ(made, 1u);
    }
#endif
}

TEST(ServiceInstall, FreshInstallation) {
    Machine m;
    // Runs the install again only when the assertion fails, to print its error.
    ASSERT_TRUE(m.install(m.user_dir)) << display_of(m.install(m.user_dir));

    EXPECT_EQ(read_file(m.installed()), NEW_BUILD);
    // The marker holds this text.
    EXPECT_EQ(read_file(m.data_dir() / "service.installed"), "installed\n");
    // The user's identity was copied.
    EXPECT_EQ(read_file(m.data_dir() / "identity.json"), USER_IDENTITY);

    const auto service = m.services.service(SERVICE_NAME);
    ASSERT_TRUE(service && service->registration);
    const ServiceRegistration& r = *service->registration;
    EXPECT_EQ(r.display_name, "norva Remote Desktop Service");
    // The registered command line is the installed copy's, as service_registration builds it.
    EXPECT_EQ(r.binary_path, service_registration(m.installed()).binary_path);
    EXPECT_EQ(r.service_type, 0x10u);
    EXPECT_EQ(r.start_type, 2u);
    EXPECT_EQ(r.error_control, 1u);
    EXPECT_EQ(service->description,
              "Provides unattended remote desktop host access across lock screen and UAC prompts.");
    EXPECT_EQ(service->state, SERVICE_STATE_RUNNING);

    // Not installed: nothing stopped; created, described, started.
    const std::vector<Call> calls = {Call::OpenManager,   Call::Open,    Call::Open,
                                     Call::Create, Call::SetDescription, Call::Open,
                                     Call::QueryState,    Call::Start};
    // The service is looked up twice and, not found, created and described; it is then opened
    // again, its state queried and the service started.
    EXPECT_EQ(m.services.calls(), calls);
    // The access asked for at each opening, in order.
    EXPECT_EQ(m.services.service_access(), (std::vector<uint32_t>{0x4, 0x16, 0x16, 0x14}));
    // Every handle is closed by the end.
    EXPECT_EQ(m.services.open_handles(), 0u);
    // Nothing was running, so nothing was waited for.
    EXPECT_TRUE(m.pauses.empty());
}

// The command line is the executable's path quoted as quote_windows_arg quotes it with
// QuoteBreaks::Yes, followed by --service: a space, line feed or vertical tab in the path brings
// quotes.
TEST(ServiceInstall, RegisteredCommandLine) {
    struct Case {
        std::string exe, binary_path;
    };
    const std::vector<Case> cases = {
        {"C:\\ProgramData\\norva\\norva.exe", "C:\\ProgramData\\norva\\norva.exe --service"},
        {"C:\\Program Data\\norva\\norva.exe", "\"C:\\Program Data\\norva\\norva.exe\" --service"},
        {"C:\\odd\nname\\norva.exe", "\"C:\\odd\nname\\norva.exe\" --service"},
        {"C:\\odd\vname\\norva.exe", "\"C:\\odd\vname\\norva.exe\" --service"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service_registration(std::filesystem::path(c.exe)).binary_path, c.binary_path);
    }
}

TEST(ServiceInstall, RunningTheInstalledExecutable) {
    Machine m;
    // An earlier service is running from the data folder.
    m.install_earlier(SERVICE_STATE_RUNNING);
    // The same file, its name written in another case.
    m.exe = m.data_dir() / "NORVA.EXE";
    // The running executable is the installed file under a name that differs only in case, and it
    // is taken as the installed one.
    ASSERT_TRUE(m.install(m.user_dir)) << display_of(m.install(m.user_dir));

    // The file is not copied over itself.
    EXPECT_EQ(read_file(m.installed()), "the old build");
    // So the service is neither stopped nor started; its registration is rewritten once and
    // nothing is created.
    EXPECT_EQ(m.count(Call::ControlStop), 0u);
    EXPECT_EQ(m.count(Call::Start), 0u);
    EXPECT_EQ(m.count(Call::ChangeConfig), 1u);
    EXPECT_EQ(m.count(Call::Create), 0u);
    EXPECT_EQ(m.services.service(SERVICE_NAME)->registration, service_registration(m.installed()));
    EXPECT_EQ(m.services.open_handles(), 0u);
}

TEST(ServiceInstall, UpgradeStopsTheRunningService) {
    struct Case {
        uint32_t state;
        int stop_pending_queries;
        size_t stops;
        size_t pauses;
    };
    // Paused and start-pending services are asked to stop like a running one; a stopped service is
    // left as it is.
    const std::vector<Case> cases = {
        {SERVICE_STATE_RUNNING, 3, 1, 3},
        {SERVICE_STATE_PAUSED, 0, 1, 0},
        {SERVICE_STATE_START_PENDING, 1, 1, 1},
        {SERVICE_STATE_STOP_PENDING, 4, 0, 2},  // already stopping: not asked again
        {SERVICE_STATE_STOPPED, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Machine m;
        m.install_earlier(c.state, c.stop_pending_queries);
        // The install succeeds from each state.
        ASSERT_TRUE(m.install(m.user_dir)) << c.state << ": " << display_of(m.install(m.user_dir));
        EXPECT_EQ(m.count(Call::ControlStop), c.stops) << c.state;
        // Each pause is 100 ms.
        EXPECT_EQ(m.pauses, std::vector<std::chrono::milliseconds>(c.pauses, 100ms)) << c.state;
        EXPECT_EQ(read_file(m.installed()), NEW_BUILD) << c.state;
        // The new build is started once in every case.
        EXPECT_EQ(m.count(Call::Start), 1u) << c.state;
        EXPECT_EQ(m.services.service(SERVICE_NAME)->state, SERVICE_STATE_RUNNING) << c.state;
        EXPECT_EQ(m.services.service(SERVICE_NAME)->registration, service_registration(m.installed()));
        EXPECT_EQ(m.services.open_handles(), 0u);
    }
}

TEST(ServiceInstall, ServiceThatDoesNotStop) {
    Machine m;
    // -1 keeps the service reporting a pending stop.
    m.install_earlier(SERVICE_STATE_STOP_PENDING, -1);
    auto r = m.install(m.user_dir);
    ASSERT_FALSE(r);
    // The wait ends with this error.
    EXPECT_EQ(r.error(), PlatformError::io("timed out waiting for existing norva-service to stop before upgrade"));
    // It waited the whole 15 s in 100 ms steps, and then a little past them.
    EXPECT_GE(m.clock - std::chrono::steady_clock::time_point{}, 15s);
    EXPECT_LE(m.clock - std::chrono::steady_clock::time_point{}, 15s + 100ms);
    EXPECT_EQ(m.pauses.front(), 100ms);
    // The old build is left in place and is not started.
    EXPECT_EQ(read_file(m.installed()), "the old build");
    EXPECT_EQ(m.count(Call::Start), 0u);
    EXPECT_EQ(m.services.open_handles(), 0u);
}

TEST(ServiceInstall, LockedExecutable) {
    Machine m;
    m.install_earlier(SERVICE_STATE_STOPPED);
    // A folder in its place cannot be replaced: every attempt fails.
    std::filesystem::remove(m.installed());
    // A folder where the executable goes makes every write fail.
    std::filesystem::create_directories(m.installed() / "in-use");
    auto r = m.install(m.user_dir);
    ASSERT_FALSE(r);
    // The same write done directly gives the error the installer must return.
    const auto direct = write_atomic(m.installed(), NEW_BUILD);
    ASSERT_FALSE(direct);
    EXPECT_EQ(r.error(), direct.error());
    // Nine 50 ms pauses between ten attempts.
    EXPECT_EQ(m.pauses, std::vector<std::chrono::milliseconds>(9, 50ms));
    // Nothing is started after the failure.
    EXPECT_EQ(m.count(Call::Start), 0u);

    // Freed after the third pause: the fourth attempt replaces it.
    Machine late;
    late.install_earlier(SERVICE_STATE_STOPPED);
    std::filesystem::remove(late.installed());
    std::filesystem::create_directories(late.installed() / "in-use");
    // Removes the blocking folder during the third pause.
    late.on_pause = [&late] {
        if (late.pauses.size() == 3) std::filesystem::remove_all(late.installed());
    };
    ASSERT_TRUE(late.install(late.user_dir)) << display_of(late.install(late.user_dir));
    // The fourth attempt succeeds, so no further pause is taken.
    EXPECT_EQ(late.pauses.size(), 3u);
    EXPECT_EQ(read_file(late.installed()), NEW_BUILD);
}

// An identity already in the data folder is kept whatever it holds. A user's identity is copied
// only if it is one JSON value followed by nothing but white space.
TEST(ServiceInstall, WhichIdentityIsCopied) {
    struct Case {
        std::string name;
        std::optional<std::string> installed_before;  // the service's identity.json
        std::optional<std::string> source;            // the user's identity.json; none: no source folder
        std::optional<std::string> installed_after;
    };
    const std::vector<Case> cases = {
        {"kept", "{\"mine\": 1}", USER_IDENTITY.data(), "{\"mine\": 1}"},
        {"kept though not JSON", "broken", USER_IDENTITY.data(), "broken"},
        {"not JSON", std::nullopt, "{\"version\": 1", std::nullopt},
        {"something after the value", std::nullopt, "{} {}", std::nullopt},
        {"white space after the value", std::nullopt, "{\"a\": 1}\n \t\r\n", "{\"a\": 1}\n \t\r\n"},
        {"no source folder", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Machine m;
        if (c.installed_before) {
            // The earlier identity goes into a data folder made as an installation would make it.
            m.earlier_data_dir();
            write_file(m.data_dir() / "identity.json", *c.installed_before);
        }
        if (c.source) write_file(m.user_dir / "identity.json", *c.source);
        // The no-source case passes no folder at all.
        const auto source = c.source ? std::optional(m.user_dir) : std::nullopt;
        ASSERT_TRUE(m.install(source)) << c.name << ": " << display_of(m.install(source));
        const auto target = m.data_dir() / "identity.json";
        if (c.installed_after) {
            EXPECT_EQ(read_file(target), *c.installed_after) << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(target)) << c.name;
        }
    }

    // A folder in place of the user's identity is no file to copy.
    Machine m;
    // A folder in place of the user's identity lets the install succeed without copying anything.
    std::filesystem::remove(m.user_dir / "identity.json");
    std::filesystem::create_directories(m.user_dir / "identity.json");
    ASSERT_TRUE(m.install(m.user_dir));
    EXPECT_FALSE(std::filesystem::exists(m.data_dir() / "identity.json"));
}

TEST(ServiceInstall, MarkerIsWrittenOnce) {
    // An existing marker is kept as it was, not rewritten.
    Machine m;
    m.earlier_data_dir();
    write_file(m.data_dir() / "service.installed", "from the first installation");
    ASSERT_TRUE(m.install(m.user_dir));
    EXPECT_EQ(read_file(m.data_dir() / "service.installed"), "from the first installation");
}

TEST(ServiceInstall, StepFailures) {
    struct Case {
        Call call;
        bool installed_before;
        std::string text;  // empty: the installation still succeeds
    };
    // Each failing call gives its step's prefix followed by the winapi error's text. A failing
    // description is ignored and the service still ends up running.
    const std::vector<Case> cases = {
        {Call::OpenManager, false, "failed to open Windows Service Manager: IO error in winapi call"},
        {Call::Create, false, "failed to create Windows service: IO error in winapi call"},
        {Call::ChangeConfig, true, "failed to update service config: IO error in winapi call"},
        {Call::ControlStop, true, "failed to stop running Windows service: IO error in winapi call"},
        {Call::Start, false, "failed to start Windows service: IO error in winapi call"},
        {Call::SetDescription, false, ""},
    };
    for (const auto& c : cases) {
        Machine m;
        // A config change and a stop happen only for a service that was registered and running
        // before.
        if (c.installed_before) m.install_earlier(SERVICE_STATE_RUNNING);
        // fail makes that call fail with the code given.
        m.services.fail(c.call, WIN32_ERROR_ACCESS_DENIED);
        auto r = m.install(m.user_dir);
        if (c.text.empty()) {
            EXPECT_TRUE(r) << display_of(r);
            EXPECT_EQ(m.services.service(SERVICE_NAME)->state, SERVICE_STATE_RUNNING);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), PlatformError::io(c.text));
        }
        // Handles are closed on failure as well.
        EXPECT_EQ(m.services.open_handles(), 0u) << c.text;
    }

    // A state the manager should never report.
    Machine odd;
    FakeServiceControl::Service s;
    // A state outside the ones used above.
    s.state = 9;
    odd.services.set_service(SERVICE_NAME, s);
    auto r = odd.install(odd.user_dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PlatformError::io("failed to query service status: invalid service status value"));

    // A service that cannot be opened counts as not installed.
    Machine hidden;
    hidden.install_earlier(SERVICE_STATE_RUNNING);
    // Every Open fails although the service exists.
    hidden.services.fail(Call::Open, WIN32_ERROR_ACCESS_DENIED);
    auto manager = open_service_manager(hidden.services, SCM_ACCESS_CONNECT);
    ASSERT_TRUE(manager);
    // query_service_state gives 0, the same value it gives when no service exists.
    EXPECT_EQ(*query_service_state(*manager), 0u);
}

TEST(ServiceInstall, WithoutProgramData) {
    // Unset and empty ProgramData both stop the install before any service call.
    for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        Machine m;
        // Overrides the Machine's ProgramData for this iteration only.
        test::ScopedProgramDataFolder unset(value);
        auto r = m.install(m.user_dir);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), PlatformError::storage("ProgramData environment variable is unset"));
        // Compared as text as well.
        EXPECT_EQ(display(r.error()), display(PlatformError::storage("ProgramData environment variable is unset")));
        EXPECT_TRUE(m.services.calls().empty());
    }
}

TEST(ServiceInstall, NotElevatedRunsAnElevatedCopy) {
    struct Case {
        std::optional<std::string> source;
        Result<uint32_t, PlatformError> outcome;
        std::string parameters;
        std::optional<PlatformError> error;
    };
    // A source folder with a space, no source, an exit code of 3, and a cancelled launch.
    const std::vector<Case> cases = {
        {"C:\\Users\\A B\\AppData\\Roaming\\norva", uint32_t{0},
         "--install-service --source-data-dir \"C:\\Users\\A B\\AppData\\Roaming\\norva\"", std::nullopt},
        {std::nullopt, uint32_t{0}, "--install-service", std::nullopt},
        {"C:\\data", uint32_t{3}, "--install-service --source-data-dir C:\\data",
         PlatformError::io("elevated service installer exited with code 3")},
        {std::nullopt, Err{elevated_launch_error(1223, "The operation was canceled by the user.")},
         "--install-service", PlatformError::io("UAC elevation prompt was cancelled or denied")},
    };
    for (const auto& c : cases) {
        Machine m;
        // Makes may_install return false.
        m.elevated = false;
        m.relaunch_outcome = c.outcome;
        const auto source = c.source ? std::optional(std::filesystem::path(*c.source)) : std::nullopt;
        auto r = m.install(source);
        // Exactly one elevated run, whatever its outcome.
        ASSERT_EQ(m.relaunches.size(), 1u);
        // The arguments are joined as a Windows command line: a source folder with a space is
        // quoted, one without is not.
        EXPECT_EQ(join_windows_args(m.relaunches[0]), c.parameters);
        if (c.error) {
            ASSERT_FALSE(r) << c.parameters;
            EXPECT_EQ(r.error(), *c.error);
        } else {
            // A zero exit code counts as success.
            EXPECT_TRUE(r) << display_of(r);
        }
        // The copy does all the work.
        EXPECT_TRUE(m.services.calls().empty());
        EXPECT_FALSE(std::filesystem::exists(m.data_dir()));
    }
}

TEST(ServiceInstall, ElevatedLaunchErrors) {
    struct Case {
        uint32_t code;
        std::string text;
    };
    // Codes 5 and 1223 become the UAC message and drop the text given; any other code, 0 included,
    // gives the launch prefix followed by that text.
    const std::vector<Case> cases = {
        {5, "UAC elevation prompt was cancelled or denied"},
        {1223, "UAC elevation prompt was cancelled or denied"},
        {2, "failed to launch elevated service installer: The system cannot find the file specified. (0x80070002)"},
        {0, "failed to launch elevated service installer: The system cannot find the file specified. (0x80070002)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(elevated_launch_error(c.code, "The system cannot find the file specified. (0x80070002)"),
                  PlatformError::io(c.text))
            << c.code;
    }
}

TEST(ServiceInstall, ElevatedRunOfAMissingProgram) {
#ifdef _WIN32
    // On Windows the shell would show a dialog and wait for the user.
    GTEST_SKIP() << "the shell shows its own message box for a missing program and waits for the user";
#endif
    TempDir tmp;
    const std::vector<std::string> args{"--install-service"};
    // Elsewhere the run fails as an Io error with the launch prefix.
    auto r = run_elevated(tmp / "missing.exe", args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PlatformError::Kind::Io);
    EXPECT_TRUE(r.error().text().starts_with("failed to launch elevated service installer: ")) << r.error().text();
}

#ifdef _WIN32
// The system's service manager (Wine's here): the registration written and
// read back, then the service removed again.
TEST(ServiceInstall, RegistersWithTheSystemManager) {
    auto manager = open_service_manager(SCM_ACCESS_CONNECT | SCM_ACCESS_CREATE_SERVICE);
    // Uses the system's own service manager; skipped without the rights to create services.
    if (!manager) GTEST_SKIP() << "no rights to create services here";
    // A service that is already installed is left alone.
    if (open_service(*manager, SERVICE_ACCESS_QUERY_STATUS)) GTEST_SKIP() << "the service is installed already";
    // A missing service reads as state 0.
    EXPECT_EQ(*query_service_state(*manager), 0u);

    const std::filesystem::path exe = L"C:\\Program Files\\norva test\\norva.exe";
    // Registration of a path with a space in it.
    ASSERT_TRUE(create_or_update_service(*manager, exe));
    // Deletes the service when the test's scope ends, including after an assertion returns early.
    struct Removal {
        const ServiceHandle& manager;
        ~Removal() {
            // A new handle with DELETE access, closed after the delete.
            SC_HANDLE h = OpenServiceW(reinterpret_cast<SC_HANDLE>(manager.raw()), L"norva-service", DELETE);
            if (h) {
                DeleteService(h);
                CloseServiceHandle(h);
            }
        }
    } removal{*manager};

    // Read back as the system stored it.
    const auto read_config = [&] {
        SC_HANDLE h = OpenServiceW(reinterpret_cast<SC_HANDLE>(manager->raw()), L"norva-service", SERVICE_QUERY_CONFIG);
        EXPECT_NE(h, nullptr);
        DWORD needed = 0;
        // The first call, with no buffer, reports the size needed; the second fills a buffer of
        // that size.
        QueryServiceConfigW(h, nullptr, 0, &needed);
        std::vector<uint8_t> buf(needed);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
        EXPECT_TRUE(QueryServiceConfigW(h, config, needed, &needed));
        CloseServiceHandle(h);
        // The config's strings point into the buffer, so the buffer itself is returned and read
        // while it lives.
        return buf;
    };
    {
        auto buf = read_config();
        const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf.data());
        EXPECT_EQ(config->dwServiceType, 0x10u);
        EXPECT_EQ(config->dwStartType, 2u);
        EXPECT_EQ(config->dwErrorControl, 1u);
        // The space brings quotes around the path.
        EXPECT_EQ(std::wstring(config->lpBinaryPathName), L"\"C:\\Program Files\\norva test\\norva.exe\" --service");
        EXPECT_EQ(std::wstring(config->lpDisplayName), L"norva Remote Desktop Service");
    }
    // Created but not started.
    EXPECT_EQ(*query_service_state(*manager), SERVICE_STATE_STOPPED);

    // A second run rewrites the registration in place.
    ASSERT_TRUE(create_or_update_service(*manager, L"C:\\norva\\norva.exe"));
    auto buf = read_config();
    EXPECT_EQ(std::wstring(reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf.data())->lpBinaryPathName),
              L"C:\\norva\\norva.exe --service");
}
#endif

}  // namespace
}  // namespace norva
