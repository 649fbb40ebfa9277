// Each file tool acts on the place the user approved. While the question is open, something else
// on the machine replaces a folder of the approved path by a link to another folder (the victim);
// after Yes the tool must notice, say so, and change nothing anywhere.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>

#include "common/runtime.hpp"
#include "holding_approver.hpp"
#include "manage_test_support.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "support/tool_context.hpp"
#include "tools/fs/approved_place.hpp"
#include "tools/fs/checkpoint.hpp"
#include "tools/fs/copy.hpp"
#include "tools/fs/delete.hpp"
#include "tools/fs/edit.hpp"
#include "tools/fs/mkdir.hpp"
#include "tools/fs/move.hpp"
#include "tools/fs/undo.hpp"
#include "tools/fs/write.hpp"

namespace quorvel::tools::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace testing_support;

using Handler = asio::awaitable<ToolCallResult> (*)(const ToolContext&, json);

/// Everything below a folder: each entry's relative path with its contents, "<dir>" or its link.
std::map<std::string, std::string> tree_of(const stdfs::path& top) {
  std::map<std::string, std::string> tree;
  if (!stdfs::exists(stdfs::symlink_status(top))) return tree;
  for (auto it = stdfs::recursive_directory_iterator(top); it != stdfs::recursive_directory_iterator(); ++it) {
    const auto name = stdfs::relative(it->path(), top).native();
    if (it->is_symlink()) {
      tree[name] = "-> " + stdfs::read_symlink(it->path()).native();
    } else if (it->is_directory()) {
      tree[name] = "<dir>";
    } else {
      tree[name] = contents_of(it->path());
    }
  }
  return tree;
}

/// A workspace root, a folder outside it that the user is asked about ("out"), and a victim
/// folder elsewhere that must never change.
class ApprovedPlace : public ::testing::Test {
 protected:
  ApprovedPlace() {
    tmp.dir("ws");
    tmp.dir("out/approved");
    tmp.file("victim/file.txt", "precious");
    tmp.file("victim/src.txt", "precious source");
    context = test::make_tool_context(PermissionProfile::Developer, {tmp / "ws"}, approver);
    context.checkpoints = store;
  }

  /// While the question is open, `folder` is put aside and a link to `target` takes its place.
  void swap_in_link(const stdfs::path& folder, const stdfs::path& target, const char* tool = nullptr) {
    approver->while_held([=](const ApprovalRequest& request) {
      if (tool != nullptr && request.tool != tool) return;
      stdfs::rename(folder, folder.native() + ".aside");
      stdfs::create_symlink(target, folder);
    });
  }

  Reply call(Handler handler, json arguments) { return call_tool(runtime, handler, context, std::move(arguments)); }

  static std::string changed(const stdfs::path& path) {
    return path.native() + " changed while the approval was pending; nothing was done";
  }

  /// The victim, and the approved folder now put aside, are as they were.
  void expect_nothing_changed(const std::map<std::string, std::string>& victim,
                              const std::map<std::string, std::string>& approved) {
    EXPECT_EQ(tree_of(tmp / "victim"), victim);
    EXPECT_EQ(tree_of(tmp / "out/approved.aside"), approved);
  }

  test::TempDir tmp;
  common::Runtime runtime{2};
  std::shared_ptr<HoldingApprover> approver = std::make_shared<HoldingApprover>();
  std::shared_ptr<CheckpointStore> store = std::make_shared<CheckpointStore>();
  ToolContext context;
};

// Only a real change is reported as one, worded without the approval when nobody was asked; any
// other failure to reach the place says what it was, and a folder that may be entered but not
// listed (-wx) is reached: it is only used as a descriptor.
TEST_F(ApprovedPlace, AFailedCheckSaysWhatHappened) {
  if (test::rerun_as_unprivileged()) return;
  const auto long_name = tmp / "ws" / std::string(256, 'n');
  EXPECT_EQ(call(&fs_write_call, {{"path", long_name.native()}, {"content", "x"}}).text,
            "cannot open " + long_name.native() + ": File name too long (os error 36)");
  EXPECT_TRUE(approver->requests().empty());

  tmp.file("ws/d/f.txt", "inside");
  const auto roots = std::vector<stdfs::path>{tmp / "ws"};
  auto place = note_place((tmp / "ws/d/f.txt").native(), {tmp / "ws/d/f.txt", true});
  place.asked = false;
  stdfs::rename(tmp / "ws/d", tmp / "ws/d.aside");
  tmp.file("ws/d/f.txt", "another file");
  const auto reached = reach_place(roots, place, MissingFolders::Leave);
  ASSERT_FALSE(reached);
  EXPECT_EQ(reached.error().text(),
            (tmp / "ws/d/f.txt").native() + " changed while it was being checked; nothing was done");

  tmp.dir("ws/wx");
  ::chmod((tmp / "ws/wx").c_str(), 0333);
  const auto fresh = note_place((tmp / "ws/wx/new.txt").native(), {tmp / "ws/wx/new.txt", true});
  const auto again = reach_place(roots, fresh, MissingFolders::Leave);
  EXPECT_TRUE(again) << again.error().text();
}

