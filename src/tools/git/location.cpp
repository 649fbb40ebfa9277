/*
 * Decides whether a repository lies outside the workspace. location_args asks git for three
 * absolute places, and read_places accepts only exactly three newline-ended absolute lines with no
 * U+FFFD. place_repository canonicalises each place and flags it as outside when no root holds it.
 * It also flags it as elsewhere when the asked folder does not hold it either, and it builds the
 * approval note from those places, naming each distinct path once.
 */
#include "tools/git/location.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "policy/path_policy.hpp"

namespace quorvel::tools::git {
namespace {

namespace stdfs = std::filesystem;

// U+FFFD as UTF-8: what an ill-formed byte of git's output turned into.
constexpr std::string_view kReplaced = "\xEF\xBF\xBD";

// Stands for all three places when git's answer could not be read.
constexpr std::string_view kNotLocated = " (its work tree and git folder could not be located)";

bool inside_any(const stdfs::path& path, const std::vector<stdfs::path>& roots) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const stdfs::path& root) { return policy::lies_under(path, root); });
}

}  // namespace

std::vector<std::string> location_args() {
  return {"rev-parse", "--path-format=absolute", "--show-toplevel", "--absolute-git-dir", "--git-common-dir"};
}

std::optional<RepositoryPlaces> read_places(std::string_view output) {
  std::vector<std::string> lines;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // git ends every line
    const std::string_view line = output.substr(0, end);
    if (!line.starts_with('/') || line.find(kReplaced) != std::string_view::npos) return std::nullopt;
    lines.emplace_back(line);
    output.remove_prefix(end + 1);
  }
  // Empty output yields no lines and so no places.
  if (lines.size() != 3) return std::nullopt;
  return RepositoryPlaces{std::move(lines[0]), std::move(lines[1]), std::move(lines[2])};
}

Placement place_repository(const std::optional<RepositoryPlaces>& places, const std::filesystem::path& dir,
                           const std::vector<std::filesystem::path>& roots) {
  if (!places) return Placement{true, true, std::string(kNotLocated)};
  // The git folder and the common folder share a label; when both resolve to the same outside
  // path, the duplicate check below names it only once in the note.
  const std::pair<std::string_view, const std::string*> named[] = {
      {"work tree", &places->work_tree}, {"git folder", &places->git_dir}, {"git folder", &places->common_dir}};
  Placement placement;
  std::vector<stdfs::path> shown;
  std::vector<std::string> parts;
  for (const auto& [label, text] : named) {
    auto canonical = policy::canonicalize_path(*text);
    // A place that cannot be resolved cannot be shown to lie inside.
    if (canonical && inside_any(*canonical, roots)) continue;
    placement.outside = true;
    const stdfs::path where = canonical ? std::move(*canonical) : stdfs::path(*text);
    // The summary names the folder already; a place inside it needs no words of its own.
    if (canonical && policy::lies_under(where, dir)) continue;
    placement.elsewhere = true;
    if (std::find(shown.begin(), shown.end(), where) != shown.end()) continue;
    parts.push_back(fmt::format("{} {}", label, policy::display_path(where)));
    shown.push_back(where);
  }
  // The note stays empty when every outside place lies under the folder, even though outside is
  // then true.
  if (!parts.empty()) placement.note = fmt::format(" ({})", fmt::join(parts, ", "));
  return placement;
}

}  // namespace quorvel::tools::git
