// The command policy's pipeline: whole-line checks, then, for each way of reading the line, the
// redirection scan and the segments, each judged on its own and combined.
#include "policy/command_policy.hpp"

#include <optional>
#include <vector>

#include "common/utf.hpp"
#include "policy/command_posix.hpp"
#include "policy/command_segment.hpp"
#include "policy/command_syntax.hpp"

namespace quorvel::policy {
namespace {

using detail::Reading;

/// The lower-cased line split at white space, quotes not considered.
std::vector<std::string_view> plain_words(std::string_view lower) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < lower.size()) {
    const std::size_t space = detail::white_space_length(lower, i, Reading::Plain);
    if (space == 0) {
      ++i;
      continue;
    }
    if (i > start) words.push_back(lower.substr(start, i - start));
    i += space;
    start = i;
  }
  if (start < lower.size()) words.push_back(lower.substr(start));
  return words;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_encoded_command_switch(std::string_view word) {
  return word == "-e" || word == "-ec" || word == "-enc" || word == "/encodedcommand" ||
         word.starts_with("-encodedcommand");
}

/// The checks that look at the whole trimmed line before it is cut into segments.
std::optional<CommandVerdict> whole_line_verdict(std::string_view line) {
  if (line.empty()) return CommandVerdict{"empty command", Risk::Read};
  if (contains(line, "$(") || contains(line, "<(") || contains(line, "`")) {
    return CommandVerdict{std::string(detail::kCommandSubstitution), Risk::High};
  }
  const std::string lower = detail::ascii_lower(line);
  const std::vector<std::string_view> words = plain_words(lower);
  const auto any_word = [&](auto&& test) {
    for (std::string_view word : words) {
      if (test(word)) return true;
    }
    return false;
  };
  if (any_word(is_encoded_command_switch) && (contains(lower, "powershell") || contains(lower, "pwsh"))) {
    return CommandVerdict{"runs an encoded PowerShell command", Risk::High};
  }
  if (any_word([](std::string_view word) { return word == "invoke-expression" || word == "iex"; })) {
    return CommandVerdict{"evaluates dynamically built code", Risk::High};
  }
  return std::nullopt;
}

constexpr std::string_view kRedirectsToFile = "redirects output to a file";

/// Folds the verdicts of a line's segments in order: a segment replaces the verdict only with a
/// strictly higher class, and the first High ends the judgement, so among equals the first
/// segment's reason stays.
template <typename Segments, typename Judge>
CommandVerdict combine(Segments& segments, Judge&& judge) {
  CommandVerdict verdict{"read-only command", Risk::Read};
  for (auto& segment : segments) {
    CommandVerdict judged = judge(segment);
    if (judged.class_ > verdict.class_) verdict = std::move(judged);
    if (verdict.class_ == Risk::High) break;
  }
  return verdict;
}

/// The line as PowerShell and cmd read it: a redirection to a file, else the segments combined;
/// a line they would not run as it looks (an unclosed quote, PowerShell's own expansions) is High
/// unless a segment already is.
CommandVerdict judge_plain(std::string_view line) {
  detail::LineScan scan = detail::scan_line(line, Reading::Plain);
  if (scan.redirects_to_file) return {std::string(kRedirectsToFile), Risk::High};
  CommandVerdict verdict =
      combine(scan.segments, [](std::string_view segment) { return detail::judge_segment(segment, Reading::Plain); });
  if (verdict.class_ == Risk::High) return verdict;
  if (scan.unclosed_quote) return {std::string(detail::kUnclosedQuote), Risk::High};
  if (std::optional<std::string_view> hazard = detail::powershell_hazard(line)) {
    return {std::string(*hazard), Risk::High};
  }
  return verdict;
}

bool writes_file(const detail::PosixRedirection& redirection) {
  const std::string& op = redirection.op;
  if (op == "<>") return true;
  if (op == ">&") return !detail::is_stream_word(redirection.operand.text);
  if (op == ">" || op == ">>" || op == ">|") return !detail::is_null_device(redirection.operand.text);
  return false;
}

/// The line as a POSIX shell reads it: what the reader could not follow, a redirection to a
/// file, else the simple commands combined.
CommandVerdict judge_posix(std::string_view line) {
  detail::PosixLine posix = detail::read_posix(line);
  if (posix.unreadable) return {std::string(*posix.unreadable), Risk::High};
  for (const detail::PosixCommand& command : posix.commands) {
    for (const detail::PosixRedirection& redirection : command.redirections) {
      if (writes_file(redirection)) return {std::string(kRedirectsToFile), Risk::High};
    }
  }
  return combine(posix.commands,
                 [](detail::PosixCommand& command) { return detail::judge_posix_command(std::move(command)); });
}

}  // namespace

CommandVerdict classify_command(std::string_view line, CommandShell shell) {
  line = common::trim_white_space(line);
  if (std::optional<CommandVerdict> verdict = whole_line_verdict(line)) return std::move(*verdict);
  // A known shell reads the line one way only: judging a PowerShell line by POSIX rules would
  // ask for every cmdlet written in its usual letter case, and the reverse for `HEAD` and friends.
  if (shell == CommandShell::Posix) return judge_posix(line);
  if (shell == CommandShell::PowerShellOrCmd) return judge_plain(line);
  // A line that one kind of shell would run differently from the other gets the riskier verdict;
  // when both agree on the class, the plain reading's reason is given.
  CommandVerdict plain = judge_plain(line);
  if (plain.class_ == Risk::High) return plain;
  CommandVerdict posix = judge_posix(line);
  return posix.class_ > plain.class_ ? posix : plain;
}

std::ostream& operator<<(std::ostream& out, const CommandVerdict& verdict) {
  return out << '{' << static_cast<int>(verdict.class_) << ", \"" << verdict.reason << "\"}";
}

}  // namespace quorvel::policy
