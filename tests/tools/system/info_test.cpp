#include "tools/system/info.hpp"

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "common/text_format.hpp"
#include "support/recording_approver.hpp"
#include "support/tool_context.hpp"

namespace quorvel::tools::system {
namespace {

TEST(SystemInfo, UptimeText) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0s"},          {59, "59s"},        {60, "1m"},           {3600, "1h"},
      {86400, "1day"},    {172800, "2days"},  {93784, "1day 2h 3m 4s"},
      {2630016, "1month"}, {31557600, "1year"}, {40000000, "1year 3months 6days 9h 25m 52s"},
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
  SystemReport none{"head", json::object()};
  append_runtimes(none, {});
  EXPECT_EQ(none.text, "head\n\nRuntimes: none found on PATH");
  EXPECT_EQ(none.object.dump(), R"({"runtimes":{}})");

  SystemReport some{"head", json::object()};
  append_runtimes(some, {{"python", "Python 3.11.2"}, {"cargo", "cargo 1.65.0"}, {"git", "git version 2.39.2"}});
  EXPECT_EQ(some.text, "head\n\nRuntimes:\n  cargo: cargo 1.65.0\n  git: git version 2.39.2\n  python: Python 3.11.2");
  EXPECT_EQ(some.object["runtimes"].dump(),
            R"({"cargo":"cargo 1.65.0","git":"git version 2.39.2","python":"Python 3.11.2"})");
}

TEST(SystemInfo, MachineFactsReportAndObjectAgree) {
  const SystemReport report = collect_system_info();
  const json& facts = report.object;
  ASSERT_TRUE(facts.is_object());
  EXPECT_EQ(facts.size(), 6u) << facts.dump();
  const auto& cpu = facts["cpu"];
  const auto& memory = facts["memory"];
  EXPECT_GE(cpu["threads"].get<unsigned>(), 1u);
  EXPECT_GE(cpu["cores"].get<unsigned>(), 1u);
  EXPECT_LE(cpu["cores"].get<unsigned>(), cpu["threads"].get<unsigned>());
  EXPECT_GT(memory["total_bytes"].get<std::uint64_t>(), memory["used_bytes"].get<std::uint64_t>());
  EXPECT_GT(facts["uptime_secs"].get<std::uint64_t>(), 0u);
  EXPECT_NE(facts["os"], "");

  const std::string head = fmt::format(
      "{} on {}\nCPU: {} ({} cores, {} threads)\nMemory: {} used of {}\nUptime: {}\nDisks:",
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
  EXPECT_EQ(report.text.substr(head.size()), disks);
}

}  // namespace
}  // namespace quorvel::tools::system
