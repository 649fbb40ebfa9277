#include "platform/trash.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <linux/magic.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/no_follow.hpp"
#include "support/isolated_child.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

fs::path child_home() { return std::getenv(test::kChildHomeVariable); }

// The home Trash serves items on the home file system: the item is renamed into Trash/files and
// a .trashinfo beside it in Trash/info names where it came from.
TEST(Trash, MovesAFileAndAWholeFolderIntoTheHomeTrash) {
  if (!test::in_isolated_child()) {
    test::TempDir scratch;
    const auto home = scratch / "home";
    const auto run = test::run_current_test_in_child(home);
    ASSERT_TRUE(run.passed()) << run.output;

    const auto trash = home / ".local/share/Trash";
    EXPECT_FALSE(fs::exists(home / "work/note.txt"));
    EXPECT_FALSE(fs::exists(home / "work/folder"));
    EXPECT_EQ(read_all(trash / "files/note.txt"), "remember me");
    EXPECT_EQ(read_all(trash / "files/folder/sub/deep.txt"), "deep");
    for (const auto& [name, origin] :
         {std::pair{"note.txt", home / "work/note.txt"}, std::pair{"folder", home / "work/folder"}}) {
      const std::string info = read_all(trash / "info" / (std::string(name) + ".trashinfo"));
      EXPECT_NE(info.find("[Trash Info]\nPath=" + origin.native() + "\n"), std::string::npos) << info;
      EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;
    }
    return;
  }
  const auto work = child_home() / "work";
  write(work / "note.txt", "remember me");
  write(work / "folder/sub/deep.txt", "deep");
  auto moved = move_to_trash(work / "note.txt");
  EXPECT_TRUE(moved.has_value()) << moved.error();
  moved = move_to_trash(work / "folder");
  EXPECT_TRUE(moved.has_value()) << moved.error();

  const auto missing = move_to_trash(work / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

// An item that no Trash can take is refused and stays; nothing falls back to deleting it.
TEST(Trash, RefusesASystemInternalMountAndKeepsTheItem) {
  if (!test::in_isolated_child()) {
    test::TempDir scratch;
    struct statfs shm {};
    struct stat shm_stat {
    }, scratch_stat{};
    if (::statfs("/dev/shm", &shm) != 0 || shm.f_type != TMPFS_MAGIC || ::access("/dev/shm", W_OK) != 0 ||
        ::stat("/dev/shm", &shm_stat) != 0 || ::stat(scratch.path().c_str(), &scratch_stat) != 0 ||
        shm_stat.st_dev == scratch_stat.st_dev) {
      GTEST_SKIP() << "needs a writable tmpfs at /dev/shm on another file system than the test's HOME";
    }
    const fs::path item = fs::path("/dev/shm") / ("quorvel-trash-" + std::to_string(::getpid()));
    write(item, "stays");
    ::setenv("QUORVEL_TEST_TRASH_ITEM", item.c_str(), 1);
    const auto run = test::run_current_test_in_child(scratch / "home");
    ::unsetenv("QUORVEL_TEST_TRASH_ITEM");
    const std::string left = read_all(item);
    fs::remove(item);
    ASSERT_TRUE(run.passed()) << run.output;
    EXPECT_EQ(left, "stays");
    return;
  }
  const fs::path item = std::getenv("QUORVEL_TEST_TRASH_ITEM");
  const auto moved = move_to_trash(item);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), "Trashing on system internal mounts is not supported");
  EXPECT_TRUE(fs::exists(item));
}

