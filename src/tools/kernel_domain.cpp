#include "tools/kernel_domain.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "tools/git_config_files.hpp"
#include "tools/gpg_wrapper.hpp"
#include "tools/process/child_env.hpp"

namespace quorvel::tools {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_domains_enabled{true};

// Whether `inner` is `outer` or lies below it (both absolute and normal, "/w/" counting as "/w").
// Compared as text: a domain makes a few hundred of these comparisons, and std::filesystem's
// component iteration made them a third of its cost.
bool within(const fs::path& inner, const fs::path& outer) {
  std::string_view in = inner.native();
  std::string_view out = outer.native();
  while (out.size() > 1 && out.back() == '/') out.remove_suffix(1);
  if (out.empty() || !in.starts_with(out)) return false;
  return in.size() == out.size() || out.back() == '/' || in[out.size()] == '/';
}

fs::path home_of(const platform::Environment& environment) {
  auto home = environment.get("HOME");
  if (home && !home->empty() && home->front() == '/') return fs::path(std::string(*home)).lexically_normal();
  return {};
}

// $NAME when absolute, else the home folder's `fallback`.
fs::path xdg_folder(const platform::Environment& environment, std::string_view name, const fs::path& home,
                    std::string_view fallback) {
  auto given = environment.get(name);
  if (given && !given->empty() && given->front() == '/') return fs::path(std::string(*given)).lexically_normal();
  if (home.empty()) return {};
  return home / fallback;
}

// `path` with its links resolved; unchanged when it does not exist (a folder that does not exist
// is left out of the domain, and no resolved path leads into it). realpath is a third of the cost
// of std::filesystem's canonical forms, and a domain resolves a few dozen paths.
fs::path resolved(const fs::path& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  fs::path result(real);
  std::free(real);
  return result;
}

// The system folders with their links resolved (/bin is /usr/bin on merged systems), for the
// comparison with the roots. Asked once: they do not move while the program runs.
const std::vector<fs::path>& resolved_system_folders() {
  static const std::vector<fs::path> folders = [] {
    std::vector<fs::path> paths;
    for (const NamedFolder& folder : system_folders()) paths.push_back(resolved(fs::path(folder.path)));
    return paths;
  }();
  return folders;
}

// The home folder as given and resolved (/home -> /var/home on image-based systems), and the
// credential folders resolved (a dotfiles manager may link ~/.config elsewhere).
struct Home {
  fs::path given;
  fs::path real;
  std::vector<fs::path> credentials;
};

Home home_places(const platform::Environment& environment) {
  Home home;
  home.given = home_of(environment);
  if (home.given.empty()) return home;
  home.real = resolved(home.given);
  for (const NamedFolder& folder : credential_folders()) home.credentials.push_back(resolved(home.real / folder.path));
  return home;
}

// Whether running programs from `folder` (resolved) would run the home folder's or a credential
// folder's programs or make their files readable: it is, holds or lies in a credential folder, or
// holds the home folder.
bool touches_credentials(const fs::path& folder, const Home& home) {
  if (home.given.empty()) return false;
  if (within(home.given, folder) || within(home.real, folder)) return true;
  return std::any_of(home.credentials.begin(), home.credentials.end(), [&](const fs::path& credentials) {
    return within(folder, credentials) || within(credentials, folder);
  });
}

// Whether `folder` (resolved) lies in a root or holds one: a PATH folder or tool home there would
// run the workspace's programs.
bool meets_a_root(const fs::path& folder, const std::vector<fs::path>& roots) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const fs::path& root) { return within(folder, root) || within(root, folder); });
}

// Adds `folder` (resolved) to `grants`, or, where a root lies below it, its other entries along
// the way down instead: a root below /opt is read as a root, never run as a part of /opt. An entry
// that is a link is left out when it leads to a root or into one. (A folder that is a root or lies
// in one, such as /usr under a root at /, keeps its grant: its programs are the system's.)
void grant_beside_roots(const fs::path& folder, const std::vector<fs::path>& roots, std::vector<fs::path>& grants) {
  auto below = [&](const fs::path& place) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const fs::path& root) { return root != place && within(root, place); });
  };
  if (!below(folder)) {
    grants.push_back(folder);
    return;
  }
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    const fs::path& place = entry->path();
    std::error_code kind_error;
    if (entry->is_symlink(kind_error)) {
      const fs::path target = resolved(place);
      const bool reaches_a_root = std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
        return within(root, target) || within(target, root);
      });
      if (!reaches_a_root) grants.push_back(place);
    } else if (below(place)) {
      if (entry->is_directory(kind_error)) grant_beside_roots(place, roots, grants);
    } else if (std::find(roots.begin(), roots.end(), place) == roots.end()) {
      grants.push_back(place);
    }
  }
}

