#include "policy/path_policy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "common/error.hpp"
#include "common/utf.hpp"

namespace quorvel::policy {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoPartExists = "no part of the path exists";
constexpr std::string_view kNulInName = "file name contained an unexpected NUL byte";

constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

/// The stem (the part before the first dot, trailing white space removed) is a reserved device
/// name: con.txt, Com1.log and "nul .txt" are, console and COM10 are not.
bool has_reserved_stem(std::string_view name) {
  const std::string_view stem = common::trim_white_space_end(name.substr(0, name.find('.')));
  return std::any_of(kReservedNames.begin(), kReservedNames.end(),
                     [&](std::string_view reserved) { return ascii_iequal(stem, reserved); });
}

/// The components of the assistant's text: both slashes separate, empty components vanish.
std::vector<std::string> split_input(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      if (i > start) parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

/// The components of a path of this system (a root, a link target): only `/` separates.
std::vector<std::string> split_native(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      if (i > start) parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

void append_component(std::string& path, std::string_view name) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
}

/// Existence means that the metadata can be read, following links.
bool exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

bool is_symlink(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool is_device_form(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  return S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
}

Expected<std::string, common::IoError> read_link(const std::string& path) {
  // Link targets are at most PATH_MAX bytes on Linux; one more byte tells a cut-off answer.
  std::string buffer(PATH_MAX + 1, '\0');
  const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (length < 0) return unexpected(common::IoError::last());
  if (static_cast<std::size_t>(length) >= buffer.size()) return unexpected(common::IoError::from_errno(ENAMETOOLONG));
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

/// Checks the components of the trimmed input text before anything touches the file system.
Expected<void, PathError> check_input_components(const std::vector<std::string>& parts, bool absolute,
                                                 std::string_view input) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    if (i == 0 && !absolute) {
      // A drive (C:, C:x) or a home-folder form (~, ~user) means something else to the assistant
      // than a name under the first root.
      const char letter = name[0];
      const bool drive =
          name.size() >= 2 && ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) && name[1] == ':';
      if (drive || name.front() == '~') return unexpected(PathError::unsupported_form(std::string(input)));
    }
    if (name == "." || name == "..") continue;
    // A NUL byte would silently cut the name short in every system call.
    if (name.find('\0') != std::string::npos) return unexpected(PathError::reserved_name(std::string(input)));
    if (name.find(':') != std::string::npos) return unexpected(PathError::alternate_data_stream(std::string(input)));
    if (name.back() == ' ' || name.back() == '.') return unexpected(PathError::reserved_name(std::string(input)));
    if (has_reserved_stem(name)) return unexpected(PathError::reserved_name(std::string(input)));
  }
  return {};
}

/// An absolute path split into its canonical existing part and the names below it that do not
/// exist yet.
struct Located {
  std::string existing;
  std::vector<std::string> missing;
};

Expected<Located, PathError> locate(const std::vector<std::string>& parts, std::string_view input) {
  // Rebuild the path, checking existence after each name until the first one that is missing;
  // `..` below a missing folder cannot be resolved the way the kernel would, so it is refused.
  std::string built = "/";
  bool missing = false;
  for (const auto& name : parts) {
    if (name == ".") continue;
    if (name == "..") {
      if (missing) return unexpected(PathError::traversal(std::string(input)));
      append_component(built, name);
      continue;
    }
    append_component(built, name);
    if (!missing && !exists(built)) missing = true;
  }

  Located located;
  std::string existing = std::move(built);
  while (!exists(existing)) {
    const std::size_t slash = existing.rfind('/');
    const std::string_view name = std::string_view(existing).substr(slash + 1);
    if (existing == "/" || name == "..") {
      return unexpected(PathError::unresolvable(std::string(input), std::string(kNoPartExists)));
    }
    located.missing.emplace_back(name);
    existing.resize(slash == 0 ? 1 : slash);
  }
  std::reverse(located.missing.begin(), located.missing.end());

  auto canonical = canonicalize_path(existing);
  if (!canonical) return unexpected(std::move(canonical.error()));
  located.existing = canonical->native();
  return located;
}

bool lies_under(const std::vector<std::string>& path, const fs::path& root) {
  const auto root_parts = split_native(root.native());
  return root_parts.size() <= path.size() && std::equal(root_parts.begin(), root_parts.end(), path.begin());
}

}  // namespace

bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  return lies_under(split_native(path.native()), root);
}

std::string display_path(const std::filesystem::path& path) { return common::utf8_lossy(path.native()); }

std::string ResolvedPath::display() const { return display_path(path); }

Expected<std::filesystem::path, PathError> canonicalize_path(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) {
    const auto reason = common::IoError::from_kind(std::string(kNulInName)).text();
    return unexpected(PathError::unresolvable(display_path(path), reason));
  }
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(native.c_str(), nullptr), &std::free);
  if (!resolved) return unexpected(PathError::unresolvable(display_path(path), common::IoError::last().text()));
  return std::filesystem::path(resolved.get());
}

Expected<ResolvedPath, PathError> resolve_path(const std::vector<std::filesystem::path>& roots,
                                               std::string_view input) {
  const std::string_view trimmed = common::trim_white_space(input);
  if (trimmed.empty()) return unexpected(PathError::empty());
  // Two leading separators in any spelling: a network share or a device namespace.
  if (trimmed.size() >= 2 && is_separator(trimmed[0]) && is_separator(trimmed[1])) {
    return unexpected(PathError::unsupported_form(std::string(input)));
  }

  const bool absolute = is_separator(trimmed[0]);
  std::vector<std::string> parts = split_input(trimmed);
  if (auto checked = check_input_components(parts, absolute, input); !checked) return unexpected(checked.error());
  // Absolute paths here start with `/`; a leading backslash is the root-relative form of the
  // drive-letter world, whose drive is unknown.
  if (trimmed[0] == '\\') return unexpected(PathError::unsupported_form(std::string(input)));
  if (!absolute) {
    if (roots.empty()) return unexpected(PathError::relative(std::string(input)));
    std::vector<std::string> joined = split_native(roots.front().native());
    joined.insert(joined.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
    parts = std::move(joined);
  }

  // A name that does not exist may still be a dangling symbolic link: writing through it would
  // land wherever it points, so it is followed (a relative target against the link's folder)
  // and the target resolved in its place, up to the kernel's own number of hops. Link targets
  // are this system's paths: only `/` separates their components.
  for (int hops = 0;; ++hops) {
    auto located = locate(parts, input);
    if (!located) return unexpected(std::move(located.error()));

    std::string result = std::move(located->existing);
    if (located->missing.empty()) {
      // Reading or writing a device, FIFO or socket is never what a file tool means; a FIFO
      // would even block. Refused from its metadata alone, without opening it.
      if (is_device_form(result)) return unexpected(PathError::unsupported_form(std::string(input)));
    } else {
      std::string first = result;
      append_component(first, located->missing.front());
      if (is_symlink(first)) {
        if (hops >= kMaxLinkHops) {
          return unexpected(PathError::unresolvable(std::string(input), common::IoError::from_errno(ELOOP).text()));
        }
        auto target = read_link(first);
        if (!target) return unexpected(PathError::unresolvable(common::utf8_lossy(first), target.error().text()));
        std::vector<std::string> next =
            (!target->empty() && target->front() == '/') ? std::vector<std::string>{} : split_native(result);
        for (auto& name : split_native(*target)) next.push_back(std::move(name));
        next.insert(next.end(), std::make_move_iterator(located->missing.begin() + 1),
                    std::make_move_iterator(located->missing.end()));
        parts = std::move(next);
        continue;
      }
      for (const auto& name : located->missing) append_component(result, name);
    }

    const auto result_parts = split_native(result);
    const bool inside =
        std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return lies_under(result_parts, root); });
    return ResolvedPath{fs::path(std::move(result)), inside};
  }
}

Expected<std::filesystem::path, PathError> check_path_components(const std::filesystem::path& folder) {
  auto canonical = canonicalize_path(folder);
  if (!canonical) return canonical;
  for (const auto& name : split_native(canonical->native())) {
    const bool bad_character = std::any_of(name.begin(), name.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || std::string_view("\"*:<>?\\|").find(c) != std::string_view::npos;
    });
    if (bad_character || name.back() == '.' || name.back() == ' ' || has_reserved_stem(name)) {
      return unexpected(PathError::reserved_name(display_path(folder)));
    }
  }
  return canonical;
}

}  // namespace quorvel::policy
