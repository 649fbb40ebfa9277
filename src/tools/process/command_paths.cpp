#include "tools/process/command_paths.hpp"

#include <pwd.h>

#include <system_error>

namespace quorvel::tools::process {

namespace fs = std::filesystem;

namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_operator(char c) {
  return c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')' || c == '`';
}

bool has_dot_dot(std::string_view word) {
  std::size_t start = 0;
  while (start <= word.size()) {
    std::size_t end = word.find('/', start);
    if (end == std::string_view::npos) end = word.size();
    if (word.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool is_path_form(std::string_view word) {
  return !word.empty() && (word.front() == '/' || word.front() == '~' || has_dot_dot(word));
}

// The words a POSIX shell would pass to commands, without expansions, plus the operands of
// input redirections. The operand of an output redirection is left out: writing to a file is
// the command policy's business (it classes it high), and `2>/dev/null` must not count as a
// path outside the workspace. Here-document delimiters and here-strings are not paths either.
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool skip_next = false;
  auto finish = [&] {
    if (in_word && !skip_next) words.push_back(std::move(word));
    if (in_word) skip_next = false;
    word.clear();
    in_word = false;
  };
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (is_separator(c)) {
      finish();
      ++i;
    } else if (is_operator(c)) {
      finish();
      const std::size_t start = i;
      while (i < line.size() && is_operator(line[i])) ++i;
      const std::string_view op = line.substr(start, i - start);
      const bool output = op.find('>') != std::string_view::npos && op.front() != '<';
      const bool input = op == "<" || op == "<>";
      skip_next = output || (!input && op.find('<') != std::string_view::npos);
    } else if (c == '\\') {
      if (i + 1 < line.size() && line[i + 1] != '\n') word.push_back(line[i + 1]);
      in_word = true;
      i += 2;
    } else if (c == '\'') {
      const std::size_t close = line.find('\'', i + 1);
      const std::size_t end = close == std::string_view::npos ? line.size() : close;
      word.append(line.substr(i + 1, end - i - 1));
      in_word = true;
      i = end + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\' && i + 1 < line.size() &&
            (line[i + 1] == '"' || line[i + 1] == '\\' || line[i + 1] == '$' || line[i + 1] == '`')) {
          ++i;
        }
        word.push_back(line[i]);
        ++i;
      }
      ++i;
    } else {
      word.push_back(c);
      in_word = true;
      ++i;
    }
  }
  finish();
  return words;
}

std::optional<fs::path> home_of(std::string_view user) {
  std::string name(user);
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

bool inside_any(const fs::path& path, const std::vector<fs::path>& roots) {
  for (const auto& root : roots) {
    auto p = path.begin();
    bool inside = true;
    for (auto r = root.begin(); r != root.end(); ++r) {
      if (r->empty()) continue;  // the empty last element of a root written with a trailing '/'
      if (p == path.end() || *p != *r) {
        inside = false;
        break;
      }
      ++p;
    }
    if (inside) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> path_words(std::string_view command) {
  std::vector<std::string> found;
  for (auto& word : split_words(command)) {
    const std::size_t equals = word.find('=');
    if (equals != std::string::npos && is_path_form(std::string_view(word).substr(equals + 1))) {
      found.push_back(word.substr(equals + 1));
    }
    if (is_path_form(word)) found.push_back(std::move(word));
  }
  return found;
}

bool path_word_outside(const std::string& word, const fs::path& cwd, const std::vector<fs::path>& roots,
                       const std::optional<fs::path>& home) {
  fs::path target;
  if (word.front() == '~') {
    const std::size_t slash = word.find('/');
    const std::string_view user =
        std::string_view(word).substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const auto base = user.empty() ? home : home_of(user);
    if (!base) return true;
    target = *base;
    if (slash != std::string::npos) target /= word.substr(slash + 1);
  } else if (word.front() == '/') {
    target = word;
  } else {
    target = cwd / word;
  }
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(target, error);
  if (error) resolved = target.lexically_normal();
  return !inside_any(resolved, roots);
}

bool names_path_outside(std::string_view command, const fs::path& cwd, const std::vector<fs::path>& roots,
                        const std::optional<fs::path>& home) {
  for (const auto& word : path_words(command)) {
    if (path_word_outside(word, cwd, roots, home)) return true;
  }
  return false;
}

}  // namespace quorvel::tools::process