// The absolute PATH entries, each as written (normal) and resolved.
struct PathEntry {
  fs::path given;
  fs::path real;
};

std::vector<PathEntry> path_entries(const platform::Environment& environment) {
  std::vector<PathEntry> entries;
  auto path = environment.get("PATH");
  if (!path) return entries;
  std::string_view rest = *path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      fs::path given = fs::path(std::string(entry)).lexically_normal();
      fs::path real = resolved(given);
      entries.push_back({std::move(given), std::move(real)});
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return entries;
}

// The per-user tool homes in use: one of their folders is on PATH (as written or resolved).
std::vector<fs::path> tool_homes_in_use(const platform::Environment& environment, const Home& home,
                                        const std::vector<PathEntry>& path) {
  std::vector<fs::path> homes;
  for (const ToolHome& tool : tool_homes()) {
    fs::path given;
    const auto moved = tool.variable.empty() ? std::nullopt : environment.get(tool.variable);
    if (moved && !moved->empty() && moved->front() == '/') {
      given = fs::path(std::string(*moved)).lexically_normal();
    } else if (tool.path.front() == '/') {
      given = tool.path;
    } else if (!home.given.empty()) {
      given = home.given / tool.path;
    } else {
      continue;
    }
    std::error_code error;
    if (!fs::is_directory(given, error)) continue;
    const fs::path real = resolved(given);
    bool in_use = false;
    if (tool.path_folder.empty()) {
      in_use = std::any_of(path.begin(), path.end(), [&](const PathEntry& entry) {
        return within(entry.given, given) || within(entry.real, real);
      });
    } else if (!home.given.empty()) {
      const fs::path signal = home.given / tool.path_folder;
      const fs::path signal_real = resolved(signal);
      in_use = std::any_of(path.begin(), path.end(),
                           [&](const PathEntry& entry) { return entry.given == signal || entry.real == signal_real; });
    }
    if (in_use) homes.push_back(real);
  }
  return homes;
}

}  // namespace

void set_domains_enabled_for_benchmark(bool enabled) { g_domains_enabled.store(enabled); }

DomainKind domain_kind(PermissionProfile profile, StartKind start, bool approved) {
  if (profile == PermissionProfile::FullAccess || !g_domains_enabled.load()) return DomainKind::None;
  const DomainKind reading = approved ? DomainKind::ReadAnywhere : DomainKind::Read;
  // Read-only never changes anything, asked or not.
  if (profile == PermissionProfile::ReadOnly) return reading;
  switch (start) {
    case StartKind::GitRead: return reading;
    case StartKind::Session: return DomainKind::Write;
    case StartKind::Line:
    case StartKind::GitWrite: return approved ? DomainKind::None : DomainKind::Write;
  }
  return DomainKind::Write;
}

const std::vector<NamedFolder>& system_folders() {
  static const std::vector<NamedFolder> folders = {
      {"/usr", "programs, libraries and their shared data"},
      {"/bin", "programs (a link into /usr on merged systems)"},
      {"/sbin", "system programs (a link into /usr on merged systems)"},
      {"/lib", "libraries and the dynamic loader"},
      {"/lib32", "32-bit libraries"},
      {"/lib64", "the 64-bit dynamic loader"},
      {"/libx32", "x32 libraries"},
      {"/etc", "system configuration: name lookup, certificates, locales, terminal descriptions"},
      {"/opt", "programs installed outside the package manager"},
      {"/proc",
       "process information (ps, top, /proc/self; /dev/fd, /dev/stdin, /dev/stdout and /dev/stderr lead to "
       "/proc/self/fd, which opens only what the process holds already)"},
      {"/sys", "device and system information"},
      {"/snap", "programs installed as snaps"},
      {"/nix/store", "programs and libraries installed by Nix"},
      {"/var/lib/dpkg", "the package database dpkg-query and friends read"},
      {"/var/cache/fontconfig", "the font cache programs that draw text read"},
  };
  return folders;
}

const std::vector<NamedDevice>& device_files() {
  static const std::vector<NamedDevice> devices = {
      {"/dev/null", true, "the empty input and the discarded output of nearly every program"},
      {"/dev/zero", true, "zeros for programs that map or copy them"},
      {"/dev/full", true, "the always-full output some programs test their write errors with"},
      {"/dev/tty", true, "the process's own controlling terminal (a pager's keys, a password prompt)"},
      {"/dev/ptmx", true, "a new terminal pair, for a session program that opens a terminal again"},
      {"/dev/random", false, "random bytes (older programs read it by name)"},
      {"/dev/urandom", false, "random bytes (Python, OpenSSL and git's temporary names read it)"},
  };
  return devices;
}

