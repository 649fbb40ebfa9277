/*
 * Tests the system_info tool and the helpers it is built from: uptime formatting, picking a
 * version line from a program's output, the sorted runtimes section, and the machine facts report.
 * The tool call tests point PATH at a temporary folder of small shell scripts named after language
 * runtimes, so the probes the tool runs find those scripts. They check both the text report and
 * its structured object, and time one call to show that a probe that never ends is cut off at
 * kProbeLimit and killed.
 */
#include "tools/system/info.hpp"

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "common/text_format.hpp"
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "platform/process_job.hpp"
#include "support/child_process.hpp"
#include "support/recording_approver.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"

namespace quorvel::tools::system {
namespace {

TEST(SystemInfo, UptimeText) {
  // Units are taken largest first and zero units are left out; a month here is 2630016 seconds and
  // a year 31557600. For 93784, one day leaves 7384, which is 2h 3m 4s. For 40000000, one year
  // leaves 8442400, three months leave 552352, six days leave 33952, then 9h, 25m and 52s.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0s"},
      {59, "59s"},
      {60, "1m"},
      {3600, "1h"},
      {86400, "1day"},
      {172800, "2days"},
      {93784, "1day 2h 3m 4s"},
      {2630016, "1month"},
      {31557600, "1year"},
      {40000000, "1year 3months 6days 9h 25m 52s"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_uptime(seconds), text) << seconds;
}

TEST(SystemInfo, VersionIsTheFirstMeaningfulLine) {
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    std::optional<std::string> version;
  };
  // Stdout is searched first and stderr only when stdout has no such line; lines are trimmed of
  // white space, Unicode spaces included, CR LF endings are handled, and bytes that are not UTF-8
  // become U+FFFD.
  const Case cases[] = {
      {"stdout", "git version 2.39.2\n", "", "git version 2.39.2"},
      {"stdout wins over stderr", "v20.1.0\n", "warning\n", "v20.1.0"},
      {"stderr only", "", "\n  openjdk version \"17.0.9\" 2023-10-17\r\nOpenJDK Runtime\n",
       "openjdk version \"17.0.9\" 2023-10-17"},
      {"blank lines and Unicode spaces skipped", "\n \t\n\u3000Python 3.11.2\u00a0\n", "", "Python 3.11.2"},
      {"not UTF-8", "go\xff version\n", "", "go\uFFFD version"},
      {"nothing but white space", " \n\r\n", "\t", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_meaningful_line(c.out, c.err), c.version);
  }
}

TEST(SystemInfo, RuntimesSectionIsSortedByName) {
  // An empty list still yields the runtimes key, as an empty object, and a one-line text section.
  SystemReport none{"head", json::object()};
  append_runtimes(none, {});
  EXPECT_EQ(none.text, "head\n\nRuntimes: none found on PATH");
  EXPECT_EQ(none.object.dump(), R"({"runtimes":{}})");

  SystemReport some{"head", json::object()};
  // The input order is python, cargo, git; both the text lines and the object come out sorted by
  // name, and the section starts after a blank line.
  append_runtimes(some, {{"python", "Python 3.11.2"}, {"cargo", "cargo 1.65.0"}, {"git", "git version 2.39.2"}});
  EXPECT_EQ(some.text, "head\n\nRuntimes:\n  cargo: cargo 1.65.0\n  git: git version 2.39.2\n  python: Python 3.11.2");
  EXPECT_EQ(some.object["runtimes"].dump(),
            R"({"cargo":"cargo 1.65.0","git":"git version 2.39.2","python":"Python 3.11.2"})");
}

TEST(SystemInfo, MachineFactsReportAndObjectAgree) {
  const SystemReport report = collect_system_info();
  const json& facts = report.object;
  ASSERT_TRUE(facts.is_object());
  // Six facts: cpu, memory, uptime_secs, os, host and disks; runtimes are not part of
  // collect_system_info's object.
  EXPECT_EQ(facts.size(), 6u) << facts.dump();
  const auto& cpu = facts["cpu"];
  const auto& memory = facts["memory"];
  EXPECT_GE(cpu["threads"].get<unsigned>(), 1u);
  EXPECT_GE(cpu["cores"].get<unsigned>(), 1u);
  EXPECT_LE(cpu["cores"].get<unsigned>(), cpu["threads"].get<unsigned>());
  EXPECT_GT(memory["total_bytes"].get<std::uint64_t>(), memory["used_bytes"].get<std::uint64_t>());
  EXPECT_GT(facts["uptime_secs"].get<std::uint64_t>(), 0u);
  EXPECT_NE(facts["os"], "");

  // The expected head is rebuilt from the object, so text and object must agree on every value and
  // on the size formatting.
  const std::string head =
      fmt::format("{} on {}\nCPU: {} ({} cores, {} threads)\nMemory: {} used of {}\nUptime: {}\nDisks:",
                  facts["os"].get<std::string>(), facts["host"].get<std::string>(), cpu["brand"].get<std::string>(),
                  cpu["cores"].get<unsigned>(), cpu["threads"].get<unsigned>(),
                  common::format_size(memory["used_bytes"].get<std::uint64_t>()),
                  common::format_size(memory["total_bytes"].get<std::uint64_t>()),
                  format_uptime(facts["uptime_secs"].get<std::uint64_t>()));
  EXPECT_TRUE(report.text.starts_with(head)) << report.text;
  std::string disks;
  bool root = false;
  for (const auto& disk : facts["disks"]) {
    disks += fmt::format("\n  {}  {} free of {}", disk["mount_point"].get<std::string>(),
                         common::format_size(disk["available_bytes"].get<std::uint64_t>()),
                         common::format_size(disk["total_bytes"].get<std::uint64_t>()));
    root = root || disk["mount_point"] == "/";
  }
  EXPECT_TRUE(root) << report.text;
  // Everything after the head is the disk lines, each indented two spaces, in the order of the
  // disks array.
  EXPECT_EQ(report.text.substr(head.size()), disks);
}

// PATH pointed at a folder of the test's own programs for as long as the object lives.
class FakePath {
 public:
  FakePath() {
    if (const char* old = std::getenv("PATH")) saved_ = old;
    ::setenv("PATH", folder_.path().c_str(), 1);
  }
  ~FakePath() { ::setenv("PATH", saved_.c_str(), 1); }
  void program(const std::string& name, const std::string& script, mode_t mode = 0755) {
    // Each script gets a shell line prepended and the given mode; 0644 leaves it not executable.
    const auto path = folder_.file(name, "#!/bin/sh\n" + script + "\n");
    ::chmod(path.c_str(), mode);
  }
  std::filesystem::path operator/(std::string_view name) const { return folder_ / name; }

