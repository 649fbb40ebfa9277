// The git rules of the command policy: find the subcommand, then let the subcommand's rules and
// the risky options decide.
#include <fmt/format.h>

#include <algorithm>

#include "policy/command_segment.hpp"

namespace quorvel::policy::detail {
namespace {

bool is_option(const std::string& argument) { return argument.starts_with('-'); }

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
    case GitTest::AnyWordNoOperand:
      return first_operand == arguments.end() &&
             any([&](const std::string& argument) { return rule.words.contains(argument); });
  }
  return false;
}

CommandVerdict judge_subcommand(const std::string& subcommand, std::span<const std::string> arguments) {
  for (const GitRule& rule : git_rules()) {
    if (rule.subcommand != subcommand || !holds(rule, arguments)) continue;
    switch (rule.outcome) {
      case GitOutcome::Read: return {fmt::format("`git {}` only reads", subcommand), Risk::Read};
      case GitOutcome::Write: return {fmt::format("`git {}` changes the local repository", subcommand), Risk::Write};
      case GitOutcome::High: return {fmt::format("`git {}` {}", subcommand, rule.reason), Risk::High};
      case GitOutcome::Unknown: break;
    }
    break;
  }
  return {fmt::format("`git {}` is not a recognised git command", subcommand), Risk::High};
}

/// A reading subcommand given an option that writes files or runs other programs.
std::optional<CommandVerdict> risky_read_option(const std::string& subcommand, std::span<const std::string> arguments) {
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

CommandVerdict judge_git(std::span<const std::string> arguments) {
  // The subcommand is the first argument that is not an option; a few options take the next
  // argument as their value.
  std::size_t index = 0;
  // An option naming another repository or work tree matters only once a subcommand runs there.
  std::optional<CommandVerdict> other_repository;
  for (; index < arguments.size() && is_option(arguments[index]); ++index) {
    for (const GitOption& risky : git_options_before_subcommand()) {
      if (const auto option = matched_option(arguments[index], risky.options)) {
        return {fmt::format("`git {}` {}", *option, risky.reason), Risk::High};
      }
    }
    const GitOption& repository = git_repository_options();
    if (const auto option = matched_option(arguments[index], repository.options); option && !other_repository) {
      other_repository = CommandVerdict{fmt::format("`git {}` {}", *option, repository.reason), Risk::High};
    }
    const auto with_value = git_options_with_value();
    if (std::find(with_value.begin(), with_value.end(), arguments[index]) != with_value.end()) ++index;
  }
  if (index >= arguments.size()) return {"`git` without a subcommand", Risk::Read};
  if (other_repository) return std::move(*other_repository);

  const std::string& subcommand = arguments[index];
  const auto later = arguments.subspan(index + 1);
  CommandVerdict verdict = judge_subcommand(subcommand, later);
  if (verdict.class_ == Risk::Read) {
    if (std::optional<CommandVerdict> risky = risky_read_option(subcommand, later)) return std::move(*risky);
  }
  return verdict;
}

}  // namespace quorvel::policy::detail
