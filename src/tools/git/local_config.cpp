#include "tools/git/local_config.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "tools/git/runner.hpp"

namespace quorvel::tools::git {

namespace {

/// The kind a listed key belongs to (git lists keys with the section and the name lower-cased).
RepositoryPrograms kind_of(std::string_view key) {
  if (key.starts_with("filter.")) return kFilterPrograms;
  if (key.starts_with("diff.")) return kDiffPrograms;
  if (key.starts_with("gpg.") || key == "log.showsignature") return kSigningPrograms;
  if (key == "core.sshcommand") return kSshCommand;
  if (key == "core.hookspath") return kHooksFolder;
  return kEveryRepositoryProgram;
}

constexpr RepositoryPrograms kFilters = kFilterPrograms;
constexpr RepositoryPrograms kDiffs = kDiffPrograms;
constexpr RepositoryPrograms kSigning = kSigningPrograms;
constexpr RepositoryPrograms kSsh = kSshCommand;
constexpr RepositoryPrograms kHooks = kHooksFolder;

// What each subcommand the command policy lets below high may start. Filters run wherever a file
// of the work tree is read into the index or written out of it (status and diff compare the work
// tree); diff programs wherever a patch, a blame or a converted blob is made; signing programs
// where commits or tags are signed or their signatures shown; the ssh command where a remote is
// reached; hooks wherever the index or a ref is written (status and diff refresh the index,
// which runs the post-index-change hook). Commands that only read history and refs start none.
constexpr std::pair<std::string_view, RepositoryPrograms> kSubcommands[] = {
    {"log", kDiffs | kSigning},
    {"diff", kFilters | kDiffs | kHooks},
    {"show", kDiffs | kSigning},
    {"grep", kDiffs},
    {"help", 0},
    {"blame", kFilters | kDiffs},
    {"status", kFilters | kHooks},
    {"reflog", 0},
    {"ls-tree", 0},
    {"version", 0},
    {"ls-files", kFilters},
    {"describe", kFilters | kHooks},
    {"shortlog", 0},
    {"cat-file", kFilters | kDiffs},
    {"rev-parse", 0},
    {"tag", kSigning | kHooks},
    {"branch", kHooks},
    {"stash", kFilters | kDiffs | kHooks},
    {"reset", kFilters | kDiffs | kHooks},
    {"checkout", kFilters | kDiffs | kHooks},
    {"restore", kFilters | kDiffs | kHooks},
    {"switch", kFilters | kHooks},
    {"remote", kSsh | kHooks},
    {"config", 0},
    {"mv", kFilters | kHooks},
    {"rm", kFilters | kHooks},
    {"am", kFilters | kDiffs | kSigning | kHooks},
    {"add", kFilters | kDiffs | kHooks},
    {"apply", kFilters | kHooks},
    {"init", kHooks},
    {"notes", kHooks},
    {"commit", kFilters | kDiffs | kSigning | kHooks},
    {"merge", kFilters | kDiffs | kSigning | kHooks},
    {"rebase", kFilters | kDiffs | kSigning | kHooks},
    {"revert", kFilters | kDiffs | kSigning | kHooks},
    {"cherry-pick", kFilters | kDiffs | kSigning | kHooks},
    {"fetch", kSsh | kHooks},
    {"pull", kFilters | kDiffs | kSigning | kSsh | kHooks},
    {"clone", kFilters | kSsh | kHooks},
    {"worktree", kFilters | kHooks},
    {"submodule", kFilters | kSsh | kHooks},
};

}  // namespace

std::vector<std::string> program_config_args() {
  // Included files count as the scope that includes them, so --includes keeps a filter named in
  // an included file from hiding; git leaves includes out by default once a scope is chosen.
  return {"config",
          "--null",
          "--show-scope",
          "--includes",
          "--get-regexp",
          "^(filter\\..*\\.(clean|smudge|process)|diff\\..*\\.(textconv|command)|diff\\.external|gpg\\..*program|"
          "log\\.showsignature|core\\.sshcommand|core\\.hookspath)$"};
}

RepositoryPrograms repository_programs(std::string_view listing) {
  // With --null each entry is "scope\0key\nvalue\0".
  RepositoryPrograms found = 0;
  while (!listing.empty()) {
    const std::size_t scope_end = listing.find('\0');
    if (scope_end == std::string_view::npos) break;
    const std::string_view scope = listing.substr(0, scope_end);
    listing.remove_prefix(scope_end + 1);
    const std::size_t entry_end = listing.find('\0');
    const std::string_view entry = listing.substr(0, entry_end);
    if (scope == "local" || scope == "worktree") found |= kind_of(entry.substr(0, entry.find('\n')));
    if (entry_end == std::string_view::npos) break;
    listing.remove_prefix(entry_end + 1);
  }
  return found;
}

bool names_repository_programs(std::string_view listing) {
  return (repository_programs(listing) & (kFilterPrograms | kDiffPrograms | kSigningPrograms)) != 0;
}

RepositoryPrograms programs_run_by(std::string_view subcommand) {
  if (subcommand.empty()) return 0;
  const auto found = std::find_if(std::begin(kSubcommands), std::end(kSubcommands),
                                  [&](const auto& entry) { return entry.first == subcommand; });
  return found == std::end(kSubcommands) ? kEveryRepositoryProgram : found->second;
}

boost::asio::awaitable<RepositoryPrograms> look_for_repository_programs(std::filesystem::path dir) {
  GitRun run;
  run.dir = std::move(dir);
  run.args = program_config_args();
  auto ran_step = spawn_git(std::move(run));
  auto ran = co_await std::move(ran_step);
  if (!ran) co_return kEveryRepositoryProgram;
  // 1: nothing named; 128: no repository there (or one git refuses, which the command's own git
  // refuses too). Any other failure, a git too old for --show-scope among them, clears nothing.
  if (ran->code == 1 || ran->code == 128) co_return 0;
  if (ran->code != 0) co_return kEveryRepositoryProgram;
  co_return repository_programs(ran->output.out);
}

}  // namespace quorvel::tools::git