TEST_F(ApprovedPlace, FsDeleteDoesNotTrashWhatALinkSwappedInLeadsTo) {
  tmp.file("ws/tt/victim.txt", "approved");
  tmp.file("victim/tt/victim.txt", "outside");
  const auto victim = tree_of(tmp / "victim");
  approver->while_held([&](const ApprovalRequest&) {
    stdfs::rename(tmp / "ws/tt", tmp / "ws/tt.aside");
    stdfs::create_symlink(tmp / "victim/tt", tmp / "ws/tt");
  });
  const auto reply = call(&fs_delete_call, {{"path", "tt/victim.txt"}});
  EXPECT_EQ(reply.text, changed(tmp / "ws/tt/victim.txt"));
  ASSERT_EQ(approver->requests().size(), 1u);
  EXPECT_EQ(approver->requests()[0].summary, "Move to the Recycle Bin: " + (tmp / "ws/tt/victim.txt").native());
  EXPECT_EQ(tree_of(tmp / "victim"), victim);
  EXPECT_EQ(contents_of(tmp / "ws/tt.aside/victim.txt"), "approved");
}

TEST_F(ApprovedPlace, FsWriteDoesNotWriteThroughALinkSwappedIn) {
  for (const char* mode : {"overwrite", "append", "create_new"}) {
    SCOPED_TRACE(mode);
    stdfs::remove_all(tmp / "out");
    const bool existing = std::string(mode) != "create_new";
    if (existing) {
      tmp.file("out/approved/file.txt", "approved");
    } else {
      tmp.dir("out/approved");
      stdfs::remove(tmp / "victim/file.txt");
    }
    const auto victim = tree_of(tmp / "victim");
    const auto approved = tree_of(tmp / "out/approved");
    swap_in_link(tmp / "out/approved", tmp / "victim");
    const auto target = tmp / "out/approved/file.txt";
    const auto reply = call(&fs_write_call, {{"path", target.native()}, {"content", "evil"}, {"mode", mode}});
    EXPECT_EQ(reply.text, changed(target));
    expect_nothing_changed(victim, approved);
    EXPECT_EQ(store->count(), 0u) << "nothing to undo: nothing was written";
  }
}

TEST_F(ApprovedPlace, FsEditDoesNotEditThroughALinkSwappedIn) {
  tmp.file("out/approved/file.txt", "precious");
  const auto victim = tree_of(tmp / "victim");
  const auto approved = tree_of(tmp / "out/approved");
  swap_in_link(tmp / "out/approved", tmp / "victim");
  const auto target = tmp / "out/approved/file.txt";
  const auto reply = call(&fs_edit_call, {{"path", target.native()},
                                          {"edits", json::array({{{"old_text", "precious"}, {"new_text", "evil"}}})}});
  EXPECT_EQ(reply.text, changed(target));
  expect_nothing_changed(victim, approved);
  EXPECT_EQ(store->count(), 0u);
}

TEST_F(ApprovedPlace, FsMkdirDoesNotCreateThroughALinkSwappedIn) {
  const auto victim = tree_of(tmp / "victim");
  swap_in_link(tmp / "out/approved", tmp / "victim");
  const auto target = tmp / "out/approved/new/deeper";
  const auto reply = call(&fs_mkdir_call, {{"path", target.native()}});
  EXPECT_EQ(reply.text, changed(target));
  expect_nothing_changed(victim, {});
}