// The home Trash written through an open folder must read exactly like GIO's own: the same names
// (a taken name numbered as GIO numbers it), the same record. GIO trashes one pair of items, our
// code the other, and the Trash is compared entry by entry.
TEST(Trash, ThroughAnOpenFolderWritesWhatGioWrites) {
  if (!test::in_isolated_child()) {
    test::TempDir scratch;
    const auto home = scratch / "home";
    const auto run = test::run_current_test_in_child(home);
    ASSERT_TRUE(run.passed()) << run.output;

    const auto trash = home / ".local/share/Trash";
    const auto record = [&](const std::string& name) {
      std::string text = read_all(trash / "info" / (name + ".trashinfo"));
      // The deletion time is the moment of each call: only its form is compared.
      const auto at = text.find("DeletionDate=");
      return at == std::string::npos ? text : text.substr(0, at) + "DeletionDate=" + std::to_string(text.size() - at);
    };
    struct Pair {
      const char* gio;  // an entry GIO wrote, and the origin its record names
      const char* gio_origin;
      const char* ours;
      const char* our_origin;
    };
    for (const Pair& pair : {Pair{"a b.txt", "a%20b.txt", "c d.txt", "c%20d.txt"},
                             Pair{"a b.2.txt", "a%20b.txt", "c d.2.txt", "c%20d.txt"}, Pair{"x", "x", "y", "y"},
                             Pair{"x.2", "x", "y.2", "y"}}) {
      SCOPED_TRACE(pair.ours);
      std::string expected = record(pair.gio);
      const std::string from = "/work/" + std::string(pair.gio_origin) + "\n";
      const auto at = expected.find(from);
      ASSERT_NE(at, std::string::npos) << expected;
      expected.replace(at, from.size(), "/work/" + std::string(pair.our_origin) + "\n");
      EXPECT_EQ(record(pair.ours), expected);
      EXPECT_TRUE(fs::exists(trash / "files" / pair.ours));
    }
    EXPECT_EQ(read_all(trash / "files/c d.txt"), "first");
    EXPECT_EQ(read_all(trash / "files/c d.2.txt"), "second");
    // A name taken in files/ without a record is not replaced: the item takes the next name.
    EXPECT_EQ(read_all(trash / "files/z.txt"), "left over");
    EXPECT_EQ(read_all(trash / "files/z.2.txt"), "z");
    EXPECT_FALSE(fs::exists(trash / "info/z.txt.trashinfo"));
    EXPECT_TRUE(fs::exists(trash / "info/z.2.txt.trashinfo"));
    return;
  }
  const auto work = child_home() / "work";
  const auto ours = [&](const std::string& name) {
    auto folder = open_folder_no_follow(work);
    ASSERT_TRUE(folder.has_value());
    auto moved = move_to_trash_at(folder->get(), name, work / name);
    EXPECT_TRUE(moved.has_value()) << moved.error();
  };
  for (const char* content : {"first", "second"}) {
    write(work / "a b.txt", content);
    ASSERT_TRUE(move_to_trash(work / "a b.txt").has_value());
    write(work / "x", content);
    ASSERT_TRUE(move_to_trash(work / "x").has_value());
    write(work / "c d.txt", content);
    ours("c d.txt");
    write(work / "y", content);
    ours("y");
  }
  write(child_home() / ".local/share/Trash/files/z.txt", "left over");
  write(work / "z.txt", "z");
  ours("z.txt");
}

}  // namespace
}  // namespace quorvel::platform

