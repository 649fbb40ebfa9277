/*
 * Turns the text of `git status --porcelain=v2 --branch` into a StatusReport and shows a report as
 * text or as JSON. parse_porcelain_v2 cuts the output into lines and hands each one to read_line,
 * which picks the line's form by its prefix. Header lines overwrite the branch, the upstream and
 * the counts, so a repeated header keeps its last value. Entry lines append paths to one of the
 * four lists. render_status_text and status_json only read a finished report, so they may be
 * called in any order.
 */
#include "tools/git/porcelain.hpp"

#include <fmt/format.h>

#include "common/parse_number.hpp"

namespace quorvel::tools::git {
namespace {

// The line's text after `prefix`, when it starts with it.
std::optional<std::string_view> after(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  return line.substr(prefix.size());
}

// Splits at single spaces into at most `limit` pieces; the last piece keeps the rest whole.
std::vector<std::string_view> split_spaces(std::string_view line, std::size_t limit) {
  std::vector<std::string_view> pieces;
  // The loop stops one piece short of `limit` so that the final push holds the remainder: "a b c
  // d" with a limit of 3 gives "a", "b" and "c d". A line with no space gives one piece.
  while (pieces.size() + 1 < limit) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) break;
    pieces.push_back(line.substr(0, space));
    line.remove_prefix(space + 1);
  }
  pieces.push_back(line);
  return pieces;
}

// A count that does not read as a 32-bit number becomes 0, so a malformed header never fails the
// parse.
std::uint32_t read_count(std::string_view digits) { return common::parse_number<std::uint32_t>(digits).value_or(0); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void read_ab(std::string_view rest, StatusReport& report) {
  std::size_t i = 0;
  // Walks the words between whitespace. A word starting with `+` sets ahead and one starting with
  // `-` sets behind, so "+3 -1" gives ahead 3 and behind 1. Other words are ignored.
  while (i < rest.size()) {
    while (i < rest.size() && is_space(rest[i])) ++i;
    std::size_t end = i;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    const std::string_view piece = rest.substr(i, end - i);
    if (piece.starts_with('+')) report.ahead = read_count(piece.substr(1));
    if (piece.starts_with('-')) report.behind = read_count(piece.substr(1));
    i = end;
  }
}

// An ordinary (`1`, path after 8 spaces) or moved (`2`, path and former path after 9) entry.
void read_changed(std::string_view line, std::size_t pieces_in_full_line, bool moved, StatusReport& report) {
  // An ordinary entry splits into 9 pieces. The ninth keeps a path that contains spaces whole, and
  // pieces[1] holds the XY letters: "M." lists the path as staged only, ".M" as unstaged only.
  const auto pieces = split_spaces(line, pieces_in_full_line);
  // A line with no space gives a single piece, so the letters default to ".." and the path is
  // added to neither list.
  const std::string_view letters = pieces.size() > 1 ? pieces[1] : std::string_view("..");
  std::string_view path = pieces.back();
  // A moved entry's last piece is "path<TAB>former path", and cutting at the tab keeps the new
  // path. With no tab, find gives npos and the whole piece stays.
  if (moved) path = path.substr(0, path.find('\t'));
  if (!letters.empty() && letters[0] != '.') report.staged.emplace_back(path);
  if (letters.size() > 1 && letters[1] != '.') report.unstaged.emplace_back(path);
}

void read_line(std::string_view line, StatusReport& report) {
  // The prefixes include their trailing space, so other headers such as "# branch.oid" match none
  // of these and are skipped.
  if (auto rest = after(line, "# branch.head ")) {
    report.branch = std::string(*rest);
  } else if (auto rest = after(line, "# branch.upstream ")) {
    report.upstream = std::string(*rest);
  } else if (auto rest = after(line, "# branch.ab ")) {
    read_ab(*rest, report);
  } else if (auto rest = after(line, "? ")) {
    report.untracked.emplace_back(*rest);
  } else if (line.starts_with("u ")) {
    // An unmerged entry has ten fields before its path, so a shorter line is dropped rather than
    // recorded with the wrong path.
    const auto pieces = split_spaces(line, 11);
    if (pieces.size() == 11) report.conflicted.emplace_back(pieces.back());
  } else if (line.starts_with("1 ")) {
    read_changed(line, 9, false, report);
  } else if (line.starts_with("2 ")) {
    read_changed(line, 10, true, report);
  }
}

void append_group(std::string& text, std::string_view title, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  // Each group follows a blank line with its title and count, for example "Staged (2):", then
  // lists one indented path per line.
  text += fmt::format("\n\n{} ({}):", title, paths.size());
  for (const auto& path : paths) {
    text += "\n  ";
    text += path;
  }
}

}  // namespace

StatusReport parse_porcelain_v2(std::string_view output) {
  StatusReport report;
  while (!output.empty()) {
    const std::size_t newline = output.find('\n');
    std::string_view line = output.substr(0, newline);
    // When no newline is left, the rest is consumed whole and the loop ends. Output ending in a
    // newline leaves nothing behind, so no empty last line is read.
    output.remove_prefix(newline == std::string_view::npos ? output.size() : newline + 1);
    // Dropping the carriage return before each newline makes CRLF output read the same as LF
    // output.
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    read_line(line, report);
  }
  return report;
}

std::string render_status_text(const StatusReport& report) {
  std::string text = fmt::format("On branch {}", report.branch);
  if (report.upstream) {
    text += fmt::format(" (tracking {}, {} ahead, {} behind)", *report.upstream, report.ahead, report.behind);
  }
  append_group(text, "Conflicted", report.conflicted);
  append_group(text, "Staged", report.staged);
  append_group(text, "Not staged", report.unstaged);
  append_group(text, "Untracked", report.untracked);
  // The clean line is added only when all four lists are empty, so a report holding just a branch
  // ends with it.
  if (report.conflicted.empty() && report.staged.empty() && report.unstaged.empty() && report.untracked.empty()) {
    text += "\nWorking tree clean.";
  }
  return text;
}

nlohmann::json status_json(const StatusReport& report) {
  nlohmann::json value = nlohmann::json::object();
  value["branch"] = report.branch;
  // A missing upstream becomes JSON null rather than a missing key, so the object always carries
  // all eight keys.
  value["upstream"] = report.upstream ? nlohmann::json(*report.upstream) : nlohmann::json(nullptr);
  value["ahead"] = report.ahead;
  value["behind"] = report.behind;
  value["staged"] = report.staged;
  value["unstaged"] = report.unstaged;
  value["untracked"] = report.untracked;
  value["conflicted"] = report.conflicted;
  return value;
}

}  // namespace quorvel::tools::git
