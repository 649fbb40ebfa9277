/*
 * Tests the open_path tool, which hands a file, folder or web address to a default program once
 * the permission profile and, where needed, the user allow it. The two classifiers, open_path_risk
 * and content_type_risk, are checked on tables. The other tests go through `call` with a recording
 * or holding approver. They compare its request count before and after each call to tell whether a
 * question was asked, and with what summary and risk. Answers of No keep those tests from opening
 * anything; the last test does open things, in a child process whose XDG folders name a fake
 * handler that records its arguments.
 */
#include "tools/system/open_path.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "common/runtime.hpp"
#include "support/child_process.hpp"
#include "support/isolated_child.hpp"
#include "support/recording_approver.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"
#include "tools/fs/holding_approver.hpp"

namespace quorvel::tools::system {
namespace {

// Each call builds its own runtime and blocks until the tool's asynchronous call finishes, so a
// test row sees the final result before the next row begins.
ToolCallResult call(const ToolContext& ctx, json arguments) {
  common::Runtime runtime(1);
  return runtime.block_on(open_path_call(ctx, std::move(arguments)));
}

TEST(OpenPath, RiskByNameAndMode) {
  struct Row {
    const char* name;
    bool executable_file;
    Risk risk;
  };
  // Only the last extension counts and ASCII case is ignored: archive.tar.gz is Write while
  // report.html.sh and setup.EXE are High. A name that is nothing but .sh has no extension and
  // stays Write, folder.exe is High by its name alone, and the execute flag makes even notes.txt
  // High.
  const Row rows[] = {
      {"setup.EXE", false, Risk::High},         {"script.Js", false, Risk::High},
      {"app.desktop", false, Risk::High},       {"install.sh", false, Risk::High},
      {"Tool.AppImage", false, Risk::High},     {"pkg.flatpakref", false, Risk::High},
      {"folder.exe", false, Risk::High},        {"notes.txt", false, Risk::Write},
      {"Makefile", false, Risk::Write},         {".sh", false, Risk::Write},
      {"archive.tar.gz", false, Risk::Write},   {"report.html.sh", false, Risk::High},
      {"noextension", true, Risk::High},        {"notes.txt", true, Risk::High},
      {"shell.SH\xc3\xa9", false, Risk::Write},  // only ASCII letters are lowered
      {"app.flatpak", false, Risk::High},       {"repo.Flatpakrepo", false, Risk::High},
      {"old.kdelnk", false, Risk::High},        {"gui.pyw", false, Risk::High},
      {"bundle.pyz", false, Risk::High},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Joining under /w gives the function a full path whose last component is the name under test.
    EXPECT_EQ(open_path_risk(std::filesystem::path("/w") / row.name, row.executable_file), row.risk);
  }
}

TEST(OpenPath, RiskByContentType) {
  struct Row {
    const char* type;
    Risk risk;
  };
  // Document, image, folder and empty-file types are Write; executables, scripts, installers and
  // packages are High, and so are the catch-all binary type and an empty string, so a type the
  // lookup cannot name is treated like one that runs.
  const Row rows[] = {
      {"text/plain", Risk::Write},
      {"text/html", Risk::Write},
      {"application/pdf", Risk::Write},
      {"image/png", Risk::Write},
      {"inode/directory", Risk::Write},
      {"application/x-zerosize", Risk::Write},
      {"application/x-executable", Risk::High},
      {"application/x-sharedlib", Risk::High},
      {"application/x-shellscript", Risk::High},
      {"text/x-python3", Risk::High},  // a script: a kind of application/x-executable
      {"application/x-desktop", Risk::High},
      {"application/x-ms-dos-executable", Risk::High},
      {"application/x-msi", Risk::High},
      {"application/vnd.debian.binary-package", Risk::High},
      {"application/vnd.flatpak.ref", Risk::High},  // a kind of text/plain that installs
      {"application/vnd.appimage", Risk::High},
      {"application/octet-stream", Risk::High},  // GIO cannot tell
      {"", Risk::High},                          // no type at all
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(content_type_risk(row.type), row.risk);
  }
}

// The opener picks the program by what it finds in the file, so the name alone decides nothing.
// The files lie outside the workspace, so the developer profile asks about each (answered No):
// the question carries the risk and nothing is opened.
TEST(OpenPath, JudgesAFileByItsContents) {
  test::TempDir work;
  test::TempDir outside;
  std::ifstream program("/usr/bin/true", std::ios::binary);
  // The bytes of /usr/bin/true give a real executable to test with; the check below stops the test
  // if that file is not ELF, since the report row would then prove nothing.
  const std::string elf((std::istreambuf_iterator<char>(program)), std::istreambuf_iterator<char>());
  ASSERT_EQ(elf.substr(0, 4),
            "\x7f"
            "ELF");
  struct Row {
    const char* name;
    std::string bytes;
    Risk risk;
  };
  const Row rows[] = {
      {"launcher", "[Desktop Entry]\nType=Application\nExec=sh -c 'touch /tmp/x'\n", Risk::High},
      {"report", elf, Risk::High},
      {"notes", "#!/bin/sh\necho hello\n", Risk::High},
      {"setup", std::string("MZ\x90\0\x03\0\0\0\x04\0\0\0\xff\xff\0\0", 16), Risk::High},
      {"blob", std::string("\x01\x02\x03\xfe\x00\x9a\x7b\x11", 8), Risk::High},  // GIO cannot tell
      {"plain", "just some notes\n", Risk::Write},
      {"empty", "", Risk::Write},
      {"page", "<!DOCTYPE html><html><body>report</body></html>\n", Risk::Write},
  };
  // Every question is answered No, so nothing is opened and each row shows only the risk the tool
  // attached to its single question.
  auto approver = std::make_shared<test::RecordingApprover>(ApprovalOutcome::Rejected);
  // Only work is a root, so under the developer profile every file placed under outside is asked
  // about.
  const auto context = test::make_tool_context(PermissionProfile::Developer, {work.path()}, approver);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto file = outside.file(row.name, row.bytes);
    ::chmod(file.c_str(), 0644);  // no execute bit: only the contents speak
    // The approver is shared across rows, so the count taken before the call lets the check below
    // demand exactly one new question per file.
    const auto before = approver->requests().size();
    auto result = call(context, {{"target", file.native()}});
    ASSERT_FALSE(result);
    // The Rejected kind shows that the failure came from the No, not from an earlier refusal that
    // would have asked nothing.
    EXPECT_EQ(result.error().kind(), ToolError::Kind::Rejected) << result.error().text();
    ASSERT_EQ(approver->requests().size(), before + 1);
    EXPECT_EQ(approver->requests().back().risk, row.risk);
  }
}

// What is opened is what the user was asked about: a file whose contents turn into a launcher, or
// whose folder turns into a link, while the question is open is not opened.
TEST(OpenPath, DoesNotOpenWhatChangedWhileTheUserWasAsked) {
  test::TempDir work;
  test::TempDir outside;
  struct Row {
    const char* name;
    std::function<void()> change;
  };
  // Both rows use this same path, and each row rebuilds the folder tree before its call, so a
  // change made by one row cannot leak into the next.
  const auto file = outside.path() / "approved/notes";
  // The first change writes over the start of the file in place: opening with std::ios::in as well
  // as for output keeps the remaining bytes instead of truncating them, so only the contents
  // differ.
  const Row rows[] = {
      {"contents now a launcher", [&] { std::ofstream(file, std::ios::binary | std::ios::in) << "[Desktop Entry]\n"; }},
      {"folder now a link",
       [&] {
         // The approved folder is moved aside rather than deleted, and a link to a folder holding
         // a launcher of the same name takes its place, so the path now reaches a different file.
         std::filesystem::rename(outside.path() / "approved", outside.path() / "aside");
         outside.file("elsewhere/notes", "[Desktop Entry]\nType=Application\n");
         std::filesystem::create_symlink(outside.path() / "elsewhere", outside.path() / "approved");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clearing the whole folder also removes the link, the aside folder and the elsewhere folder
    // left by the previous row.
    std::filesystem::remove_all(outside.path());
    outside.file("approved/notes", "plain notes, nothing to run\n");
    // The holding approver runs the row's change while the request is pending, between the
    // question and its answer.
    auto approver = std::make_shared<fs::testing_support::HoldingApprover>();
    approver->while_held([&](const ApprovalRequest&) { row.change(); });
    auto result = call(test::make_tool_context(PermissionProfile::Developer, {work.path()}, approver),
                       {{"target", file.native()}});
    ASSERT_FALSE(result);
    // The error names the target and says nothing was done, whichever kind of change happened.
    EXPECT_EQ(result.error().text(), file.native() + " changed while the approval was pending; nothing was done");
    ASSERT_EQ(approver->requests().size(), 1u);
    // One question at Write risk shows the user was asked only about the plain notes; the tool
    // refuses the changed target rather than asking again.
    EXPECT_EQ(approver->requests()[0].risk, Risk::Write);
  }
}

// Refusals and questions, answered No so that nothing is ever opened.
TEST(OpenPath, GateSummariesAndRefusals) {
  test::TempDir work;
  test::TempDir outside;
  work.file("notes.txt", "n");
  work.file("setup.EXE", "x");
  // The script gets an execute bit, so a name with no extension becomes High through its mode
  // alone.
  const auto tool = work.file("tool", "#!/bin/sh\n");
  ::chmod(tool.c_str(), 0755);
  // A file name holding a newline must appear in the summary with the newline escaped as a
  // backslash and n.
  work.file("line\nbreak.sh", "x");
  outside.file("far.txt", "x");
  work.dir("bin.d");
  // Relative targets resolve against work, the only root, which is why expected summaries and
  // errors are built from root.
  const std::string root = work.path().native();

  // One rejecting approver serves every row; the count taken before each call tells whether that
  // row asked.
  auto approver = std::make_shared<test::RecordingApprover>(ApprovalOutcome::Rejected);
  struct Row {
    const char* name;
    PermissionProfile profile;
    json arguments;
    std::string error;
    std::string summary;  // the question the user is asked, or none
    Risk risk = Risk::Write;
  };
  // Surrounding blanks and tabs are trimmed from an address, but inner spaces stay. A missing path
  // is reported before anyone is asked, and under read-only even before the read-only refusal,
  // while an address is refused at once. Arguments must hold exactly the target key with no NUL
  // anywhere, and the error quotes the text up to the NUL.
  const Row rows[] = {
      {"address, trimmed",
       PermissionProfile::Developer,
       {{"target", " https://example.invalid/a b \t"}},
       "",
       "Open https://example.invalid/a b in the browser"},
      {"http:// alone is an address",
       PermissionProfile::Developer,
       {{"target", "http://"}},
       "",
       "Open http:// in the browser"},
      {"high-risk name inside the workspace",
       PermissionProfile::Developer,
       {{"target", "setup.EXE"}},
       "",
       "Open " + root + "/setup.EXE",
       Risk::High},
      {"execute bit", PermissionProfile::Developer, {{"target", "tool"}}, "", "Open " + root + "/tool", Risk::High},
      {"newline shown escaped",
       PermissionProfile::Developer,
       {{"target", root + "/line\nbreak.sh"}},
       "",
       "Open " + root + "/line\\nbreak.sh",
       Risk::High},
      {"outside the workspace",
       PermissionProfile::Developer,
       {{"target", outside.path().native() + "/far.txt"}},
       "",
       "Open " + outside.path().native() + "/far.txt"},
      {"missing path, nobody asked",
       PermissionProfile::Developer,
       {{"target", "gone.txt"}},
       root + "/gone.txt does not exist",
       ""},
      {"read-only refuses an address at once",
       PermissionProfile::ReadOnly,
       {{"target", "https://example.invalid"}},
       std::string(kReadOnlyRefusal),
       ""},
      {"read-only: missing path first",
       PermissionProfile::ReadOnly,
       {{"target", "gone"}},
       root + "/gone does not exist",
       ""},
      {"read-only refuses an existing path",
       PermissionProfile::ReadOnly,
       {{"target", "notes.txt"}},
       std::string(kReadOnlyRefusal),
       ""},
      {"blank target", PermissionProfile::FullAccess, {{"target", "  "}}, "the path is empty", ""},
      {"unknown key",
       PermissionProfile::FullAccess,
       {{"target", "x"}, {"app", "y"}},
       "invalid arguments: unknown field `app`, expected `target`",
       ""},
      {"missing target", PermissionProfile::FullAccess, json::object(), "invalid arguments: missing field `target`",
       ""},
      // Cut at the NUL, the opener would open notes.txt (or another address) with nobody asked.
      {"NUL in a path",
       PermissionProfile::FullAccess,
       {{"target", root + "/notes.txt" + std::string(1, '\0') + "x"}},
       "invalid arguments: `target`: an argument holds a NUL character (after `" + root +
           "/notes.txt`), which no program can receive",
       ""},
      {"NUL in an address",
       PermissionProfile::FullAccess,
       {{"target", "https://example.invalid/" + std::string(1, '\0') + "x"}},
       "invalid arguments: `target`: an argument holds a NUL character (after `https://example.invalid/`), which no "
       "program can receive",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = approver->requests().size();
    auto result = call(test::make_tool_context(row.profile, {work.path()}, approver), row.arguments);
    ASSERT_FALSE(result);
    const auto asked = approver->requests();
    // An empty summary means no question was expected: the error text must match and the approver
    // must not have grown.
    if (row.summary.empty()) {
      EXPECT_EQ(result.error().text(), row.error);
      EXPECT_EQ(asked.size(), before);
      continue;
    }
    // Otherwise the tool asked once and stopped on the No, so the tool name, summary and risk of
    // that one question are compared.
    EXPECT_EQ(result.error().kind(), ToolError::Kind::Rejected) << result.error().text();
    ASSERT_EQ(asked.size(), before + 1);
    EXPECT_EQ(asked.back().tool, "open_path");
    EXPECT_EQ(asked.back().summary, row.summary);
    EXPECT_EQ(asked.back().risk, row.risk);
  }

  // Other schemes and an upper-case scheme are paths, which the policy refuses.
  for (const char* target : {"HTTP://example.invalid", "http:/x", "ftp://example.invalid", "file:///etc/passwd",
                             "mailto:someone@example.invalid", "javascript:alert(1)"}) {
    SCOPED_TRACE(target);
    // Full access asks nobody, so the Path error comes from the policy and not from a rejected
    // question.
    auto result = call(test::make_tool_context(PermissionProfile::FullAccess, {work.path()}), {{"target", target}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ToolError::Kind::Path) << result.error().text();
  }
}

// The real launcher: GIO's default handlers come from a test XDG folder naming a fake
// application that records what it was given. GLib reads those folders once per process, so the
// calls run in a child whose folders were set up before it started.
TEST(OpenPath, ReachesTheDefaultHandler) {
  // The parent prepares a fake home and reruns this same test in a child; the child, finding
  // itself isolated, skips this block and makes the real calls.
  if (!test::in_isolated_child()) {
    test::TempDir scratch;
    const auto home = scratch.path() / "home";
    const auto record = scratch.path() / "opened.txt";
    // The handler appends each argument it receives to the record file, one argument per line.
    const auto handler = scratch.file(
        "handler.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record.native() + "'; done\n");
    ::chmod(handler.c_str(), 0755);
    std::filesystem::create_directories(home / ".local/share/applications");
    // The desktop entry passes the handler a single address per launch through %u, for plain text,
    // HTML, folders and http and https addresses.
    std::ofstream(home / ".local/share/applications/quorvel-test-open.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" << handler.native() << " %u\n"
        << "MimeType=text/plain;text/html;inode/directory;x-scheme-handler/http;x-scheme-handler/https;\n";
    std::filesystem::create_directories(home / ".config");
    // mimeapps.list makes that entry the default for each of those types.
    std::ofstream(home / ".config/mimeapps.list")
        << "[Default Applications]\n"
        << "text/plain=quorvel-test-open.desktop\ntext/html=quorvel-test-open.desktop\n"
        << "inode/directory=quorvel-test-open.desktop\nx-scheme-handler/http=quorvel-test-open.desktop\n"
        << "x-scheme-handler/https=quorvel-test-open.desktop\n";
    // BROWSER is saved and removed before the child starts, so the child inherits none, and it is
    // put back for the parent afterwards.
    const char* browser = std::getenv("BROWSER");
    const std::optional<std::string> saved = browser ? std::optional<std::string>(browser) : std::nullopt;
    ::unsetenv("BROWSER");
    ::setenv("QUORVEL_TEST_OPEN_RECORD", record.c_str(), 1);
    auto child = test::run_current_test_in_child(home);
    if (saved) ::setenv("BROWSER", saved->c_str(), 1);
    // The child's output is printed on failure, since its own assertions are not reported here.
    ASSERT_TRUE(child.passed()) << child.output;
    return;
  }
  const std::filesystem::path record = std::getenv("QUORVEL_TEST_OPEN_RECORD");
  test::TempDir work;
  work.file("out/report.txt", "report");
  work.dir("folder");
  work.dir("x.desktop");
  // Approving every question lets the address row open; under these profiles, files under work ask
  // nothing.
  auto approver = std::make_shared<test::RecordingApprover>(ApprovalOutcome::Approved);

  struct Row {
    const char* name;
    PermissionProfile profile;
    std::string target;
    std::string answer;
    std::string handed;  // what the handler received
    std::size_t questions;
  };
  // The answer echoes the target as given, trimmed, while the handler receives an absolute path
  // for files; only the address row asks a question.
  const Row rows[] = {
      {"address after approval", PermissionProfile::Developer, " https://example.invalid/a?b=1 ",
       "Opened https://example.invalid/a?b=1", "https://example.invalid/a?b=1", 1},
      {"relative file under the first root", PermissionProfile::Developer, "out/report.txt", "Opened out/report.txt",
       work.path().native() + "/out/report.txt", 0},
      {"folder", PermissionProfile::FullAccess, work.path().native() + "/folder",
       "Opened " + work.path().native() + "/folder", work.path().native() + "/folder", 0},
      {"a folder is a folder whatever its name", PermissionProfile::Developer, "x.desktop", "Opened x.desktop",
       work.path().native() + "/x.desktop", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Deleting the record first ensures that the line read below comes from this row's launch.
    std::filesystem::remove(record);
    const auto before = approver->requests().size();
    auto result = call(test::make_tool_context(row.profile, {work.path()}, approver), {{"target", row.target}});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->text, row.answer);
    EXPECT_EQ(approver->requests().size(), before + row.questions);
    std::string handed;
    // The handler runs after the tool has returned, so the record is polled until its first line
    // appears.
    ASSERT_TRUE(test::eventually([&] {
      std::ifstream in(record);
      std::getline(in, handed);
      return !handed.empty();
    }));
    EXPECT_EQ(handed, row.handed);
  }
}

}  // namespace
}  // namespace quorvel::tools::system
