// The git rules of the command policy: find the subcommand, then let the subcommand's rules and
// the risky options decide.
#include <fmt/format.h>

#include <algorithm>

#include "policy/command_segment.hpp"

namespace quorvel::policy::detail {
namespace {

// Any argument starting with a dash counts as an option, so a lone "-" and "--" do too; holds and
// read_git_start both rely on this to find where operands begin.
bool is_option(const std::string& argument) { return argument.starts_with('-'); }

// Tests one rule against the arguments after the subcommand. The first operand is the first
// argument without a leading dash: for ["-v", "main"] it is "main", so NoOperand fails while
// FirstArgument looks at "-v".
bool holds(const GitRule& rule, std::span<const std::string> arguments) {
  const auto first_operand = std::find_if_not(arguments.begin(), arguments.end(), is_option);
  const auto any = [&](auto&& test) { return std::any_of(arguments.begin(), arguments.end(), test); };
  switch (rule.test) {
    case GitTest::Always: return true;
    case GitTest::NoArguments: return arguments.empty();
    case GitTest::NoOperand: return first_operand == arguments.end();
    case GitTest::AnyWord: return any([&](const std::string& argument) { return rule.words.contains(argument); });
    case GitTest::AnyOption:
      return any([&](const std::string& argument) { return matched_option(argument, rule.words).has_value(); });
    case GitTest::FirstArgument: return !arguments.empty() && rule.words.contains(arguments.front());
    case GitTest::FirstOperand: return first_operand != arguments.end() && rule.words.contains(*first_operand);
    // Both conditions must hold. If the words hold "--list", then ["--list"] matches, but
    // ["--list", "x"] does not, because "x" is an operand.
    case GitTest::AnyWordNoOperand:
      return first_operand == arguments.end() &&
             any([&](const std::string& argument) { return rule.words.contains(argument); });
  }
  // Reached only for a test value outside the cases above, so such a rule never matches.
  return false;
}

// Rules are tried in the order git_rules gives, and the first rule for this subcommand whose test
// holds decides the verdict.
CommandVerdict judge_subcommand(const std::string& subcommand, std::span<const std::string> arguments) {
  for (const GitRule& rule : git_rules()) {
    if (rule.subcommand != subcommand || !holds(rule, arguments)) continue;
    switch (rule.outcome) {
      case GitOutcome::Read: return {fmt::format("`git {}` only reads", subcommand), Risk::Read};
      case GitOutcome::Write: return {fmt::format("`git {}` changes the local repository", subcommand), Risk::Write};
      case GitOutcome::High: return {fmt::format("`git {}` {}", subcommand, rule.reason), Risk::High};
      // An Unknown outcome stops the search just as a missing rule does. Later rules are not
      // tried, and the High verdict below applies.
      case GitOutcome::Unknown: break;
    }
    break;
  }
  return {fmt::format("`git {}` is not a recognised git command", subcommand), Risk::High};
}

/// A reading subcommand given an option that writes files or runs other programs.
std::optional<CommandVerdict> risky_read_option(const std::string& subcommand, std::span<const std::string> arguments) {
  // A risky option with an empty subcommand applies to every reading subcommand. The first
  // matching option, in list order, supplies the reason.
  for (const GitOption& risky : git_options_after_read_subcommand()) {
    if (!risky.subcommand.empty() && risky.subcommand != subcommand) continue;
    for (const std::string& argument : arguments) {
      if (matched_option(argument, risky.options)) {
        return CommandVerdict{fmt::format("`git {}` {}", subcommand, risky.reason), Risk::High};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Walks the leading options, recording each known option's name without its =value and every -C
// folder. rest ends up at the first argument after the subcommand, or at the unknown option, or at
// the end when no subcommand follows.
GitStart read_git_start(std::span<const std::string> arguments) {
  GitStart start;
  const auto options = git_global_options();
  std::size_t index = 0;
  for (; index < arguments.size() && is_option(arguments[index]); ++index) {
    const std::string& argument = arguments[index];
    const std::size_t equals = argument.find('=');
    const std::string_view name = std::string_view(argument).substr(0, equals);
    // An option written with =value matches only forms that take a value. Without =, it matches
    // any form except EqualsValueEnds, so "--x=1" never matches a Flag form.
    const auto known = std::find_if(options.begin(), options.end(), [&](const GitGlobalOption& option) {
      if (option.name != name) return false;
      const bool takes_equals = option.form == GitGlobalForm::Value ||
                                option.form == GitGlobalForm::EqualsValueElseEnds ||
                                option.form == GitGlobalForm::EqualsValueEnds;
      return equals == std::string::npos ? option.form != GitGlobalForm::EqualsValueEnds : takes_equals;
    });
    // The first unknown option stops the walk, leaving no subcommand set.
    if (known == options.end()) {
      start.unknown = argument;
      start.rest = index;
      return start;
    }
    start.options.push_back(name);
    switch (known->form) {
      case GitGlobalForm::Flag: break;
      case GitGlobalForm::NextValue:
      case GitGlobalForm::Value:
        // A value written after = consumes nothing more. Otherwise the next argument is the value:
        // ["-C", "dir", "status"] records "dir", and "status" becomes the subcommand.
        if (equals != std::string::npos) break;
        // Without its value git stops with an error and runs nothing.
        if (++index == arguments.size()) {
          start.rest = index;
          return start;
        }
        if (name == "-C") start.folders.push_back(arguments[index]);
        break;
      // Without =, this form ends the walk as Ends does, with rest at the end and the subcommand
      // left empty.
      case GitGlobalForm::EqualsValueElseEnds:
        if (equals != std::string::npos) break;
        [[fallthrough]];
      case GitGlobalForm::EqualsValueEnds:
      case GitGlobalForm::Ends: start.rest = arguments.size(); return start;
      // An option standing for a subcommand sets it directly, and everything after it belongs to
      // that subcommand.
      case GitGlobalForm::Subcommand:
        start.subcommand = known->subcommand;
        start.rest = index + 1;
        return start;
    }
  }
  // The first non-option argument is the subcommand. If none is left, the subcommand stays empty.
  if (index < arguments.size()) start.subcommand = arguments[index++];
  start.rest = index;
  return start;
}

// Risky global options decide first, ahead of even an unknown option. A repository option counts
// only once a subcommand is known. A reading verdict can still be raised to High by a risky option
// among the later arguments.
CommandVerdict judge_git(std::span<const std::string> arguments) {
  const GitStart start = read_git_start(arguments);
  // An option naming another repository or work tree matters only once a subcommand runs there.
  std::optional<CommandVerdict> other_repository;
  for (const std::string_view argument : start.options) {
    for (const GitOption& risky : git_options_before_subcommand()) {
      if (const auto option = matched_option(argument, risky.options)) {
        return {fmt::format("`git {}` {}", *option, risky.reason), Risk::High};
      }
    }
    const GitOption& repository = git_repository_options();
    // Only the first repository option is kept, so its name is the one reported.
    if (const auto option = matched_option(argument, repository.options); option && !other_repository) {
      other_repository = CommandVerdict{fmt::format("`git {}` {}", *option, repository.reason), Risk::High};
    }
  }
  // git reads an option it does not know as an error, or one the policy cannot name may take the
  // next word as its value, which then is not the subcommand: what git runs cannot be told.
  if (start.unknown) return {fmt::format("`git {}` is not a recognised git option", *start.unknown), Risk::High};
  // No subcommand, whether none was given or an option ended the walk, is judged Read before any
  // repository option is considered.
  if (start.subcommand.empty()) return {"`git` without a subcommand", Risk::Read};
  if (other_repository) return std::move(*other_repository);

  const auto later = arguments.subspan(start.rest);
  CommandVerdict verdict = judge_subcommand(start.subcommand, later);
  // Only a Read verdict is checked again, since Write and High verdicts already stand.
  if (verdict.class_ == Risk::Read) {
    if (std::optional<CommandVerdict> risky = risky_read_option(start.subcommand, later)) return std::move(*risky);
  }
  return verdict;
}

}  // namespace quorvel::policy::detail
