/*
 * Tests the system_processes tool, whose listing asks no approval even under read-only. The row
 * selection and table rendering helpers are checked on fixed rows. Then live processes started
 * under chosen names are found through the tool's filter. Last come the tool's row limits and its
 * argument errors.
 */
#include "tools/system/processes.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/runtime.hpp"
#include "support/child_process.hpp"
#include "support/recording_approver.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"

namespace quorvel::tools::system {
namespace {

ToolCallResult call(const ToolContext& ctx, json arguments) {
  common::Runtime runtime(1);
  return runtime.block_on(system_processes_call(ctx, std::move(arguments)));
}

TEST(SystemProcesses, RowsAreFilteredSortedAndCut) {
  // Rows hold name, PID, CPU percent and memory in bytes. Sorting is descending and stable: under
  // Memory, pids 10 and 12 both hold 300 and keep table order. The filter arrives lowercased and
  // matches part of a name in any case, so σίσ finds ΣΊΣΥΦΟΣ.
  const std::vector<ProcessRow> rows = {
      {"editor.exe", 10, 1.5f, 300}, {"Shell", 11, 0.0f, 900}, {"EDITOR-helper", 12, 7.25f, 300},
      {"ΣΊΣΥΦΟΣ", 13, 0.5f, 100},    {"idle", 14, 0.0f, 1000},
  };
  struct Case {
    const char* name;
    std::optional<std::string> filter;
    ProcessSort sort;
    std::size_t limit;
    std::vector<std::uint32_t> pids;
  };
  const Case cases[] = {
      {"memory, ties in table order", std::nullopt, ProcessSort::Memory, 25, {14, 11, 10, 12, 13}},
      {"cpu, ties in table order", std::nullopt, ProcessSort::Cpu, 25, {12, 10, 13, 11, 14}},
      {"limit", std::nullopt, ProcessSort::Memory, 2, {14, 11}},
      {"filter in any case", unicode_lower("EDITOR"), ProcessSort::Memory, 25, {10, 12}},
      {"filter beyond ASCII", unicode_lower("σίσ"), ProcessSort::Memory, 25, {13}},
      {"empty filter keeps all", std::string(), ProcessSort::Cpu, 1, {12}},
      {"nothing matches", std::string("nope"), ProcessSort::Memory, 25, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> pids;
    for (const auto& row : select_rows(rows, c.filter, c.sort, c.limit)) pids.push_back(row.pid);
    EXPECT_EQ(pids, c.pids);
  }
}

TEST(SystemProcesses, TableIsFixedWidth) {
  // An empty table keeps its header. CPU is rounded to one decimal, 0.26 to 0.3, but memory is
  // cut: 1535 B is 1.499 KiB and shows as 1.4, while 1572864 B is exactly 1.5 MiB. A PID wider
  // than seven digits pushes the later columns right instead of being cut.
  EXPECT_EQ(render_process_table({}), "    PID    CPU%      MEMORY  NAME\n(no matching processes)");
  EXPECT_EQ(render_process_table({{"chrome.exe", 4321, 12.34f, 1572864},
                                  {"tiny", 7, 0.0f, 1023},
                                  {"wide", 123456789, 1234.56f, 1024},
                                  {"half", 8, 0.26f, 1535}}),
            "    PID    CPU%      MEMORY  NAME\n"
            "   4321    12.3     1.5 MiB  chrome.exe\n"
            "      7     0.0      1023 B  tiny\n"
            "123456789  1234.6     1.0 KiB  wide\n"
            "      8     0.3     1.4 KiB  half");
}

TEST(SystemProcesses, FindsABusyProcessByNameWithItsCpuShare) {
  test::TempDir scratch;
  const auto busy = scratch / "QvBusyLoop";
  const auto idle = scratch / "qvidlesleeper";
  // Symlinks to the shell and to sleep give the two processes names no other process has, and the
  // listing finds them by those names.
  std::filesystem::create_symlink("/bin/sh", busy);
  std::filesystem::create_symlink("/bin/sleep", idle);
  test::ChildProcess spinner({busy.string(), "-c", "while :; do :; done"});
  test::ChildProcess sleeper({idle.string(), "30"});

  // Read-only and no approver answering: listing asks nobody.
  auto approver = std::make_shared<test::RecordingApprover>(ApprovalOutcome::Rejected);
  const auto ctx = test::make_tool_context(PermissionProfile::ReadOnly, {}, approver);
  // The filter is given in mixed case and still matches.
  auto result = call(ctx, {{"filter", "qvBUSY"}, {"sort", "cpu"}});
  ASSERT_TRUE(result) << result.error().text();
  const std::string& text = result->text;
  const auto line_start = text.find('\n');
  ASSERT_NE(line_start, std::string::npos) << text;
  // After the header there must be exactly one row, the spinner's.
  const std::string line = text.substr(line_start + 1);
  EXPECT_EQ(text.find('\n', line_start + 1), std::string::npos) << text;
  EXPECT_TRUE(line.ends_with("  QvBusyLoop")) << line;
  EXPECT_EQ(line.substr(0, 7), fmt::format("{:>7}", spinner.pid())) << line;
  // A process that kept a processor busy for the interval shows a share well above nothing,
  // even on a loaded machine; one that slept shows none.
  EXPECT_GT(std::stof(line.substr(9, 6)), 2.0f) << line;
  EXPECT_FALSE(result->structured);

  result = call(ctx, {{"filter", "qvidlesleeper"}, {"limit", 0}});
  ASSERT_TRUE(result) << result.error().text();
  // Even with limit 0, the sleeper's row appears, with 0.0 in its CPU column.
  EXPECT_NE(result->text.find("     0.0  "), std::string::npos) << result->text;
  EXPECT_TRUE(approver->requests().empty());
}

TEST(SystemProcesses, LimitsAndRefusedArguments) {
  const auto ctx = test::make_tool_context(PermissionProfile::ReadOnly);
  auto count_rows = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  auto all = call(ctx, nullptr);
  ASSERT_TRUE(all);
  // With no arguments at most 25 rows are listed; a larger limit still stays within 200 lines, and
  // limit 0 gives a single line after the header.
  EXPECT_EQ(count_rows(all->text), std::min<long>(25, count_rows(call(ctx, {{"limit", 1000}})->text)));
  EXPECT_LE(count_rows(call(ctx, {{"limit", 1000}})->text), 200);
  EXPECT_EQ(count_rows(call(ctx, {{"limit", 0}})->text), 1);
  EXPECT_EQ(call(ctx, {{"filter", "no process is called this"}})->text,
            "    PID    CPU%      MEMORY  NAME\n(no matching processes)");

  // Sort names are case-sensitive, limits must be whole non-negative numbers, and unknown keys are
  // rejected; each error text is compared exactly.
  const std::pair<json, const char*> refused[] = {
      {{{"sort", "CPU"}}, "invalid arguments: unknown variant `CPU`, expected `memory` or `cpu`"},
      {{{"sort", nullptr}}, "invalid arguments: invalid type: null, expected string or map"},
      {{{"limit", -1}}, "invalid arguments: invalid value: integer `-1`, expected usize"},
      {{{"limit", 5.0}}, "invalid arguments: invalid type: floating point `5.0`, expected usize"},
      {{{"user", "me"}}, "invalid arguments: unknown field `user`, expected one of `filter`, `sort`, `limit`"},
  };
  for (const auto& [arguments, text] : refused) {
    auto result = call(ctx, arguments);
    ASSERT_FALSE(result) << arguments.dump();
    EXPECT_EQ(result.error().text(), text) << arguments.dump();
  }
}

}  // namespace
}  // namespace quorvel::tools::system