const std::vector<NamedFolder>& run_entries() {
  static const std::vector<NamedFolder> entries = {
      {"/run/utmp", "who is logged in: who, w, users, uptime"},
      {"/run/systemd/sessions", "who is logged in where the login manager keeps it instead of utmp"},
      {"/run/systemd/users", "the logged-in users' records the login manager keeps beside the sessions"},
      {"/run/systemd/resolve/stub-resolv.conf", "name lookup: /etc/resolv.conf's target with systemd-resolved"},
      {"/run/systemd/resolve/resolv.conf", "name lookup: the upstream servers' resolv.conf of systemd-resolved"},
      {"/run/resolvconf/resolv.conf", "name lookup: /etc/resolv.conf's target with Debian's resolvconf"},
      {"/run/NetworkManager/resolv.conf", "name lookup: /etc/resolv.conf's target with NetworkManager"},
      {"/run/NetworkManager/no-stub-resolv.conf", "name lookup: NetworkManager's file without the local stub"},
  };
  return entries;
}

const std::vector<NamedFolder>& git_config_files() {
  static const std::vector<NamedFolder> files = {
      {"config", "git's global configuration (git stops on one it may not read)"},
      {"ignore", "the global ignore patterns"},
      {"attributes", "the global attributes"},
  };
  return files;
}

const std::vector<NamedFolder>& user_caches() {
  static const std::vector<NamedFolder> caches = {
      {".cargo/registry", "cargo: downloaded crates and their index"},
      {".cargo/git", "cargo: dependencies fetched with git"},
      {".npm", "npm: the package cache"},
      {".local/share/pnpm/store", "pnpm: the content store"},
      {".yarn", "yarn: the package cache"},
      {".gradle/caches", "Gradle: downloaded dependencies and build caches"},
      {".m2/repository", "Maven: the local repository of downloaded artifacts"},
      {"go/pkg/mod", "Go: the module cache"},
      {".ccache", "ccache: the compiler cache at its older place"},
      {".nuget/packages", "dotnet: downloaded packages"},
  };
  return caches;
}

const std::vector<NamedFolder>& credential_folders() {
  static const std::vector<NamedFolder> folders = {
      {".ssh", "SSH keys and the hosts and commands it trusts"},
      {".gnupg", "GnuPG keys"},
      {".config", "configuration that runs code: autostart, shells, git, editors"},
      {".local/bin", "programs that run by name before the system's"},
      {".local/share/keyrings", "the keyring"},
      {".mozilla", "Firefox profiles: cookies and saved passwords"},
      {".pki", "the NSS certificate database"},
      {".aws", "cloud credentials"},
      {".kube", "cluster credentials"},
      {".docker", "registry credentials"},
  };
  return folders;
}

const std::vector<ToolHome>& tool_homes() {
  static const std::vector<ToolHome> homes = {
      {"RUSTUP_HOME", ".rustup", ".cargo/bin",
       "rustup: the toolchains its proxies in ~/.cargo/bin run, and its settings (~/.cargo itself holds "
       "cargo's registry token)"},
      {"PYENV_ROOT", ".pyenv", "", "pyenv: the Python versions its shims run"},
      {"ASDF_DATA_DIR", ".asdf", "", "asdf: the tool versions its shims run"},
      {"MISE_DATA_DIR", ".local/share/mise", "", "mise: the tool versions its shims and activated PATH run"},
      {"NVM_DIR", ".nvm", "", "nvm: the Node.js versions, whose bin folders link into their lib folders"},
      {"VOLTA_HOME", ".volta", "", "Volta: the tools its shims run"},
      {"SDKMAN_DIR", ".sdkman", "", "SDKMAN: the candidates, reached through their `current` links"},
      {"", "/home/linuxbrew/.linuxbrew", "", "Homebrew on Linux: bin links into Cellar (the shared prefix)"},
      {"", ".linuxbrew", "", "Homebrew on Linux: bin links into Cellar (a prefix in the home folder)"},
  };
  return homes;
}

