/*
 * Builds child environments. Environment keeps NAME=value pairs in order, one entry per name, and
 * current() copies environ less the names set_for_this_process_only recorded. Both login layers
 * read a capped regular file, split it with for_each_line and parse each line into an Assignment.
 * The user layer also expands $ references against an Environment that grows line by line.
 * ExecEnvironment lays an Environment out as the null-terminated array execve takes.
 */
#include "platform/environment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/folders.hpp"

extern char** environ;

namespace quorvel::platform {

namespace {

constexpr std::size_t kLayerFileLimit = 64 * 1024;
constexpr std::size_t kLayerFilesLimit = 128;

// A regular file's first `kLayerFileLimit` bytes; nothing for anything else.
std::optional<std::string> read_layer_file(const std::filesystem::path& path) {
  // Opened without blocking so a FIFO in the file's place cannot stall the open; anything found
  // not regular by fstat yields nothing, and a longer regular file is cut at the limit.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    text.emplace();
    char buffer[4096];
    while (text->size() < kLayerFileLimit) {
      const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, kLayerFileLimit - text->size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text->append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

// A shell-style variable name: letters, digits and underscores, not empty and not starting with a
// digit, so "9X" and "A-B" are refused.
bool is_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// The trailing '\r' is dropped too, so files with CRLF endings parse like LF ones.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

struct Assignment {
  std::string_view name;
  std::string_view value;
  bool single_quoted = false;
};

// One `NAME=value` line, or nothing for a blank line, a comment or a malformed line.
std::optional<Assignment> parse_line(std::string_view line, std::string_view comments) {
  // `comments` holds the characters that start a comment line. `export  PATH = "/a b"` gives name
  // PATH and value /a b; quotes go only when both ends carry the same one, so `'x"` stays as
  // written.
  line = trim_blanks(line);
  if (line.empty() || comments.find(line.front()) != std::string_view::npos) return std::nullopt;
  if (line.starts_with("export ")) line = trim_blanks(line.substr(7));
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  Assignment assignment{trim_blanks(line.substr(0, equals)), trim_blanks(line.substr(equals + 1))};
  if (!is_name(assignment.name)) return std::nullopt;
  std::string_view& value = assignment.value;
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    assignment.single_quoted = value.front() == '\'';
    value = value.substr(1, value.size() - 2);
  }
  return assignment;
}

template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  // Each piece between newlines is visited, empty ones included, and so is text after the last
  // newline; a final newline adds no empty piece.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    visit(text.substr(start, end - start));
    start = end + 1;
  }
}

// `$NAME` and `${NAME}` replaced by their values in `env` (empty when unset); anything else kept.
std::string expand(std::string_view value, const Environment& env) {
  std::string out;
  std::size_t i = 0;
  // Longest run from `from` that still forms a name; 0 for a digit or other non-name first
  // character, so "$1" and "$-" stay literal.
  auto name_length = [&](std::size_t from) {
    std::size_t end = from;
    while (end < value.size() && is_name(value.substr(from, end - from + 1))) ++end;
    return end - from;
  };
  while (i < value.size()) {
    if (value[i] != '$' || i + 1 == value.size()) {
      out.push_back(value[i++]);
      continue;
    }
    // For "${" with no closing brace or an invalid name inside, control falls to the last push,
    // and the '$' and what follows are copied as plain text.
    if (value[i + 1] == '{') {
      const std::size_t close = value.find('}', i + 2);
      if (close != std::string_view::npos && is_name(value.substr(i + 2, close - i - 2))) {
        out.append(env.get(value.substr(i + 2, close - i - 2)).value_or(""));
        i = close + 1;
        continue;
      }
    } else if (const std::size_t length = name_length(i + 1); length > 0) {
      out.append(env.get(value.substr(i + 1, length)).value_or(""));
      i += 1 + length;
      continue;
    }
    out.push_back(value[i++]);
  }
  return out;
}

// Written only before threads start (set_for_this_process_only), read from then on.
std::vector<std::string>& own_variables() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void set_for_this_process_only(const char* name, const char* value) {
  // A value already in the environment is left alone and not recorded, so current() keeps passing
  // it on; only a successful setenv is recorded.
  if (std::getenv(name) != nullptr) return;
  if (::setenv(name, value, 0) == 0) own_variables().emplace_back(name);
}

const std::vector<std::string>& process_only_variables() { return own_variables(); }

ExecEnvironment::ExecEnvironment(const Environment& environment) : texts_(environment.to_strings()) {
  pointers_.reserve(texts_.size() + 1);
  for (auto& text : texts_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
}

Environment Environment::current() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    // An entry with no '=' or with an empty name is skipped; through set(), a repeated name keeps
    // its first position and takes the last value.
    if (equals == std::string_view::npos || equals == 0) continue;
    env.set(text.substr(0, equals), text.substr(equals + 1));
  }
  for (const auto& name : own_variables()) env.remove(name);
  return env;
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

void Environment::set(std::string_view name, std::string_view value) {
  for (auto& [key, existing] : entries_) {
    if (key == name) {
      existing.assign(value);
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::string(value));
}

void Environment::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& entry) { return entry.first == name; });
}

std::vector<std::string> Environment::to_strings() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, value] : entries_) out.push_back(name + "=" + value);
  return out;
}

std::vector<Environment::Entry> machine_environment_layer(const std::filesystem::path& file) {
  std::vector<Environment::Entry> layer;
  const auto text = read_layer_file(file);
  if (!text) return layer;
  for_each_line(*text, [&](std::string_view line) {
    // Only '#' starts a comment here, and the value is taken as written: the quote kind is ignored
    // and nothing is expanded.
    if (auto assignment = parse_line(line, "#")) {
      layer.emplace_back(std::string(assignment->name), std::string(assignment->value));
    }
  });
  return layer;
}

std::vector<Environment::Entry> user_environment_layer(const Environment& base,
                                                       std::optional<std::filesystem::path> folder) {
  std::vector<Environment::Entry> layer;
  if (!folder) {
    auto config = config_home();
    if (!config) return layer;
    folder = *config / "environment.d";
  }
  std::vector<std::filesystem::path> files;
  std::error_code error;
  // Listing stops at the first error and keeps what it found; collecting stops once it holds one
  // more than the limit, and the sorted list is cut to the limit.
  for (std::filesystem::directory_iterator it(*folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".conf") files.push_back(it->path());
    if (files.size() > kLayerFilesLimit) break;
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.native() < b.native(); });
  if (files.size() > kLayerFilesLimit) files.resize(kLayerFilesLimit);

  // Names expand against base updated by each earlier line. With base HOME=/h, `P=$HOME/bin` gives
  // /h/bin and a later `Q=${P}:x` gives /h/bin:x, while `R='$HOME'` stays literal.
  Environment seen = base;
  for (const auto& file : files) {
    const auto text = read_layer_file(file);
    if (!text) continue;
    for_each_line(*text, [&](std::string_view line) {
      auto assignment = parse_line(line, "#;");
      if (!assignment) return;
      std::string value = assignment->single_quoted ? std::string(assignment->value) : expand(assignment->value, seen);
      seen.set(assignment->name, value);
      layer.emplace_back(std::string(assignment->name), std::move(value));
    });
  }
  return layer;
}

}  // namespace quorvel::platform
