#include <gtest/gtest.h>

#include <filesystem>

#include "platform/console_user.hpp"
#include "platform/file_sys.hpp"
#include "platform/temp_dir.hpp"
#include "support/scoped_env.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace norva::sys {
namespace {

using test::TempDir;

TEST(RenameNoReplace, MovesOnlyOntoAFreeName) {
    TempDir dir;
    test::write_file(dir / "from", "new");
    test::write_file(dir / "taken", "old");
    auto refused = rename_no_replace(dir / "from", dir / "taken");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoErrorKind::AlreadyExists);
    EXPECT_EQ(test::read_file(dir / "taken"), "old");
    EXPECT_EQ(test::read_file(dir / "from"), "new");

    ASSERT_TRUE(rename_no_replace(dir / "from", dir / "free"));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"free", "taken"}));
    EXPECT_EQ(test::read_file(dir / "free"), "new");
}

TEST(FileHandle, CreateNewNeverOpensWhatIsThere) {
    TempDir dir;
    test::write_file(dir / "file", "keep");
    EXPECT_EQ(FileHandle::create_new(dir / "file").error().kind, IoErrorKind::AlreadyExists);
    EXPECT_EQ(test::read_file(dir / "file"), "keep");
#ifndef _WIN32
    // Nor does it follow a link, dangling or not.
    std::filesystem::create_symlink(dir / "target", dir / "link");
    EXPECT_FALSE(FileHandle::create_new(dir / "link"));
    EXPECT_FALSE(std::filesystem::exists(dir / "target"));
#endif

    auto created = FileHandle::create_new(dir / "new");
    ASSERT_TRUE(created);
    const uint8_t bytes[] = {'a', 'b', 'c'};
    ASSERT_TRUE(created->write_all(bytes));
    ASSERT_TRUE(created->sync());
    ASSERT_TRUE(created->close_checked());
    EXPECT_EQ(test::read_file(dir / "new"), "abc");

    auto reader = FileHandle::open_read(dir / "new");
    ASSERT_TRUE(reader);
    uint8_t buf[8];
    EXPECT_EQ(*reader->read(buf), 3u);
    EXPECT_EQ(*reader->read(buf), 0u);
    ASSERT_TRUE(reader->rewind());
    EXPECT_EQ(*reader->read(buf), 3u);
}

// The user at the console runs a step exactly when taking their rights
// succeeds, also as a value moved on. The stand-in's console user is the
// owner of the pipe folder, while the console has a session.
TEST(ConsoleUser, IsFoundAndRunsStepsWithItsRights) {
#ifndef _WIN32
    TempDir pipes, console;
    test::ScopedEnv pipe_dir("NORVA_PIPE_DIR", pipes.path().string());
    test::ScopedEnv console_dir("NORVA_CONSOLE_DIR", console.path().string());
    test::write_file(console / "session", "none");
    EXPECT_FALSE(ConsoleUser::current());
    test::write_file(console / "session", "1");
    auto found = ConsoleUser::current();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id(), "uid:" + std::to_string(::geteuid()));
    EXPECT_FALSE(found->profile());
#else
    auto found = ConsoleUser::current();
    if (!found) {
        std::printf("[ NOTE ] no user at the console here\n");
        return;
    }
    EXPECT_FALSE(found->id().empty());
#endif
    const ConsoleUser user = std::move(*found);
    int runs = 0;
    auto r = user.run_as([&] { ++runs; });
    EXPECT_EQ(runs, r ? 1 : 0);
#ifndef _WIN32
    EXPECT_TRUE(r);
#else
    if (!r) std::printf("[ NOTE ] the console user's rights cannot be taken here: %s\n", r.error().message.c_str());
#endif
}

}  // namespace
}  // namespace norva::sys
