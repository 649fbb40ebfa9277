#include "tools/git_config_files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

namespace quorvel::tools {

namespace fs = std::filesystem;

namespace {

// git's own character classes (ASCII only; its isspace knows no \v or \f).
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_key_char(int c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '-'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// The text as git's reader sees it: CR LF is one end of line, the end of the text is an end of
// line too (then `eof()` holds).
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
  }
  int next() {
    if (at_ >= text_.size()) {
      eof_ = true;
      return '\n';
    }
    const int c = static_cast<unsigned char>(text_[at_++]);
    if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') {
      ++at_;
      return '\n';
    }
    return c;
  }
  bool eof() const { return eof_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  bool eof_ = false;
};

// `[section "sub\"section"]`, after the space: the subsection keeps its case and takes any
// character after a backslash as itself.
bool read_subsection(Reader& in, std::string& name, int c) {
  do {
    if (c == '\n') return false;
    c = in.next();
  } while (is_space(c));
  if (c != '"') return false;
  name += '.';
  while (true) {
    c = in.next();
    if (c == '\n') return false;
    if (c == '"') break;
    if (c == '\\') {
      c = in.next();
      if (c == '\n') return false;
    }
    name += static_cast<char>(c);
  }
  return in.next() == ']';
}

// `[section]` or the old `[section.subsection]`, after the '[': all in lower case.
bool read_section(Reader& in, std::string& name) {
  while (true) {
    const int c = in.next();
    if (in.eof()) return false;
    if (c == ']') return true;
    if (is_space(c)) return read_subsection(in, name, c);
    if (!is_key_char(c) && c != '.') return false;
    name += lower(c);
  }
}

// A value after '=': spaces outside quotes are kept only between words (one per space character),
// `;` and `#` outside quotes start a comment, a backslash escapes \t \b \n \\ \" and the end of the
// line. None when git refuses it (an unknown escape, an open quote at the end of the line).
std::optional<std::string> read_value(Reader& in) {
  std::string value;
  bool quoted = false;
  bool comment = false;
  std::size_t spaces = 0;
  while (true) {
    int c = in.next();
    if (c == '\n') {
      if (quoted) return std::nullopt;
      return value;
    }
    if (comment) continue;
    if (is_space(c) && !quoted) {
      if (!value.empty()) ++spaces;
      continue;
    }
    if (!quoted && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    value.append(spaces, ' ');
    spaces = 0;
    if (c == '\\') {
      c = in.next();
      switch (c) {
        case '\n': continue;
        case 't': c = '\t'; break;
        case 'b': c = '\b'; break;
        case 'n': c = '\n'; break;
        case '\\':
        case '"': break;
        default: return std::nullopt;
      }
      value += static_cast<char>(c);
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    value += static_cast<char>(c);
  }
}

// ---- The scan --------------------------------------------------------------------------------

constexpr std::size_t kConfigFileLimit = 1024 * 1024;
// git refuses includes nested deeper than this.
constexpr int kIncludeDepth = 10;

// What a file was when the answer was made; a missing file is a state too (it may appear).
struct FileState {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FileState& other) const {
    return exists == other.exists && device == other.device && inode == other.inode && mode == other.mode &&
           size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};

FileState state_of(const struct stat& info) {
  return {true, info.st_dev, info.st_ino, info.st_mode, info.st_size, info.st_mtim, info.st_ctim};
}

FileState state_at(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return state_of(info);
}

std::optional<std::string> env_text(const platform::Environment& environment, std::string_view name) {
  auto value = environment.get(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// git's reading of a boolean variable: true, yes, on (any case) or a non-zero number.
bool env_true(const platform::Environment& environment, std::string_view name) {
  auto value = environment.get(name);
  if (!value) return false;
  std::string text(*value);
  std::transform(text.begin(), text.end(), text.begin(), [](char c) { return lower(c); });
  if (text == "true" || text == "yes" || text == "on") return true;
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 0);
  return !text.empty() && end != nullptr && *end == '\0' && number != 0;
}

// The folders no grant reaches into: keys, passwords and tokens.
struct SecretStore {
  std::string_view under_home;  // relative to the home folder, or empty
  std::string_view variable;    // a variable that names it (with `variable_suffix` after it), or empty
  std::string_view variable_suffix;
  std::string_view reason;
};

constexpr SecretStore kSecretStores[] = {
    {".ssh", "", "", "SSH keys"},
    {".gnupg", "GNUPGHOME", "", "GnuPG keys"},
    {".local/share/keyrings", "XDG_DATA_HOME", "keyrings", "the keyring"},
    {".git-credentials", "", "", "git credential-store's passwords"},
    {".config/git/credentials", "XDG_CONFIG_HOME", "git/credentials", "git credential-store's passwords"},
    {".netrc", "", "", "passwords curl and git send"},
    {".aws", "", "", "cloud credentials"},
    {".kube", "", "", "cluster credentials"},
    {".docker", "", "", "registry credentials"},
    {".mozilla", "", "", "Firefox profiles: cookies and saved passwords"},
    {".pki", "", "", "the NSS certificate database"},
    {".password-store", "PASSWORD_STORE_DIR", "", "pass's passwords"},
};

fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path real = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : real;
}

bool within(const fs::path& inner, const fs::path& outer) {
  auto [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return outer_end == outer.end() || (std::next(outer_end) == outer.end() && outer_end->empty());
}

class Scan {
 public:
  explicit Scan(const platform::Environment& environment)
      : home_(env_text(environment, "HOME").value_or("")) {
    for (const SecretStore& store : kSecretStores) {
      if (!home_.empty()) secrets_.push_back(resolved(fs::path(home_) / store.under_home));
      if (store.variable.empty()) continue;
      auto given = environment.get(store.variable);
      if (given && !given->empty() && given->front() == '/') {
        secrets_.push_back(resolved(fs::path(std::string(*given)) / store.variable_suffix));
      }
    }
    // git's order: the system file, then $XDG_CONFIG_HOME/git/config and ~/.gitconfig (or the one
    // GIT_CONFIG_GLOBAL names).
    if (!env_true(environment, "GIT_CONFIG_NOSYSTEM")) {
      read_file(env_text(environment, "GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig"), 0);
    }
    if (auto global = env_text(environment, "GIT_CONFIG_GLOBAL")) {
      read_file(*global, 0);
    } else {
      auto config_home = env_text(environment, "XDG_CONFIG_HOME");
      if (config_home && !config_home->empty()) {
        read_file(*config_home + "/git/config", 0);
      } else if (!home_.empty()) {
        read_file(home_ + "/.config/git/config", 0);
      }
      if (!home_.empty()) read_file(home_ + "/.gitconfig", 0);
    }
  }

  UserGitConfig answer;
  std::vector<std::pair<fs::path, FileState>> states;

 private:
  // A path value as git expands it: `~` and `~user` at the start; a relative one against the
  // including file's folder when `folder` is given, else none (relative to the repository, which
  // is inside the workspace or the repository look's business). `%(prefix)/` names git's own
  // installation, which every domain reads.
  std::optional<std::string> expand(const std::string& value, const std::string& folder) const {
    if (value.empty()) return std::nullopt;
    if (value.front() == '~') {
      const std::size_t slash = std::min(value.find('/'), value.size());
      const std::string user = value.substr(1, slash - 1);
      std::string base;
      if (user.empty()) {
        if (home_.empty()) return std::nullopt;
        base = home_;
      } else {
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
          return std::nullopt;
        }
        base = found->pw_dir;
      }
      return base + value.substr(slash);
    }
    if (value.front() == '/') return value;
    if (folder.empty()) return std::nullopt;
    return folder + value;
  }

  // Where `path` leads (links followed), unless that is in a secret store.
  std::optional<fs::path> outside_secrets(const std::string& path) const {
    const fs::path real = resolved(path);
    for (const fs::path& secret : secrets_) {
      if (within(real, secret)) return std::nullopt;
    }
    return real;
  }

  void add_file(fs::path real) {
    if (std::find(answer.files.begin(), answer.files.end(), real) == answer.files.end()) {
      answer.files.push_back(std::move(real));
    }
  }

  // Names `path` for reading when it is a regular file outside every secret store.
  void name_file(const std::string& path) {
    const FileState state = state_at(path);
    states.emplace_back(path, state);
    if (!state.exists || !S_ISREG(state.mode)) return;
    if (auto real = outside_secrets(path)) add_file(std::move(*real));
  }

  // Reads a configuration file and follows what it names; one in a secret store is not even read.
  void read_file(const std::string& path, int depth) {
    if (path.empty() || path.front() != '/' || depth > kIncludeDepth || !visited_.insert(path).second) return;
    auto real = outside_secrets(path);
    if (!real) {
      states.emplace_back(path, state_at(path));
      return;
    }
    auto text = read_text(path);
    if (!text) return;
    add_file(std::move(*real));
    // Relative includes are taken against the folder of the path as git has it (links not
    // followed), as git does.
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    for (const GitConfigEntry& entry : read_git_config(*text)) {
      if (!entry.value) continue;
      const std::string& key = entry.key;
      const std::size_t first_dot = key.find('.');
      const std::size_t last_dot = key.rfind('.');
      const std::string_view section = std::string_view(key).substr(0, first_dot);
      const std::string_view name = std::string_view(key).substr(last_dot + 1);
      if ((key == "include.path") || (section == "includeif" && last_dot != first_dot && name == "path")) {
        if (auto included = expand(*entry.value, folder)) read_file(*included, depth + 1);
      } else if (key == "core.excludesfile" || key == "core.attributesfile") {
        if (auto named = expand(*entry.value, {})) name_file(*named);
      }
    }
  }

  // The text of a regular file, or none (missing, unreadable, not a file, too large); its state is
  // kept either way.
  std::optional<std::string> read_text(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      states.emplace_back(path, state_at(path));
      return std::nullopt;
    }
    std::optional<std::string> text;
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
      states.emplace_back(path, state_of(info));
      if (S_ISREG(info.st_mode)) {
        std::string content;
        char buffer[16384];
        while (content.size() <= kConfigFileLimit) {
          const ssize_t got = ::read(fd, buffer, sizeof buffer);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) break;
          content.append(buffer, static_cast<std::size_t>(got));
        }
        if (content.size() <= kConfigFileLimit) text = std::move(content);
      }
    } else {
      states.emplace_back(path, FileState{});
    }
    ::close(fd);
    return text;
  }

