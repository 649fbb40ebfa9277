/*
 * Judges one command: it finds the program after the leading NAME=value words, names it by its
 * last path component, and tries an ordered list of rules built on tables that are indexed by
 * program name once, in function-local statics. The first rule with an answer gives the verdict,
 * and an unmatched program is High. The variables set for the program can then raise that verdict.
 * Segments from the plain reading come in through judge_segment and commands from the POSIX reader
 * through judge_posix_command, and both end in judge_program. git_invocations walks the same
 * readings to report each git command's -C folders and subcommand.
 */
#include "policy/command_segment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "common/utf.hpp"

namespace quorvel::policy::detail {

/// A token before the program that sets a variable: NAME=value.
bool is_assignment(std::string_view token) {
  // The '=' may stand anywhere: "FOO=bar" counts, "--opt=x" does not because of its leading dash,
  // and "a/b=c" or "C:\x=y" do not because of their slash.
  return token.find('=') != std::string_view::npos && !token.starts_with('-') &&
         token.find_first_of("/\\") == std::string_view::npos;
}

std::string program_name(std::string_view token) {
  const std::size_t slash = token.find_last_of("/\\");
  // Example: "C:\Tools\Git.EXE" becomes "git.exe" and then "git".
  std::string name = ascii_lower(slash == std::string_view::npos ? token : token.substr(slash + 1));
  constexpr std::array kEndings = {".exe", ".cmd", ".bat", ".com", ".ps1"};
  // Only one ending is removed: "tool.ps1.exe" becomes "tool.ps1".
  for (std::string_view ending : kEndings) {
    if (name.ends_with(ending)) {
      name.resize(name.size() - ending.size());
      break;
    }
  }
  return name;
}

namespace {

// The tables indexed by program name, built once: a line of many short commands looks each one
// up, so the lookups must not walk the tables.

/// Every entry of `table` under each program name `names_of` gives it; the first entry for a name
/// comes first, as in the table.
template <typename Entry, typename Names>
std::unordered_map<std::string_view, std::vector<const Entry*>> index_by_program(std::span<const Entry> table,
                                                                                 Names&& names_of) {
  // The keys are views of the names that `names_of` returns, so the text they view must outlive
  // the index.
  std::unordered_map<std::string_view, std::vector<const Entry*>> index;
  for (const Entry& entry : table) {
    for (std::string_view name : names_of(entry)) index[name].push_back(&entry);
  }
  return index;
}

template <typename Entry>
std::span<const Entry* const> lookup(const std::unordered_map<std::string_view, std::vector<const Entry*>>& index,
                                     std::string_view name) {
  const auto found = index.find(name);
  // An unknown name gives an empty span, so callers' loops simply run zero times.
  if (found == index.end()) return {};
  return found->second;
}

bool read_only_program(std::string_view name) {
  // Built on the first call and reused, so each later check is a hash lookup.
  static const std::unordered_set<std::string_view> kSet(read_only_programs().begin(), read_only_programs().end());
  return kSet.contains(name);
}

bool development_program(std::string_view name) {
  static const std::unordered_set<std::string_view> kSet(development_programs().begin(), development_programs().end());
  return kSet.contains(name);
}

// The rules below are tried in order; the first that has an answer gives the verdict.

std::optional<CommandVerdict> version_query(const Command& command) {
  // Only a bare program name with exactly one argument qualifies: `git --version` can match,
  // `/usr/bin/git --version` and `git --version x` never do.
  if (command.path_qualified || command.arguments.size() != 1) return std::nullopt;
  static const auto kIndex = index_by_program(
      version_forms(), [](const VersionForms& entry) { return std::array<std::string_view, 1>{entry.program}; });
  for (const VersionForms* entry : lookup(kIndex, command.name)) {
    if (entry->forms.contains(command.arguments.front())) {
      return CommandVerdict{fmt::format("`{}` version query", command.name), Risk::Read};
    }
  }
  return std::nullopt;
}

std::optional<CommandVerdict> risky_category(const Command& command) {
  static const auto kIndex =
      index_by_program(risky_categories(), [](const RiskyCategory& category) { return category.programs.list(); });
  const auto categories = lookup(kIndex, command.name);
  if (categories.empty()) return std::nullopt;
  // When several categories list the program, only the reason of the first one in table order is
  // given.
  return CommandVerdict{fmt::format("`{}` {}", command.name, categories.front()->reason), Risk::High};
}

/// Two or more operands; an option in `options_with_value` takes the next argument as its value.
bool has_second_operand(std::span<const std::string> arguments, const Words& options_with_value) {
  // Example: with "-t" taking a value, {"-t", "x", "a", "b"} skips "x", counts "a" as 1 and "b" as
  // 2, so it returns true. A lone "-" counts as an operand, and after "--" so does every argument.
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

/// An operand other than a "+FORMAT" output format or cmd's "/t" display switch.
bool has_setting_operand(std::span<const std::string> arguments, const Words& options_with_value) {
  bool options_ended = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (!options_ended && argument == "--") {
      options_ended = true;
    } else if (!options_ended && argument.size() > 1 && argument.front() == '-') {
      if (options_with_value.contains(argument)) ++i;
    } else if (!argument.starts_with('+') && argument != "/t" && argument != "/T") {
      return true;
    }
  }
  return false;
}

/// The words in order among the arguments, each after the one before.
bool has_subcommand(std::span<const std::string> arguments, const Words& words) {
  // The words must appear in order but not next to each other: {"remote", "add"} matches "remote
  // -v add". An empty list always matches.
  const auto list = words.list();
  std::size_t matched = 0;
  for (const std::string& argument : arguments) {
    if (matched < list.size() && argument == list[matched]) ++matched;
  }
  return matched == list.size();
}

bool argument_matches(const RiskyArgument& rule, std::span<const std::string> arguments) {
  const auto any = [&](auto&& test) { return std::any_of(arguments.begin(), arguments.end(), test); };
  switch (rule.test) {
    case ArgumentTest::Word: return any([&](const std::string& argument) { return rule.words.contains(argument); });
    case ArgumentTest::Option:
      return any([&](const std::string& argument) { return matched_option(argument, rule.words).has_value(); });
    case ArgumentTest::PlusCommand:
      return any([&](const std::string& argument) {
        const auto list = rule.words.list();
        // The word is searched anywhere in the argument after the '+': words {"x"} match "+ax".
        return argument.starts_with('+') && std::any_of(list.begin(), list.end(), [&](std::string_view word) {
                 return argument.find(word) != std::string::npos;
               });
      });
    case ArgumentTest::SecondOperand: return has_second_operand(arguments, rule.words);
    case ArgumentTest::SettingOperand: return has_setting_operand(arguments, rule.words);
    case ArgumentTest::Subcommand: return has_subcommand(arguments, rule.words);
  }
  // A test value not handled above counts as a match.
  return true;
}

std::optional<CommandVerdict> risky_argument(const Command& command) {
  static const auto kIndex = index_by_program(
      risky_arguments(), [](const RiskyArgument& rule) { return std::array<std::string_view, 1>{rule.program}; });
  for (const RiskyArgument* rule : lookup(kIndex, command.name)) {
    if (argument_matches(*rule, command.arguments)) {
      return CommandVerdict{fmt::format("`{}` {}", command.name, rule->reason), Risk::High};
    }
  }
  return std::nullopt;
}

}  // namespace

bool takes_names_from_input(std::string_view name, std::span<const std::string> arguments) {
  static const auto kIndex = index_by_program(
      name_list_options(), [](const RiskyArgument& rule) { return std::array<std::string_view, 1>{rule.program}; });
  // True at the first rule for this program whose arguments match, with the same tests as
  // risky_argument.
  for (const RiskyArgument* rule : lookup(kIndex, name)) {
    if (argument_matches(*rule, arguments)) return true;
  }
  return false;
}

namespace {

std::optional<CommandVerdict> git(const Command& command) {
  // `name` is already lower-cased with any ending removed, so in the plain reading "Git.exe"
  // reaches judge_git too.
  if (command.name != "git") return std::nullopt;
  return judge_git(command.arguments);
}

std::optional<CommandVerdict> read_only(const Command& command) {
  if (!read_only_program(command.name)) return std::nullopt;
  // Built by hand rather than formatted: most commands of a long line end here.
  return CommandVerdict{"`" + command.name + "` only reads", Risk::Read};
}

std::optional<CommandVerdict> development(const Command& command) {
  if (!development_program(command.name)) return std::nullopt;
  return CommandVerdict{"`" + command.name + "` is a development tool that works on the project", Risk::Write};
}

using Rule = std::optional<CommandVerdict> (*)(const Command&);
// The order decides overlaps. A program in a risky category still gets Read for a lone version
// argument, because version_query runs first. A read-only or development program with a risky
// argument gets High, because the risky rules come before read_only and development.
constexpr Rule kRules[] = {version_query, risky_category, risky_argument, git, read_only, development};

CommandVerdict judge_command(const Command& command) {
  for (Rule rule : kRules) {
    if (std::optional<CommandVerdict> verdict = rule(command)) return std::move(*verdict);
  }
  return {fmt::format("`{}` is not a recognised command", command.name), Risk::High};
}

/// A segment without a program: variables set for the rest of the shell's run, or nothing.
CommandVerdict no_program(std::span<const std::string> assignments) {
  // These are the tokens that were all assignments, which stay set for the rest of the shell's
  // run.
  if (!assignments.empty()) return {"sets shell variables", Risk::High};
  return {"empty command", Risk::Read};
}

/// The tables' verdict on a program, raised by the variables set for it.
CommandVerdict judge_program(const Command& command, std::span<const std::string> assignments) {
  CommandVerdict verdict = judge_command(command);
  // A High verdict, or a program run with no variables, passes through unchanged.
  if (assignments.empty() || verdict.class_ == Risk::High) return verdict;
  // GIT_DIR makes git work in another repository, so even a Write verdict for git becomes High.
  if (command.name == "git" && std::any_of(assignments.begin(), assignments.end(), [](const std::string& assignment) {
        return assignment.starts_with("GIT_DIR=");
      })) {
    return {fmt::format("`GIT_DIR` {}", kOtherRepository), Risk::High};
  }
  // Only Read is raised here. Example: "FOO=1 ls" becomes High, while a development tool run with
  // variables keeps Write.
  if (verdict.class_ == Risk::Read) {
    // Variables such as LD_PRELOAD, GIT_CONFIG_* or LESSOPEN make any program run other code.
    return {fmt::format("sets environment variables for `{}`", command.name), Risk::High};
  }
  return verdict;
}

}  // namespace

std::optional<std::string_view> system_program(std::string_view path) {
  // Example: "/usr/bin/git" gives "git". "/usr/bin/sub/git" and "/usr/bin/" give nothing, because
  // of the slash in the rest and the empty name.
  constexpr std::array<std::string_view, 5> kProgramFolders = {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/",
                                                               "/usr/local/bin/"};
  for (std::string_view folder : kProgramFolders) {
    if (!path.starts_with(folder)) continue;
    const std::string_view name = path.substr(folder.size());
    if (!name.empty() && name.find('/') == std::string_view::npos) return name;
  }
  return std::nullopt;
}

std::optional<std::string_view> matched_option(std::string_view argument, const Words& options) {
  const bool long_option = argument.starts_with("--");
  // Without an '=', find returns npos and substr takes the rest: "--col" gives the name "col".
  const std::string_view name = long_option ? argument.substr(2, argument.find('=', 2) - 2) : std::string_view();
  for (std::string_view option : options.list()) {
    if (argument == option) return option;
    if (long_option) {
      // A long option may be abbreviated: "--col" and "--col=auto" both match "--color".
      if (!name.empty() && option.starts_with("--") && option.substr(2).starts_with(name)) return option;
    } else if (argument.size() > 2 && argument.front() == '-') {
      const bool short_option = option.size() == 2 && option.front() == '-' && option[1] != '-';
      // Short options can be bundled: "-xvf" matches "-v" because 'v' appears after the dash.
      if (short_option && argument.find(option[1], 1) != std::string_view::npos) return option;
    }
  }
  return std::nullopt;
}

CommandVerdict judge_segment(std::string_view segment, Reading reading) {
  std::vector<std::string> tokens = split_tokens(segment, reading);
  const auto program = std::find_if_not(tokens.begin(), tokens.end(), is_assignment);
  if (program == tokens.end()) return no_program(tokens);

  // The arguments take over the token list itself: a long line has one huge segment, and a
  // second list of its words would double what the judgement holds in memory.
  Command command{program_name(*program), program->find_first_of("/\\") != std::string::npos, {}};
  // The assignments are moved out before the erase, which would destroy them, and after `command`
  // has read the program token.
  std::vector<std::string> assignments(std::make_move_iterator(tokens.begin()), std::make_move_iterator(program));
  tokens.erase(tokens.begin(), program + 1);
  if (reading == Reading::Posix) {
    // Only the arguments lose their escapes; the program name and the assignments are used as
    // split.
    for (std::string& argument : tokens) argument = remove_escapes(argument);
  }
  command.arguments = std::move(tokens);
  return judge_program(command, assignments);
}

CommandVerdict judge_posix_command(PosixCommand posix) {
  std::vector<std::string> assignments;
  auto word = posix.words.begin();
  // Only leading assignments count; a NAME=value word after the program is passed as an argument.
  for (; word != posix.words.end() && word->assignment; ++word) assignments.push_back(std::move(word->text));
  if (word == posix.words.end()) return no_program(assignments);

  const std::string& program = word->text;
  Command command{program, false, {}};
  // Any program with a slash must be in a system folder: "./git" is High as "`git` is not a
  // recognised command".
  if (const std::size_t slash = program.rfind('/'); slash != std::string::npos) {
    const std::optional<std::string_view> name = system_program(program);
    // Named like the other readings name a path: by its last component.
    if (!name) return {fmt::format("`{}` is not a recognised command", program.substr(slash + 1)), Risk::High};
    command = Command{std::string(*name), true, {}};
  }
  command.arguments.reserve(static_cast<std::size_t>(posix.words.end() - word - 1));
  for (++word; word != posix.words.end(); ++word) command.arguments.push_back(std::move(word->text));
  // `posix` was taken by value, so its emptied words are released here rather than held through
  // the judgement.
  posix.words.clear();
  return judge_program(command, assignments);
}

}  // namespace quorvel::policy::detail

