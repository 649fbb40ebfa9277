#include "policy/command_segment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quorvel::policy::detail {
namespace {

/// A token before the program that sets a variable: NAME=value.
bool is_assignment(std::string_view token) {
  return token.find('=') != std::string_view::npos && !token.starts_with('-') &&
         token.find_first_of("/\\") == std::string_view::npos;
}

std::string program_name(std::string_view token) {
  const std::size_t slash = token.find_last_of("/\\");
  std::string name = ascii_lower(slash == std::string_view::npos ? token : token.substr(slash + 1));
  constexpr std::array kEndings = {".exe", ".cmd", ".bat", ".com", ".ps1"};
  for (std::string_view ending : kEndings) {
    if (name.ends_with(ending)) {
      name.resize(name.size() - ending.size());
      break;
    }
  }
  return name;
}

bool listed(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The rules below are tried in order; the first that has an answer gives the verdict.

std::optional<CommandVerdict> version_query(const Command& command) {
  if (command.path_qualified || command.arguments.size() != 1) return std::nullopt;
  for (const VersionForms& entry : version_forms()) {
    if (entry.program == command.name && entry.forms.contains(command.arguments.front())) {
      return CommandVerdict{fmt::format("`{}` version query", command.name), Risk::Read};
    }
  }
  return std::nullopt;
}

std::optional<CommandVerdict> risky_category(const Command& command) {
  for (const RiskyCategory& category : risky_categories()) {
    if (category.programs.contains(command.name)) {
      return CommandVerdict{fmt::format("`{}` {}", command.name, category.reason), Risk::High};
    }
  }
  return std::nullopt;
}

/// Two or more operands; an option in `options_with_value` takes the next argument as its value.
bool has_second_operand(std::span<const std::string> arguments, const Words& options_with_value) {
  int operands = 0;
  bool options_ended = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (!options_ended && argument == "--") {
      options_ended = true;
    } else if (!options_ended && argument.size() > 1 && argument.front() == '-') {
      if (options_with_value.contains(argument)) ++i;
    } else if (++operands == 2) {
      return true;
    }
  }
  return false;
}

bool argument_matches(const RiskyArgument& rule, std::span<const std::string> arguments) {
  const auto any = [&](auto&& test) { return std::any_of(arguments.begin(), arguments.end(), test); };
  switch (rule.test) {
    case ArgumentTest::Word:
      return any([&](const std::string& argument) { return rule.words.contains(argument); });
    case ArgumentTest::Option:
      return any([&](const std::string& argument) { return matched_option(argument, rule.words).has_value(); });
    case ArgumentTest::PlusCommand:
      return any([&](const std::string& argument) {
        const auto list = rule.words.list();
        return argument.starts_with('+') && std::any_of(list.begin(), list.end(), [&](std::string_view word) {
                 return argument.find(word) != std::string::npos;
               });
      });
    case ArgumentTest::SecondOperand:
      return has_second_operand(arguments, rule.words);
  }
  return true;
}

std::optional<CommandVerdict> risky_argument(const Command& command) {
  for (const RiskyArgument& rule : risky_arguments()) {
    if (rule.program == command.name && argument_matches(rule, command.arguments)) {
      return CommandVerdict{fmt::format("`{}` {}", command.name, rule.reason), Risk::High};
    }
  }
  return std::nullopt;
}

std::optional<CommandVerdict> git(const Command& command) {
  if (command.name != "git") return std::nullopt;
  return judge_git(command.arguments);
}

std::optional<CommandVerdict> read_only(const Command& command) {
  if (!listed(read_only_programs(), command.name)) return std::nullopt;
  return CommandVerdict{fmt::format("`{}` only reads", command.name), Risk::Read};
}

std::optional<CommandVerdict> development(const Command& command) {
  if (!listed(development_programs(), command.name)) return std::nullopt;
  return CommandVerdict{fmt::format("`{}` is a development tool that works on the project", command.name),
                        Risk::Write};
}

using Rule = std::optional<CommandVerdict> (*)(const Command&);
constexpr Rule kRules[] = {version_query, risky_category, risky_argument, git, read_only, development};

CommandVerdict judge_command(const Command& command) {
  for (Rule rule : kRules) {
    if (std::optional<CommandVerdict> verdict = rule(command)) return std::move(*verdict);
  }
  return {fmt::format("`{}` is not a recognised command", command.name), Risk::High};
}

}  // namespace

std::optional<std::string_view> matched_option(std::string_view argument, const Words& options) {
  for (std::string_view option : options.list()) {
    if (argument == option) return option;
    if (argument.starts_with("--")) {
      const std::string_view name = argument.substr(2, argument.find('=', 2) - 2);
      if (!name.empty() && option.starts_with("--") && option.substr(2).starts_with(name)) return option;
    } else if (argument.size() > 2 && argument.front() == '-') {
      const bool short_option = option.size() == 2 && option.front() == '-' && option[1] != '-';
      if (short_option && argument.find(option[1], 1) != std::string_view::npos) return option;
    }
  }
  return std::nullopt;
}

CommandVerdict judge_segment(std::string_view segment, Reading reading) {
  const std::vector<std::string> tokens = split_tokens(segment, reading);
  const auto program = std::find_if_not(tokens.begin(), tokens.end(), is_assignment);
  const bool assigns = program != tokens.begin();
  if (program == tokens.end()) {
    if (assigns) return {"sets shell variables", Risk::High};
    return {"empty command", Risk::Read};
  }

  Command command{program_name(*program), program->find_first_of("/\\") != std::string::npos, {}};
  for (auto argument = program + 1; argument != tokens.end(); ++argument) {
    command.arguments.push_back(reading == Reading::Posix ? remove_escapes(*argument) : *argument);
  }

  CommandVerdict verdict = judge_command(command);
  if (assigns && verdict.class_ == Risk::Read) {
    // Variables such as LD_PRELOAD, GIT_CONFIG_* or LESSOPEN make any program run other code.
    return {fmt::format("sets environment variables for `{}`", command.name), Risk::High};
  }
  return verdict;
}

}  // namespace quorvel::policy::detail