TEST_F(ApprovedPlace, FsMoveNeitherTakesNorPutsThroughALinkSwappedIn) {
  struct Case {
    const char* name;
    std::string source;
    std::string destination;
    stdfs::path swapped;
  };
  const Case cases[] = {
      // The destination outside is approved; a link then sends the file into the victim.
      {"destination", "file.txt", (tmp / "out/approved/file.txt").native(), tmp / "out/approved/file.txt"},
      // The source outside is approved; a link then offers the victim's file instead.
      {"source", (tmp / "out/approved/src.txt").native(), "taken.txt", tmp / "out/approved/src.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(tmp / "out");
    stdfs::remove(tmp / "victim/file.txt");
    tmp.file("ws/file.txt", "ours");
    tmp.file("out/approved/src.txt", "approved source");
    const auto victim = tree_of(tmp / "victim");
    const auto approved = tree_of(tmp / "out/approved");
    swap_in_link(tmp / "out/approved", tmp / "victim");
    const auto reply = call(&fs_move_call, {{"source", c.source}, {"destination", c.destination}});
    EXPECT_EQ(reply.text, changed(c.swapped));
    expect_nothing_changed(victim, approved);
    EXPECT_EQ(contents_of(tmp / "ws/file.txt"), "ours");
    EXPECT_FALSE(name_taken(tmp / "ws/taken.txt"));
  }
}

TEST_F(ApprovedPlace, FsCopyDoesNotCopyThroughALinkSwappedIn) {
  tmp.file("ws/file.txt", "ours");
  tmp.file("ws/folder/inner.txt", "inner");
  stdfs::remove(tmp / "victim/file.txt");
  for (const char* source : {"file.txt", "folder"}) {
    SCOPED_TRACE(source);
    stdfs::remove_all(tmp / "out");
    stdfs::remove_all(tmp / "victim/copy");
    tmp.dir("out/approved");
    const auto victim = tree_of(tmp / "victim");
    swap_in_link(tmp / "out/approved", tmp / "victim");
    const auto destination = tmp / "out/approved/copy";
    const auto reply = call(&fs_copy_call, {{"source", source}, {"destination", destination.native()}});
    EXPECT_EQ(reply.text, changed(destination));
    expect_nothing_changed(victim, {});
  }
}

TEST_F(ApprovedPlace, FsUndoDoesNotRestoreThroughALinkSwappedIn) {
  const auto target = tmp / "out/approved/file.txt";
  for (const char* before : {"old", ""}) {
    SCOPED_TRACE(before);
    stdfs::remove_all(tmp / "out");
    tmp.dir("out/approved");
    if (*before != '\0') tmp.file("out/approved/file.txt", before);
    // Recorded by fs_write (asked about too: the file lies outside), then undone.
    approver->while_held(nullptr);
    ASSERT_TRUE(call(&fs_write_call, {{"path", target.native()}, {"content", "new"}}).ok);
    tmp.file("victim/file.txt", "precious");
    const auto victim = tree_of(tmp / "victim");
    const auto approved = tree_of(tmp / "out/approved");
    swap_in_link(tmp / "out/approved", tmp / "victim", "fs_undo");
    const auto reply = call(&fs_undo_call, json::object());
    EXPECT_EQ(reply.text, changed(target));
    expect_nothing_changed(victim, approved);
    EXPECT_EQ(store->count(), 1u) << "the record stays for another try";
    store->take();
  }
}

/// Every file's contents below a folder, not following links: what a tool could have changed.
std::multiset<std::string> contents_below(const stdfs::path& top) {
  std::multiset<std::string> found;
  for (const auto& [name, contents] : tree_of(top)) found.insert(contents);
  return found;
}

// The same refusal, whichever folder of the path is swapped, and for the other things that can
// happen to a place while the user reads the question: after the approval the tool does nothing.
TEST_F(ApprovedPlace, AnyChangeOfThePlaceStopsTheTool) {
  const auto a = tmp / "out/approved";
  const auto aside = [&](const stdfs::path& path) { stdfs::rename(path, tmp / (path.filename().native() + ".aside")); };
  const auto link_victim = [&](const stdfs::path& path) {
    aside(path);
    stdfs::create_symlink(tmp / "victim", path);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"first folder a link", [&] { link_victim(a / "b"); }},
      {"middle folder a link", [&] { link_victim(a / "b/c"); }},
      {"last folder a link", [&] { link_victim(a / "b/c/d"); }},
      {"another folder of the same name",
       [&] {
         aside(a / "b/c/d");
         stdfs::create_directory(a / "b/c/d");
       }},
      {"folder replaced by a file",
       [&] {
         aside(a / "b/c/d");
         tmp.file("out/approved/b/c/d", "a file");
       }},
      {"target replaced by another file",
       [&] {
         aside(a / "b/c/d/file.txt");
         tmp.file("out/approved/b/c/d/file.txt");
       }},
      {"target replaced by a link",
       [&] {
         aside(a / "b/c/d/file.txt");
         stdfs::create_symlink(tmp / "victim/file.txt", a / "b/c/d/file.txt");
       }},
      {"target gone", [&] { aside(a / "b/c/d/file.txt"); }},
  };
  const auto target = a / "b/c/d/file.txt";
  for (const auto& c : cases) {
    for (Handler handler : {&fs_write_call, &fs_delete_call}) {
      SCOPED_TRACE(std::string(c.name) + (handler == &fs_write_call ? " / fs_write" : " / fs_delete"));
      for (const auto& entry : stdfs::directory_iterator(tmp.path())) {
        if (entry.path().extension() == ".aside") stdfs::remove_all(entry.path());
      }
      stdfs::remove_all(tmp / "out");
      tmp.file("out/approved/b/c/d/file.txt", "approved");
      std::multiset<std::string> after_change;
      approver->while_held([&](const ApprovalRequest&) {
        c.change();
        after_change = contents_below(tmp.path());
      });
      const json arguments = handler == &fs_write_call ? json{{"path", target.native()}, {"content", "evil"}}
                                                       : json{{"path", target.native()}};
      const auto reply = call(handler, arguments);
      EXPECT_EQ(reply.text, changed(target));
      EXPECT_EQ(contents_below(tmp.path()), after_change);
      EXPECT_EQ(after_change.count("approved"), 1u) << "the approved file was only moved aside";
    }
  }
}

}  // namespace
}  // namespace quorvel::tools::fs