namespace quorvel::policy {
namespace {

/// The -C folders and the subcommand of git's arguments, read as judge_git reads them.
GitInvocation git_invocation(std::span<const std::string> arguments) {
  detail::GitStart start = detail::read_git_start(arguments);
  return {std::move(start.folders), std::move(start.subcommand)};
}

}  // namespace

std::vector<GitInvocation> git_invocations(std::string_view line, CommandShell shell) {
  std::vector<GitInvocation> found;
  const auto add = [&](GitInvocation invocation) {
    // Repeats found by either reading are kept once, in the order first seen.
    if (std::find(found.begin(), found.end(), invocation) == found.end()) found.push_back(std::move(invocation));
  };
  line = common::trim_white_space(line);
  // An unknown shell runs both readings. For a line the POSIX reader cannot follow, only the
  // commands read before that point are seen, the last one possibly partial.
  if (shell != CommandShell::PowerShellOrCmd) {
    for (const detail::PosixCommand& command : detail::read_posix(line).commands) {
      auto word = std::find_if_not(command.words.begin(), command.words.end(),
                                   [](const detail::PosixWord& w) { return w.assignment; });
      if (word == command.words.end()) continue;
      // The POSIX reading compares case-sensitively: "Git" or "git.exe" is not taken as git here.
      if (word->text != "git" && detail::system_program(word->text) != std::optional<std::string_view>("git")) continue;
      std::vector<std::string> arguments;
      for (++word; word != command.words.end(); ++word) arguments.push_back(word->text);
      add(git_invocation(arguments));
    }
  }
  if (shell != CommandShell::Posix) {
    for (const std::string_view segment : detail::split_segments(line, detail::Reading::Plain)) {
      std::vector<std::string> tokens = detail::split_tokens(segment, detail::Reading::Plain);
      const auto program = std::find_if_not(tokens.begin(), tokens.end(), detail::is_assignment);
      // The plain reading names the program as judge_segment does, so any letter case and ending
      // counts.
      if (program == tokens.end() || detail::program_name(*program) != "git") continue;
      add(git_invocation(std::span<const std::string>(program + 1, tokens.end())));
    }
  }
  return found;
}

}  // namespace quorvel::policy
