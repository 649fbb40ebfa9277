// The reading tools under a folder that another program keeps swapping for a link to a folder
// outside the workspace: whatever a call answers, it never shows what lies outside.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tool_fixture.hpp"
#include "tools/fs/info.hpp"
#include "tools/fs/list.hpp"
#include "tools/fs/read.hpp"
#include "tools/search/search_content.hpp"
#include "tools/search/search_files.hpp"

namespace quorvel::tools::fs {
namespace {

namespace stdfs = std::filesystem;

void write(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

/// Exchanges `d` with a link `l` to the outside folder, over and over, for a bounded number of
/// rounds or until stopped: half the time `d` is the link.
class SwapLoop {
 public:
  SwapLoop(const stdfs::path& root) {
    thread_ = std::thread([this, d = root / "d", l = root / "l"] {
      for (int round = 0; round < 2'000'000 && !stop_.load(std::memory_order_relaxed); ++round) {
        ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE);
      }
    });
  }
  ~SwapLoop() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SwappedFolder : public testing_support::FsToolTest {
 protected:
  SwappedFolder() {
    // Nobody approves a look outside: only a call that was fooled could show it.
    context = test::make_tool_context(PermissionProfile::Developer, {dir.path()},
                                      std::make_shared<test::RecordingApprover>(ApprovalOutcome::Rejected));
    write(dir / "d/s.txt", "inside\n");
    write(dir / "d/x/in.txt", "inside\n");
    write(outside / "s.txt", "OUTSIDE\nOUTSIDE\nOUTSIDE\n");
    write(outside / "x/out-only.txt", "OUTSIDE\n");
    stdfs::create_symlink(outside.path(), dir / "l");
  }

  testing_support::TempDir outside;
};

TEST_F(SwappedFolder, NoReadingToolEverShowsTheOutsideFolder) {
  struct Call {
    const char* name;
    ToolHandler handler;
    json arguments;
  };
  const Call calls[] = {
      {"fs_read", &fs_read_call, {{"path", "d/s.txt"}}},
      {"fs_list", &fs_list_call, {{"path", "d/x"}}},
      {"fs_list root", &fs_list_call, {{"path", "."}, {"depth", 3}}},
      {"fs_info", &fs_info_call, {{"path", "d/s.txt"}}},
      {"search_files", &search::search_files_call, {{"pattern", "**/*.txt"}}},
      {"search_content", &search::search_content_call, {{"pattern", "OUTSIDE|inside"}}},
  };
  const SwapLoop loop(dir.path());
  for (const Call& call : calls) {
    for (int i = 0; i < 50; ++i) {
      const auto result = this->call(call.handler, call.arguments);
      const std::string shown = text(result) + (result && result->structured ? result->structured->dump() : "");
      ASSERT_EQ(shown.find("OUTSIDE"), std::string::npos) << call.name << ": " << shown;
      ASSERT_EQ(shown.find("out-only"), std::string::npos) << call.name << ": " << shown;
      ASSERT_EQ(shown.find("3 lines"), std::string::npos) << call.name << ": " << shown;
      ASSERT_EQ(shown.find("\"size_bytes\":24"), std::string::npos) << call.name << ": " << shown;
    }
  }
}

}  // namespace
}  // namespace quorvel::tools::fs