std::shared_ptr<const platform::ContainmentRules> containment_for(DomainKind kind, const std::vector<fs::path>& roots,
                                                                  const platform::Environment& environment) {
  if (kind == DomainKind::None) return nullptr;
  const fs::path home = home_of(environment);
  auto rules = std::make_shared<platform::ContainmentRules>();
  rules->private_temp = true;
  for (const NamedDevice& device : device_files()) {
    if (device.opened_to_write) rules->devices.emplace_back(device.path);
  }

  if (kind == DomainKind::Write) {
    // Reading and running are not limited: developer runs the project's own programs and
    // toolchains where they live.
    rules->write = roots;
    // Test suites write there by name; Python's multiprocessing makes its locks in /dev/shm.
    for (const char* shared : {"/tmp", "/var/tmp", "/dev/shm"}) rules->write.emplace_back(shared);
    const fs::path cache = xdg_folder(environment, "XDG_CACHE_HOME", home, ".cache");
    if (!cache.empty()) rules->write.push_back(cache);
    if (!home.empty()) {
      for (const NamedFolder& folder : user_caches()) rules->write.push_back(home / folder.path);
    }
    // Terminals the program opens again (a shell's job control, a pager).
    rules->devices.emplace_back("/dev/pts");
    // Abstract Unix sockets stay reachable (signals are scoped in every domain): an X client
    // reaches the display through one, and refused it does not fall back to the named socket.
    rules->scope_abstract_sockets = false;
    return rules;
  }

  // Once the user approved what a line or a repository reads or runs, neither is limited; it
  // still changes nothing and reaches no socket.
  rules->limit_reading = kind == DomainKind::Read;
  rules->limit_execution = kind == DomainKind::Read;
  rules->block_sockets = true;
  rules->hold_metadata_and_ipc = true;
  rules->scope_abstract_sockets = true;
  rules->read = roots;
  for (const NamedDevice& device : device_files()) {
    if (!device.opened_to_write) rules->read.emplace_back(device.path);
  }
  for (const NamedFolder& entry : run_entries()) rules->read.emplace_back(entry.path);
  if (!home.empty()) rules->read.push_back(home / ".gitconfig");
  const fs::path config = xdg_folder(environment, "XDG_CONFIG_HOME", home, ".config");
  if (!config.empty()) {
    for (const NamedFolder& file : git_config_files()) rules->read.push_back(config / "git" / file.path);
  }
  // git dies on an included configuration file or an exclude file it may not read: the files
  // the user's own configuration names, one by one (git_config_files.hpp).
  for (const fs::path& file : user_git_config(environment)->files) rules->read.push_back(file);
  // Programs run from the system folders (a root below one is left out of its grant), the PATH
  // folders and the per-user tool homes in use: a per-user tool (~/.cargo/bin/rg) runs, a program
  // in the workspace or in ~/.local/bin does not.
  for (const fs::path& folder : resolved_system_folders()) grant_beside_roots(folder, roots, rules->execute);
  const Home places = home_places(environment);
  const std::vector<PathEntry> path = path_entries(environment);
  std::vector<fs::path> programs;
  for (const PathEntry& entry : path) programs.push_back(entry.real);
  for (fs::path& tool : tool_homes_in_use(environment, places, path)) programs.push_back(std::move(tool));
  for (fs::path& folder : programs) {
    if (!meets_a_root(folder, roots) && !touches_credentials(folder, places))
      rules->execute.push_back(std::move(folder));
  }
  return rules;
}

std::shared_ptr<const platform::ContainmentRules> set_up_domain(DomainKind kind, const std::vector<fs::path>& roots,
                                                                platform::Environment& environment) {
  if (kind == DomainKind::Write) {
    const fs::path home = home_of(environment);
    std::vector<fs::path> caches;
    if (const fs::path cache = xdg_folder(environment, "XDG_CACHE_HOME", home, ".cache"); !cache.empty()) {
      caches.push_back(cache);
    }
    if (!home.empty()) {
      for (const NamedFolder& folder : user_caches()) caches.push_back(home / folder.path);
    }
    // One stat each where they exist (every start but the first); a folder that cannot be made
    // stays without a rule.
    for (const fs::path& cache : caches) {
      struct stat info {};
      if (::stat(cache.c_str(), &info) == 0) continue;
      std::error_code ignored;
      fs::create_directories(cache, ignored);
    }
    // git signs through the wrapper, whatever the user's gpg.program: it asks git at each run
    // which program git would run there, and runs gpg so that it writes nothing in the GnuPG
    // home; another signing program runs as it is (and may fail to write there).
    if (auto wrapper = gpg_wrapper()) process::add_git_config(environment, "gpg.program", wrapper->native());
  }
  return containment_for(kind, roots, environment);
}

}  // namespace quorvel::tools
