// Reads arbitrary bytes as git_status's porcelain-v2 output (decoded as the runner decodes it),
// renders both results, and checks each entry line against a plain reading: an ordinary entry
// keeps everything after its 8th space as the path, a moved one everything after its 9th (up to
// the tab), an unmerged one everything after its 10th.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf.hpp"
#include "tools/git/porcelain.hpp"

using quorvel::tools::git::parse_porcelain_v2;
using quorvel::tools::git::StatusReport;

namespace {

// The text after the n-th space, or nothing when the line has fewer spaces.
std::optional<std::string> after_space(std::string_view line, int n) {
  std::size_t at = 0;
  for (int i = 0; i < n; ++i) {
    at = line.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  return std::string(line.substr(at));
}

void check_line(std::string_view line) {
  const StatusReport report = parse_porcelain_v2(line);
  const auto expect_path = [&](std::optional<std::string> path, const std::vector<std::string>& list) {
    if (path && (list.empty() || list.front() != *path)) std::abort();
  };
  // The status letters are the second space-separated piece (it may be empty).
  const std::string_view letters = line.size() > 2 ? line.substr(2, line.find(' ', 2) - 2) : std::string_view();
  if (line.starts_with("1 ")) {
    auto path = after_space(line, 8);
    if (!letters.empty() && letters[0] != '.') expect_path(path, report.staged);
    if (letters.size() > 1 && letters[1] != '.') expect_path(path, report.unstaged);
  } else if (line.starts_with("2 ")) {
    auto path = after_space(line, 9);
    if (path) path = path->substr(0, path->find('\t'));
    if (!letters.empty() && letters[0] != '.') expect_path(path, report.staged);
  } else if (line.starts_with("u ")) {
    auto path = after_space(line, 10);
    expect_path(path, report.conflicted);
    if (!path && !report.conflicted.empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = quorvel::common::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const StatusReport report = parse_porcelain_v2(text);
  const std::string rendered = quorvel::tools::git::render_status_text(report);
  if (!rendered.starts_with("On branch ")) std::abort();
  const std::string dumped = quorvel::tools::git::status_json(report).dump();
  if (dumped.empty()) std::abort();
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    check_line(line);
  }
  return 0;
}