namespace quorvel::platform {
namespace {

// A link to elsewhere at ~/.local (dotfile managers make one) leaves the home Trash usable: the
// data folder is the user's own, resolved once.
TEST(Trash, TheHomeTrashThroughALinkedDataFolder) {
  if (!test::in_isolated_child()) {
    test::TempDir scratch;
    const auto run = test::run_current_test_in_child(scratch / "home");
    ASSERT_TRUE(run.passed()) << run.output;
    EXPECT_EQ(read_all(scratch / "home/dotfiles/local/share/Trash/files/note.txt"), "remember me");
    return;
  }
  const auto home = child_home();
  fs::create_directories(home / "dotfiles");
  if (fs::exists(home / ".local")) fs::rename(home / ".local", home / "dotfiles/local");
  fs::create_directories(home / "dotfiles/local");
  fs::create_symlink(home / "dotfiles/local", home / ".local");
  write(home / "work/note.txt", "remember me");
  const OwnedFd work(::open((home / "work").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const auto moved = move_to_trash_at(work.get(), "note.txt", home / "work/note.txt");
  EXPECT_TRUE(moved.has_value()) << moved.error();
}

// Another volume's Trash lies at its top, as the freedesktop layout says: .Trash/$uid in a sticky
// .Trash that is no link, else .Trash-$uid; the record names the item below the top. The item is
// the one in the open folder, whatever its path names by now. Volumes are ramfs mounts in a mount
// namespace of the child's own.
TEST(Trash, AnotherVolumeGetsItsOwnTrashThroughTheOpenFolder) {
  if (!test::in_isolated_child()) {
    test::TempDir scratch;
    const auto run = test::run_current_test_in_child(scratch / "home");
    if (run.output.find("cannot mount") != std::string::npos) GTEST_SKIP() << "needs to mount ramfs in a namespace";
    ASSERT_TRUE(run.passed()) << run.output;
    return;
  }
  const auto home = child_home();
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    FAIL() << "cannot mount: " << std::strerror(errno);
  }
  const std::string uid = std::to_string(::geteuid());
  struct Volume {
    const char* name;
    const char* prepare;  // "", "sticky" (.Trash 1777) or "link" (.Trash a link to a sticky folder)
    std::string trash;
  };
  const Volume volumes[] = {
      {"plain", "", ".Trash-" + uid}, {"shared", "sticky", ".Trash/" + uid}, {"linked", "link", ".Trash-" + uid}};
  for (const Volume& volume : volumes) {
    SCOPED_TRACE(volume.name);
    const fs::path top = home / volume.name;
    fs::create_directories(top);
    if (::mount("quorvel-test", top.c_str(), "ramfs", 0, "mode=0755") != 0) {
      FAIL() << "cannot mount: " << std::strerror(errno);
    }
    if (std::string_view(volume.prepare) == "sticky") {
      fs::create_directory(top / ".Trash");
      ::chmod((top / ".Trash").c_str(), 01777);
    } else if (std::string_view(volume.prepare) == "link") {
      fs::create_directory(top / "elsewhere");
      ::chmod((top / "elsewhere").c_str(), 01777);
      fs::create_symlink("elsewhere", top / ".Trash");
    }
    write(top / "real/a b.txt", "judged");
    write(top / "decoy/a b.txt", "not judged");
    const OwnedFd real(::open((top / "real").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // The folder is swapped for a link to another one after it was opened.
    fs::rename(top / "real", top / "real.aside");
    fs::create_symlink("decoy", top / "real");
    const auto moved = move_to_trash_at(real.get(), "a b.txt", top / "real/a b.txt");
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_FALSE(fs::exists(top / "real.aside/a b.txt"));
    EXPECT_EQ(read_all(top / "decoy/a b.txt"), "not judged");
    EXPECT_EQ(read_all(top / volume.trash / "files/a b.txt"), "judged");
    EXPECT_TRUE(
        read_all(top / volume.trash / "info/a b.txt.trashinfo").starts_with("[Trash Info]\nPath=real/a%20b.txt\n"));
    EXPECT_FALSE(fs::exists(top / "elsewhere" / uid));
  }
}

// Without RENAME_NOREPLACE the name in the Trash is claimed before the rename: an item already
// there stays, and so does the one that was to move.
TEST(Trash, TheMoveWithoutNoReplaceNeverReplacesAnItem) {
  test::TempDir tmp;
  write(tmp / "from/a", "moving");
  write(tmp / "from/d/x", "folder");
  write(tmp / "to/a", "already there");
  fs::create_directories(tmp / "to/d/kept");
  const OwnedFd from(::open((tmp / "from").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const OwnedFd to(::open((tmp / "to").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(detail::rename_claiming(from.get(), "a", to.get(), "a"), EEXIST);
  EXPECT_EQ(detail::rename_claiming(from.get(), "d", to.get(), "d"), EEXIST);
  EXPECT_EQ(read_all(tmp / "to/a"), "already there");
  EXPECT_EQ(read_all(tmp / "from/a"), "moving");
  EXPECT_TRUE(fs::exists(tmp / "to/d/kept"));
  EXPECT_EQ(detail::rename_claiming(from.get(), "a", to.get(), "b"), 0);
  EXPECT_EQ(detail::rename_claiming(from.get(), "d", to.get(), "e"), 0);
  EXPECT_EQ(read_all(tmp / "to/b"), "moving");
  EXPECT_EQ(read_all(tmp / "to/e/x"), "folder");
}

}  // namespace
}  // namespace quorvel::platform
