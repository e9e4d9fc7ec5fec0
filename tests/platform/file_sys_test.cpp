#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "platform/console_user.hpp"
#include "platform/file_sys.hpp"
#include "platform/temp_dir.hpp"
#include "support/scoped_env.hpp"
#include "support/under_wine.hpp"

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
    EXPECT_EQ(FileHandle::create_new_in(dir.path(), "file").error().kind, IoErrorKind::AlreadyExists);
    EXPECT_EQ(test::read_file(dir / "file"), "keep");
#ifndef _WIN32
    // Nor does it follow a link, dangling or not.
    std::filesystem::create_symlink(dir / "target", dir / "link");
    EXPECT_FALSE(FileHandle::create_new(dir / "link"));
    EXPECT_FALSE(FileHandle::create_new_in(dir.path(), "link"));
    EXPECT_FALSE(std::filesystem::exists(dir / "target"));
#endif
    // Only a plain name, in the folder itself.
    std::filesystem::create_directory(dir / "sub");
    for (const char* name : {"../x", "..", ""}) {
        auto refused = FileHandle::create_new_in(dir / "sub", name);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidInput) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));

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

// What a made file's deleter does, after each of the things its folder's
// owner can do to the file meanwhile.
TEST(FileDeleter, DeletesOnlyTheFileItMade) {
    TempDir dir;
    const uint8_t bytes[] = {'a', 'b', 'c'};
    auto make = [&](const char* name) {
        auto made = FileHandle::create_new_in(dir.path(), name);
        EXPECT_TRUE(made) << name;
        if (made) {
            EXPECT_TRUE(made->file.write_all(bytes));
        }
        return made;
    };

    // Left alone: deleted, whether still open or not.
    for (bool close_first : {true, false}) {
        auto made = make("a.part");
        ASSERT_TRUE(made);
        if (close_first) {
            ASSERT_TRUE(made->file.close_checked());
        }
        EXPECT_TRUE(made->deleter.remove());
        made->file.close();
        EXPECT_FALSE(made->deleter.armed());
        EXPECT_TRUE(dir.entries().empty()) << close_first;
    }

    // Moved by name while the deleter is held (as into its final place), then
    // released: kept.
    {
        auto made = make("b.part");
        ASSERT_TRUE(made);
        made->file.close();
        ASSERT_TRUE(rename_no_replace(dir / "b.part", dir / "b.txt"));
        made->deleter.release();
        EXPECT_TRUE(made->deleter.remove());
        EXPECT_EQ(test::read_file(dir / "b.txt"), "abc");
    }

    // Moved away and another file put under its name: that file stays. The
    // moved file goes where the deleter holds the file itself (Windows); the
    // folder's descriptor no longer reaches it elsewhere.
    {
        auto made = make("c.part");
        ASSERT_TRUE(made);
        made->file.close();
        ASSERT_TRUE(rename_no_replace(dir / "c.part", dir / "c.moved"));
        test::write_file(dir / "c.part", "someone else's");
        auto removed = made->deleter.remove();
        EXPECT_EQ(test::read_file(dir / "c.part"), "someone else's");
#ifdef _WIN32
        EXPECT_TRUE(removed);
        if (test::under_wine()) {
            // Wine leaves a file that was moved after it was opened.
            std::printf("[ NOTE ] Wine does not delete a moved file through its handle\n");
        } else {
            EXPECT_FALSE(std::filesystem::exists(dir / "c.moved"));
        }
#else
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().kind, IoErrorKind::NotFound);
        EXPECT_TRUE(std::filesystem::exists(dir / "c.moved"));
#endif
    }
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
