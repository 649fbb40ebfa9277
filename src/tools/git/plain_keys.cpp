#include "tools/git/plain_keys.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/ascii.hpp"

namespace quorvel::tools::git {
namespace {

enum class Value : std::uint8_t {
  Any,          // the value is a word, a number, a name or a refspec: nothing git runs or opens
  OrdinaryUrl,  // a URL: plain only through git's own transports
  NotCommand,   // anything but a `!command`
  Exactly,      // exactly the text beside the key, byte for byte
};

struct PlainKey {
  std::string_view section;
  // "*": any subsection (and none); "-": no subsection; otherwise that subsection exactly.
  std::string_view subsection;
  // "*": any name in the section.
  std::string_view name;
  Value value = Value::Any;
  std::string_view exactly = {};
};

// Each entry with the reason it names no program and no file (git-config(1), git 2.39).
constexpr PlainKey kPlainKeys[] = {
    // What `git init` and `git clone` write.
    {"core", "-", "repositoryformatversion"},  // a number
    {"core", "-", "filemode"},                 // a boolean
    {"core", "-", "bare"},                     // a boolean
    {"core", "-", "logallrefupdates"},         // a boolean or "always"
    {"core", "-", "ignorecase"},               // a boolean
    {"core", "-", "precomposeunicode"},        // a boolean
    {"core", "-", "symlinks"},                 // a boolean
    // Line endings: words that pick git's own conversion, never a filter program.
    {"core", "-", "autocrlf"},  // true, false or input
    {"core", "-", "eol"},       // lf, crlf or native
    {"core", "-", "safecrlf"},  // a boolean or "warn"
    // Every git Quorvel starts, and every shell child, gets core.fsmonitor=false from the
    // command scope, which wins over the repository's value.
    {"core", "-", "fsmonitor"},
    // What `git sparse-checkout set` writes: booleans (the patterns live in git's own
    // info/sparse-checkout file).
    {"core", "-", "sparsecheckout"},
    {"core", "-", "sparsecheckoutcone"},
    {"core", "-", "untrackedcache"},          // a boolean or "keep": a cache in the index
    {"core", "-", "sharedrepository"},        // a permission word or octal mode for git's own files
    {"receive", "-", "denynonfastforwards"},  // a boolean `git init --shared` writes
    {"index", "-", "version"},                // a number
    {"feature", "-", "manyfiles"},            // a boolean
    // objectFormat names a hash and worktreeConfig is a boolean (`git sparse-checkout` sets it).
    // partialClone is left out: a promisor remote makes git fetch missing objects in the middle
    // of a read, with a transport the repository chose.
    {"extensions", "-", "objectformat"},
    {"extensions", "-", "worktreeconfig"},
    // What `git maintenance register` writes: auto is a boolean, strategy a word; a task's
    // enabled, schedule and auto are a boolean, a frequency word and a number. Every git Quorvel
    // starts gets maintenance.auto=false from the command scope all the same.
    {"maintenance", "-", "auto"},
    {"maintenance", "-", "strategy"},
    {"maintenance", "*", "enabled"},
    {"maintenance", "*", "schedule"},
    {"maintenance", "*", "auto"},
    {"remote", "*", "url", Value::OrdinaryUrl},      // fetched through git's own transports only
    {"remote", "*", "pushurl", Value::OrdinaryUrl},  // the same
    {"remote", "*", "fetch"},                        // a refspec
    {"remote", "*", "push"},                         // a refspec
    {"remote", "*", "tagopt"},                       // --tags or --no-tags
    {"remote", "*", "prune"},                        // a boolean
    {"remote", "*", "mirror"},                       // a boolean
    {"remote", "*", "gh-resolved"},                  // "base" or a remote's name: the GitHub CLI's default
    // remote, pushRemote, merge, rebase and description name remotes, refs and a mode.
    // mergeOptions is left out: its -s picks a merge strategy, a program git-merge-<name>.
    {"branch", "*", "remote"},
    {"branch", "*", "pushremote"},
    {"branch", "*", "merge"},
    {"branch", "*", "rebase"},
    {"branch", "*", "description"},
    {"branch", "*", "vscode-merge-base"},  // a ref name Visual Studio Code writes
    {"user", "-", "name"},                 // text
    {"user", "-", "email"},                // text
    {"init", "-", "defaultbranch"},        // a branch name
    // ff and rebase are modes; octopus and twohead are left out: they pick a merge strategy.
    {"pull", "-", "ff"},
    {"pull", "-", "rebase"},
    {"push", "-", "default"},                       // a word
    {"fetch", "-", "prune"},                        // a boolean
    {"submodule", "*", "url", Value::OrdinaryUrl},  // judged as a remote's URL
    {"submodule", "*", "active"},                   // a boolean
    {"submodule", "*", "branch"},                   // a branch name
    // A word (checkout, rebase, merge, none); "!command" runs the command.
    {"submodule", "*", "update", Value::NotCommand},
    {"lfs", "-", "repositoryformatversion"},  // a number
    // git gc's thresholds: numbers and a boolean. Every git Quorvel starts gets gc.auto=0 from
    // the command scope all the same.
    {"gc", "-", "auto"},
    {"gc", "-", "autopacklimit"},
    {"gc", "-", "autodetach"},
    // git LFS's own filter, known whole: it starts git-lfs and nothing the repository chose.
    {"filter", "lfs", "clean", Value::Exactly, "git-lfs clean -- %f"},
    {"filter", "lfs", "smudge", Value::Exactly, "git-lfs smudge -- %f"},
    {"filter", "lfs", "smudge", Value::Exactly, "git-lfs smudge --skip -- %f"},
    {"filter", "lfs", "process", Value::Exactly, "git-lfs filter-process"},
    {"filter", "lfs", "process", Value::Exactly, "git-lfs filter-process --skip"},
    {"filter", "lfs", "required", Value::Exactly, "true"},
};

// Schemes git serves itself; any other `scheme://` is handed to git-remote-<scheme>.
constexpr std::array<std::string_view, 9> kOwnSchemes = {"http", "https", "ftp",     "ftps",   "ssh",
                                                         "git",  "file",  "git+ssh", "ssh+git"};

bool scheme_char(char c) {
  const char lower = common::ascii_lower(c);
  return (lower >= 'a' && lower <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool matches(const PlainKey& entry, std::string_view section, std::optional<std::string_view> subsection,
             std::string_view name, std::string_view value) {
  if (entry.section != section) return false;
  if (entry.subsection == "-" && subsection) return false;
  if (entry.subsection != "-" && entry.subsection != "*" && entry.subsection != subsection) return false;
  if (entry.subsection != "-" && entry.subsection != "*" && !subsection) return false;
  if (entry.name != "*" && entry.name != name) return false;
  switch (entry.value) {
    case Value::Any: return true;
    case Value::OrdinaryUrl: return is_ordinary_url(value);
    case Value::NotCommand: return !value.starts_with('!');
    case Value::Exactly: return value == entry.exactly;
  }
  return false;
}

}  // namespace

bool is_ordinary_url(std::string_view url) {
  // `<transport>::<address>` always names a helper (ext:: and fd:: among them).
  if (url.find("::") != std::string_view::npos) return false;
  const std::size_t sep = url.find("://");
  if (sep != std::string_view::npos) {
    const std::string_view scheme = url.substr(0, sep);
    if (!scheme.empty() && std::all_of(scheme.begin(), scheme.end(), scheme_char)) {
      const std::string lower = common::ascii_lower(scheme);
      return std::find(kOwnSchemes.begin(), kOwnSchemes.end(), lower) != kOwnSchemes.end();
    }
  }
  // An scp-like host:path goes through ssh; a local path through git's own local transport.
  return !url.starts_with('-');
}

bool is_plain_key(std::string_view key, std::string_view value) {
  const std::size_t first = key.find('.');
  const std::size_t last = key.rfind('.');
  if (first == std::string_view::npos || first == 0 || last + 1 == key.size()) return false;
  const std::string_view section = key.substr(0, first);
  const std::string_view name = key.substr(last + 1);
  std::optional<std::string_view> subsection;
  if (last != first) subsection = key.substr(first + 1, last - first - 1);
  return std::any_of(std::begin(kPlainKeys), std::end(kPlainKeys),
                     [&](const PlainKey& entry) { return matches(entry, section, subsection, name, value); });
}

}  // namespace quorvel::tools::git
