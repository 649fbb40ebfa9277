#include "tools/git/repository_look.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "policy/path_policy.hpp"
#include "tools/git/plain_keys.hpp"
#include "tools/run_blocking.hpp"

namespace quorvel::tools::git {
namespace {

namespace stdfs = std::filesystem;

// Bounds on what one look follows: repositories nested in repositories, and how many in all.
constexpr int kNestingLimit = 8;
constexpr std::size_t kRepositoryLimit = 64;

// Subcommands that read history, objects, refs or settings and write nothing: no hook runs.
constexpr std::string_view kNoHooks[] = {
    "log",     "show",     "grep",     "help",     "blame",     "reflog", "ls-tree",
    "version", "ls-files", "shortlog", "cat-file", "rev-parse", "config", "remote",
};
// Subcommands that refresh the index and may write it, which runs post-index-change.
constexpr std::string_view kIndexHooks[] = {"status", "diff", "describe"};
// Subcommands whose write forms update refs only.
constexpr std::string_view kRefHooks[] = {"branch", "tag"};

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

bool own_scope(std::string_view scope) { return scope == "local" || scope == "worktree"; }

std::string shown(const stdfs::path& path) { return policy::display_path(path); }

// One repository the look has still to examine.
struct Pending {
  stdfs::path folder;
  std::optional<RepositoryPlaces> places;
  int depth = 0;
};

// What one run of the look's git gave: its exit and output, or none when it did not finish.
asio::awaitable<std::optional<GitExit>> run_look(stdfs::path dir, std::vector<std::string> args,
                                                 LookSettings settings) {
  GitRun run;
  run.dir = std::move(dir);
  run.args = std::move(args);
  run.environment = std::move(settings.environment);
  // git's own words, so that "no repository here" can be told from "a repository git cannot read".
  run.environment.emplace_back("LC_ALL", "C");
  run.limit = settings.limit;
  // The look reads wherever the repository's files lie (finding them is its purpose), and runs
  // and changes nothing.
  run.domain = DomainKind::ReadAnywhere;
  auto ran_step = spawn_git(std::move(run));
  auto ran = co_await std::move(ran_step);
  if (!ran) co_return std::nullopt;
  co_return std::move(*ran);
}

// The words for what was found in a repository nested in the one asked about.
std::string within(const Pending& item, std::string finding) {
  if (item.depth == 0) return finding;
  return fmt::format("in the repository {}, {}", shown(item.folder), finding);
}

}  // namespace

HookReach hooks_run_by(std::string_view subcommand) {
  if (listed(kNoHooks, subcommand)) return HookReach::None;
  if (listed(kIndexHooks, subcommand)) return HookReach::Index;
  if (listed(kRefHooks, subcommand)) return HookReach::Refs;
  return HookReach::Any;
}

std::vector<std::string> config_listing_args() {
  // Included files are listed as part of the scope that includes them (and an include key is
  // itself not plain, as it names a file).
  return {"config", "--list", "--show-scope", "--includes", "--null"};
}

ConfigReading read_config_listing(std::string_view listing, bool scoped) {
  ConfigReading reading;
  while (!listing.empty()) {
    std::string_view scope;
    if (scoped) {
      const std::size_t scope_end = listing.find('\0');
      if (scope_end == std::string_view::npos) break;
      scope = listing.substr(0, scope_end);
      listing.remove_prefix(scope_end + 1);
    }
    const std::size_t entry_end = listing.find('\0');
    const std::string_view entry = listing.substr(0, entry_end);
    listing.remove_prefix(entry_end == std::string_view::npos ? listing.size() : entry_end + 1);
    const std::size_t newline = entry.find('\n');
    const std::string_view key = entry.substr(0, newline);
    const std::string_view value = newline == std::string_view::npos ? std::string_view() : entry.substr(newline + 1);
    const bool own = !scoped || own_scope(scope);
    if (key == "core.hookspath") {
      // The last value wins, whoever set it; the user's own hooks folder is the user's.
      reading.hooks = own ? HooksFolder{HooksFolder::Kind::Repository, std::string(value)}
                          : HooksFolder{HooksFolder::Kind::Users, std::string(value)};
      continue;
    }
    if (key == "core.worktree" && own) {
      reading.work_tree = std::string(value);
      continue;
    }
    if (key == "extensions.objectformat") reading.hash_size = value == "sha256" ? 32 : 20;
    if (own && !reading.unplain_key && !is_plain_key(key, value)) reading.unplain_key = std::string(key);
  }
  return reading;
}

asio::awaitable<std::optional<std::string>> find_not_plain(std::filesystem::path dir,
                                                           std::optional<RepositoryPlaces> places, HookReach reach,
                                                           std::vector<std::filesystem::path> roots,
                                                           LookSettings settings) {
  std::deque<Pending> pending;
  pending.push_back(Pending{std::move(dir), std::move(places), 0});
  std::size_t examined = 0;
  while (!pending.empty()) {
    Pending item = std::move(pending.front());
    pending.pop_front();
    if (++examined > kRepositoryLimit || item.depth > kNestingLimit) {
      co_return std::string("it holds too many nested repositories to look at");
    }

    // Where the repository lies. The repository asked about may be none at all (git then runs
    // nowhere); one git would descend into must be found where it stands.
    if (!item.places) {
      auto located_step = run_look(item.folder, location_args(), settings);
      auto located = co_await std::move(located_step);
      if (!located) co_return within(item, "the repository could not be located in time");
      if (located->code != 0) {
        // No repository there, or no folder at all: git runs nowhere.
        const std::string& said = located->output.err;
        if (item.depth == 0 && (said.find("not a git repository") != std::string::npos ||
                                said.find("cannot change to") != std::string::npos)) {
          co_return std::nullopt;
        }
        co_return within(item, "the repository could not be located");
      }
      item.places = read_places(located->output.out);
      if (!item.places) co_return within(item, "the repository could not be located");
    }

    auto listed_step = run_look(item.folder, config_listing_args(), settings);
    auto listing = co_await std::move(listed_step);
    if (!listing || listing->code != 0) co_return within(item, "the repository's configuration could not be read");
    const ConfigReading reading = read_config_listing(listing->output.out, true);
    if (reading.unplain_key) {
      co_return within(item, fmt::format("the repository's configuration sets {}", *reading.unplain_key));
    }
    // A repository git descends into may name its own folder as its work tree (every submodule
    // does); that it is that folder is checked below. The one asked about may not.
    if (reading.work_tree && item.depth == 0) co_return "the repository's configuration sets core.worktree";

    auto examine = [places = *item.places, hooks = reading.hooks, reach, hash = reading.hash_size, roots,
                    nested = item.depth > 0, folder = item.folder]() -> Expected<RepositoryFiles, ToolError> {
      // A nested repository must be the one in its folder, not one git found further up.
      if (nested) {
        auto top = policy::canonicalize_path(places.work_tree);
        auto expected = policy::canonicalize_path(folder);
        if (!top || !expected || *top != *expected) {
          RepositoryFiles files;
          files.finding = "the repository could not be located";
          return files;
        }
      }
      return examine_repository(places, hooks, reach, hash, roots);
    };
    auto examining = run_blocking(std::move(examine));
    auto files = co_await std::move(examining);
    if (!files) co_return within(item, "the repository's folders could not be read");
    if (files->finding) co_return within(item, std::move(*files->finding));

    for (const stdfs::path& config : files->module_configs) {
      auto module_step = run_look(item.folder, {"config", "--file", config.string(), "--list", "--null"}, settings);
      auto module = co_await std::move(module_step);
      if (!module || module->code != 0) {
        co_return within(item, fmt::format("the submodule configuration {} could not be read", shown(config)));
      }
      const ConfigReading module_reading = read_config_listing(module->output.out, false);
      std::optional<std::string> key = module_reading.unplain_key;
      // git sets a submodule's work tree to its folder below the work tree above.
      if (!key && module_reading.work_tree) {
        const stdfs::path tree = (config.parent_path() / *module_reading.work_tree).lexically_normal();
        if (!policy::lies_under(tree, stdfs::path(item.places->work_tree).lexically_normal())) key = "core.worktree";
      }
      if (key) co_return within(item, fmt::format("the submodule configuration {} sets {}", shown(config), *key));
    }
    for (stdfs::path& folder : files->embedded) {
      pending.push_back(Pending{std::move(folder), std::nullopt, item.depth + 1});
    }
  }
  co_return std::nullopt;
}

}  // namespace quorvel::tools::git
