#include "tools/kernel_domain.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>

#include "tools/git_config_files.hpp"
#include "tools/gpg_wrapper.hpp"
#include "tools/process/child_env.hpp"

namespace quorvel::tools {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_domains_enabled{true};

// Whether `inner` is `outer` or lies below it (both absolute and normal).
bool within(const fs::path& inner, const fs::path& outer) {
  auto [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  // A trailing empty element ("/w/") counts as the end of the path.
  return outer_end == outer.end() || (std::next(outer_end) == outer.end() && outer_end->empty());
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

// The system folders as rules: /run without /run/user (every user's sessions, keyrings and buses).
std::vector<fs::path> system_rule_paths() {
  std::vector<fs::path> paths;
  for (const NamedFolder& folder : system_folders()) {
    if (folder.path != "/run") {
      paths.emplace_back(folder.path);
      continue;
    }
    std::error_code error;
    for (fs::directory_iterator entry("/run", error), end; !error && entry != end; entry.increment(error)) {
      if (entry->path().filename() != "user") paths.push_back(entry->path());
    }
  }
  return paths;
}

// Each absolute PATH folder that lies outside the roots, holds no root and no home, and is not
// in a credential folder: a per-user tool (~/.cargo/bin/rg) runs, a program in the workspace
// does not.
std::vector<fs::path> path_folders(const platform::Environment& environment, const std::vector<fs::path>& roots,
                                   const fs::path& home) {
  std::vector<fs::path> folders;
  auto path = environment.get("PATH");
  if (!path) return folders;
  std::string_view rest = *path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      std::error_code error;
      fs::path folder = fs::weakly_canonical(fs::path(std::string(entry)), error);
      bool fits = !error;
      for (const auto& root : roots) fits = fits && !within(folder, root) && !within(root, folder);
      if (!home.empty()) {
        fits = fits && !within(home, folder);
        for (const NamedFolder& credentials : credential_folders()) {
          fits = fits && !within(folder, home / credentials.path);
        }
      }
      if (fits) folders.push_back(std::move(folder));
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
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
      {"/proc", "process information (ps, top, /proc/self)"},
      {"/sys", "device and system information"},
      {"/dev", "device files (opening one to write is for the terminals and /dev/null alone)"},
      {"/run", "services' state such as the name-lookup configuration; never /run/user"},
      {"/snap", "programs installed as snaps"},
      {"/nix/store", "programs and libraries installed by Nix"},
      {"/var/lib/dpkg", "the package database dpkg-query and friends read"},
      {"/var/cache/fontconfig", "the font cache programs that draw text read"},
  };
  return folders;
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

std::shared_ptr<const platform::ContainmentRules> containment_for(DomainKind kind, const std::vector<fs::path>& roots,
                                                                  const platform::Environment& environment) {
  if (kind == DomainKind::None) return nullptr;
  const fs::path home = home_of(environment);
  auto rules = std::make_shared<platform::ContainmentRules>();
  rules->private_temp = true;
  rules->devices = {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty"};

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
    rules->devices.emplace_back("/dev/ptmx");
    return rules;
  }

  // Once the user approved what a line or a repository reads or runs, neither is limited; it
  // still changes nothing and reaches no socket.
  rules->limit_reading = kind == DomainKind::Read;
  rules->limit_execution = kind == DomainKind::Read;
  rules->block_sockets = true;
  rules->read = roots;
  // git stops on a configuration file it may not read.
  if (!home.empty()) rules->read.push_back(home / ".gitconfig");
  const fs::path config = xdg_folder(environment, "XDG_CONFIG_HOME", home, ".config");
  if (!config.empty()) rules->read.push_back(config / "git");
  // git dies on an included configuration file or an exclude file it may not read: the files
  // the user's own configuration names, one by one (git_config_files.hpp).
  for (const fs::path& file : user_git_config(environment)->files) rules->read.push_back(file);
  rules->execute = system_rule_paths();
  for (fs::path& folder : path_folders(environment, roots, home)) rules->execute.push_back(std::move(folder));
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
    // git signs through the wrapper, which runs the user's gpg so that it writes nothing in the
    // GnuPG home; another signing program runs as it is (and may fail to write there).
    const std::string program = user_git_config(environment)->gpg_program.value_or("gpg");
    if (is_gnupg(program)) {
      if (auto wrapper = gpg_wrapper()) {
        environment.set(kGpgProgramVariable, program);
        process::add_git_config(environment, "gpg.program", wrapper->native());
      }
    }
  }
  return containment_for(kind, roots, environment);
}

}  // namespace quorvel::tools