 private:
  test::TempDir folder_;
  std::string saved_;
};

ToolCallResult call(const ToolContext& ctx, json arguments) {
  common::Runtime runtime(2);
  return runtime.block_on(system_info_call(ctx, std::move(arguments)));
}

TEST(SystemInfo, ProbesRunTheProgramsOnPath) {
  FakePath path;
  path.program("git", "echo 'git version 9.9'");
  path.program("node", "echo 'v99.0.0' >&2");
  path.program("cargo", "printf '\\n'; echo 'cargo warning' >&2; echo '  cargo 1.0  '");
  path.program("rustc", "echo 'rustc: broken install'; exit 3");
  path.program("python", "printf ' \\n\\t\\n'");
  // The script writes its own PID and then replaces itself with sleep, so the file holds the PID
  // of the process that keeps running.
  path.program("npm", "echo $$ > '" + (path / "npm.pid").string() + "'; exec /bin/sleep 30");
  path.program("go", "echo 'not executable'", 0644);
  // Where it runs: not Quorvel's working folder, whose project files could choose a toolchain.
  path.program("dotnet", "echo \"dotnet in $(pwd -P)\"");

  // Read-only, and an approver that would refuse: nobody is asked.
  auto approver = std::make_shared<test::RecordingApprover>(ApprovalOutcome::Rejected);
  const auto start = std::chrono::steady_clock::now();
  const std::filesystem::path working = std::filesystem::current_path();
  // The working folder is moved into the fake folder for the call and restored right after, so a
  // probe that ran here would print that folder instead of the root.
  std::filesystem::current_path(path / ".");
  auto result = call(test::make_tool_context(PermissionProfile::ReadOnly, {}, approver), nullptr);
  std::filesystem::current_path(working);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result) << result.error().text();
  // Cargo's stdout line beats its stderr warning and is trimmed; node is read from stderr; rustc
  // is listed despite exit status 3; python printed only white space, go is not executable and npm
  // timed out, so all three are absent.
  EXPECT_TRUE(
      result->text.ends_with("\n\nRuntimes:\n  cargo: cargo 1.0\n  dotnet: dotnet in /\n  git: git version 9.9\n  "
                             "node: v99.0.0\n  rustc: rustc: broken install"))
      << result->text;
  ASSERT_TRUE(result->structured);
  EXPECT_EQ((*result->structured)["runtimes"].dump(),
            R"({"cargo":"cargo 1.0","dotnet":"dotnet in /","git":"git version 9.9","node":"v99.0.0",)"
            R"("rustc":"rustc: broken install"})");
  EXPECT_TRUE(approver->requests().empty());

  // The program that kept running was cut off at the limit and killed.
  EXPECT_GE(took, kProbeLimit - std::chrono::milliseconds(100));
  // The lower bound shows the call waited on the hung probe; the upper bound shows it did not wait
  // out its 30-second sleep.
  EXPECT_LT(took, kProbeLimit + std::chrono::seconds(4));
  std::ifstream pid_file(path / "npm.pid");
  pid_t npm = 0;
  ASSERT_TRUE(pid_file >> npm);
  EXPECT_TRUE(test::eventually([npm] { return platform::process_gone(npm); }));
}

TEST(SystemInfo, NoRuntimesAndRefusedArguments) {
  FakePath empty;
  const auto ctx = test::make_tool_context(PermissionProfile::ReadOnly);
  // An empty array counts as no arguments.
  auto result = call(ctx, json::array());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->text.ends_with("\n\nRuntimes: none found on PATH")) << result->text;
  EXPECT_EQ((*result->structured)["runtimes"], json::object());
  // Seven keys: the six machine facts plus runtimes, here empty since the folder holds no
  // programs.
  EXPECT_EQ(result->structured->size(), 7u);

  auto refused = call(ctx, {{"verbose", true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid arguments: unknown field `verbose`, there are no fields");
}

}  // namespace
}  // namespace quorvel::tools::system