  std::string home_;
  std::vector<fs::path> secrets_;
  std::set<std::string> visited_;
};

// The answers for the last few environments (the tests use several homes; a user has one).
struct CachedAnswer {
  std::string key;
  std::vector<std::pair<fs::path, FileState>> states;
  std::shared_ptr<const UserGitConfig> answer;
};

constexpr std::size_t kCachedAnswers = 4;
std::mutex g_cache_mutex;
std::vector<CachedAnswer> g_cache;
std::atomic<std::size_t> g_scans{0};

std::string cache_key(const platform::Environment& environment) {
  std::string key;
  for (std::string_view name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "GNUPGHOME", "GIT_CONFIG_GLOBAL",
                                "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM"}) {
    auto value = environment.get(name);
    key += value ? "=" + std::string(*value) : std::string("-");
    key += '\0';
  }
  return key;
}

bool unchanged(const std::vector<std::pair<fs::path, FileState>>& states) {
  return std::all_of(states.begin(), states.end(),
                     [](const auto& entry) { return state_at(entry.first) == entry.second; });
}

}  // namespace

std::vector<GitConfigEntry> read_git_config(std::string_view text) {
  std::vector<GitConfigEntry> entries;
  Reader in(text);
  std::string name;
  std::size_t section_length = 0;
  bool comment = false;
  while (true) {
    int c = in.next();
    if (c == '\n') {
      if (in.eof()) return entries;
      comment = false;
      continue;
    }
    if (comment || is_space(c)) continue;
    if (c == '#' || c == ';') {
      comment = true;
      continue;
    }
    if (c == '[') {
      name.clear();
      if (!read_section(in, name) || name.empty()) return entries;
      name += '.';
      section_length = name.size();
      continue;
    }
    if (!is_alpha(c)) return entries;
    // The key's name, then optional blanks, then the end of the line (no value) or '='.
    name.resize(section_length);
    name += lower(c);
    while (true) {
      c = in.next();
      if (in.eof() || !is_key_char(c)) break;
      name += lower(c);
    }
    while (c == ' ' || c == '\t') c = in.next();
    std::optional<std::string> value;
    if (c != '\n') {
      if (c != '=') return entries;
      value = read_value(in);
      if (!value) return entries;
    }
    entries.push_back({name, std::move(value)});
  }
}

std::shared_ptr<const UserGitConfig> user_git_config(const platform::Environment& environment) {
  const std::string key = cache_key(environment);
  {
    std::lock_guard lock(g_cache_mutex);
    auto found = std::find_if(g_cache.begin(), g_cache.end(), [&](const CachedAnswer& cached) { return cached.key == key; });
    if (found != g_cache.end()) {
      if (unchanged(found->states)) return found->answer;
      g_cache.erase(found);
    }
  }
  Scan scan(environment);
  g_scans.fetch_add(1);
  auto answer = std::make_shared<const UserGitConfig>(std::move(scan.answer));
  std::lock_guard lock(g_cache_mutex);
  std::erase_if(g_cache, [&](const CachedAnswer& cached) { return cached.key == key; });
  g_cache.insert(g_cache.begin(), CachedAnswer{key, std::move(scan.states), answer});
  if (g_cache.size() > kCachedAnswers) g_cache.pop_back();
  return answer;
}

std::size_t user_git_config_scans_for_testing() { return g_scans.load(); }

}  // namespace quorvel::tools
