/*
 * Reads and writes the settings file as TOML. On the read side, parse_settings strips a byte-order
 * mark and parses with toml++, then map_document checks each key's type and fills a Settings
 * record. On the write side, render_settings builds the text, using toml_string for quoting, and
 * replace_file swaps it in through a flushed temporary file and a rename. The public load, save
 * and update functions take one process-wide mutex and then call the *_locked helpers, so a read,
 * change and save happens as one step against other threads.
 */
#include "agent/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <toml++/toml.h>

#include "common/utf.hpp"
#include "platform/folders.hpp"

namespace quorvel::agent {

namespace {

namespace fs = std::filesystem;
using common::Error;
using common::IoError;
using policy::PermissionProfile;

// A settings file is a few hundred bytes; a larger one than this is not read.
constexpr std::size_t kMaxFileBytes = 4 << 20;

// ---- reading ----

// How a value that has the wrong type is described: `invalid type: integer `5`, expected ...`.
std::string describe(const toml::node& node) {
  // Every type not listed, such as the TOML date and time types, falls to the default and is
  // reported as "datetime".
  switch (node.type()) {
    case toml::node_type::string: return fmt::format("string \"{}\"", node.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "datetime";
  }
}

// For example, `profile = 5` gives "invalid type: integer `5`, expected a string for key
// `profile`".
Error invalid_type(const toml::node& node, std::string_view expected, std::string_view key) {
  return Error(fmt::format("invalid type: {}, expected {} for key `{}`", describe(node), expected, key));
}

Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }

Expected<PermissionProfile, Error> read_profile(const toml::node& node) {
  const auto* text = node.as_string();
  if (text == nullptr) return unexpected(invalid_type(node, "a string", "profile"));
  const std::string& value = text->get();
  // The comparison is exact and case-sensitive, so "Developer" is rejected as an unknown variant.
  for (auto profile : {PermissionProfile::ReadOnly, PermissionProfile::Developer, PermissionProfile::FullAccess}) {
    if (value == policy::profile_text(profile)) return profile;
  }
  return unexpected(
      Error(fmt::format("unknown variant `{}`, expected one of `read-only`, `developer`, `full-access`", value)));
}

// One non-string element rejects the whole array. An empty array gives no roots. Paths are kept as
// written, and nothing checks that they exist.
Expected<std::vector<fs::path>, Error> read_roots(const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) return unexpected(invalid_type(node, "a sequence", "roots"));
  std::vector<fs::path> roots;
  for (const auto& element : *array) {
    const auto* text = element.as_string();
    if (text == nullptr) return unexpected(invalid_type(element, "a string", "roots"));
    roots.emplace_back(text->get());
  }
  return roots;
}

Expected<DeviceRecord, Error> read_device(const toml::node& node) {
  const auto* table = node.as_table();
  if (table == nullptr) return unexpected(invalid_type(node, "struct DeviceRecord", "device"));
  DeviceRecord device;
  // Keys other than these two are skipped.
  for (auto [key, field] : {std::pair{"id", &device.id}, std::pair{"account", &device.account}}) {
    const toml::node* value = table->get(key);
    if (value == nullptr) continue;
    const auto* text = value->as_string();
    // Type errors are found before missing keys, so a table holding only `id = 5` reports the bad
    // id, not the missing account.
    if (text == nullptr) return unexpected(invalid_type(*value, "a string", key));
    *field = text->get();
  }
  if (table->get("id") == nullptr) return unexpected(missing_field("id"));
  if (table->get("account") == nullptr) return unexpected(missing_field("account"));
  return device;
}

// The document onto the record: bad values first (in key order), then the first missing key.
Expected<Settings, Error> map_document(const toml::table& document) {
  Settings settings;
  if (const toml::node* relay = document.get("relay")) {
    const auto* text = relay->as_string();
    if (text == nullptr) return unexpected(invalid_type(*relay, "a string", "relay"));
    settings.relay = text->get();
  }
  if (const toml::node* profile = document.get("profile")) {
    auto value = read_profile(*profile);
    if (!value) return unexpected(value.error());
    settings.profile = *value;
  }
  if (const toml::node* roots = document.get("roots")) {
    auto value = read_roots(*roots);
    if (!value) return unexpected(value.error());
    settings.roots = std::move(*value);
  }
  if (const toml::node* device = document.get("device")) {
    auto value = read_device(*device);
    if (!value) return unexpected(value.error());
    settings.device = std::move(*value);
  }
  // Only these three top-level keys are required; `device` may be absent, and unknown keys are
  // ignored. A document with `profile = 1` and no relay reports the profile's type, not the
  // missing relay.
  for (const char* key : {"relay", "profile", "roots"}) {
    if (document.get(key) == nullptr) return unexpected(missing_field(key));
  }
  return settings;
}

// ---- writing ----

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// A basic string when nothing needs escaping, else a literal string when that can hold the text,
// else a basic string with escapes.
std::string toml_string(std::string_view text) {
  // Tab is allowed in both basic and literal strings, so it does not force escaping. For example,
  // `C:\x` becomes the literal 'C:\x', while `it's "x"` contains both quote kinds and is written
  // as "it's \"x\"".
  const bool needs_escape = std::any_of(text.begin(), text.end(), [](char c) {
    return c == '\\' || c == '"' || is_control(static_cast<unsigned char>(c));
  });
  if (!needs_escape) return fmt::format("\"{}\"", text);
  const bool literal_ok = std::none_of(text.begin(), text.end(),
                                       [](char c) { return c == '\'' || is_control(static_cast<unsigned char>(c)); });
  if (literal_ok) return fmt::format("'{}'", text);
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (is_control(static_cast<unsigned char>(c))) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

Error io_error(const IoError& error) { return Error(error.text()); }

// mkdir -p, new folders private to the user: the folder itself first, its parents only when it
// is their absence that stops it.
Expected<void, Error> create_folders(const fs::path& folder) {
  // Recursion stops at an empty path or the filesystem root, where there is nothing left to
  // create.
  if (folder.empty() || folder == folder.root_path()) return {};
  // The requested 0700 is further reduced by the process umask.
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  int code = errno;
  // Only a missing parent leads to creating the parents; after that, the folder itself is tried
  // once more.
  if (code == ENOENT) {
    auto parent = create_folders(folder.parent_path());
    if (!parent) return parent;
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
    code = errno;
  }
  struct stat info {};
  // A folder that already exists counts as success, whether it was there before or another process
  // made it first. The error reported is mkdir's, not stat's.
  if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return unexpected(io_error(IoError::from_errno(code)));
}

// Partial writes are resumed and EINTR is retried. A write that returns zero is treated as a
// failure so the loop cannot spin forever.
Expected<void, IoError> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(IoError::last());
    if (n == 0) return unexpected(IoError::from_kind("failed to write whole buffer"));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The new text goes to a temporary file beside the target, is flushed to disk and then renamed
// over the target, so a crash or a full disk leaves either the old file or the new one.
Expected<void, IoError> replace_file(const fs::path& path, std::string_view text) {
  // The temporary file sits in the target's folder so the rename stays on one filesystem. mkostemp
  // replaces the X's with a unique suffix.
  std::string temp = (path.parent_path() / ".config.toml.quorvel-XXXXXX").string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::last());
  auto fail = [&](IoError error) -> Expected<void, IoError> {
    ::unlink(temp.c_str());
    return unexpected(std::move(error));
  };
  // The file is restricted to its owner before any content is written. Every failure from here on
  // removes the temporary file through `fail`.
  if (::fchmod(fd, 0600) != 0) {
    const IoError error = IoError::last();
    ::close(fd);
    return fail(error);
  }
  auto written = write_all(fd, text);
  if (!written) {
    ::close(fd);
    return fail(written.error());
  }
  // Flushing before the rename means that, after a crash, the target name never points at a file
  // whose data was not yet written.
  if (::fsync(fd) != 0) {
    const IoError error = IoError::last();
    ::close(fd);
    return fail(error);
  }
  if (::close(fd) != 0) return fail(IoError::last());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(IoError::last());
  // Make the rename itself durable; a failure here changes nothing about the new content.
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// A missing file is reported apart from other failures, because the caller treats it as "no
// settings" rather than as an error.
enum class ReadFailure { Missing, Other };

Expected<std::string, std::pair<ReadFailure, IoError>> read_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO with no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int code = errno;
    return unexpected(std::pair{code == ENOENT ? ReadFailure::Missing : ReadFailure::Other, IoError::from_errno(code)});
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const IoError error = IoError::last();
      ::close(fd);
      return unexpected(std::pair{ReadFailure::Other, error});
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The size is checked after each append, so anything over 4 MiB (4 << 20 = 4194304 bytes)
    // fails, even in the middle of a read.
    if (text.size() > kMaxFileBytes) {
      ::close(fd);
      return unexpected(std::pair{ReadFailure::Other,
                                  IoError::from_kind(fmt::format("the file is larger than {} bytes", kMaxFileBytes))});
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

// Both base folders must resolve; each gets the program's own subfolder.
std::optional<AppDirs> app_dirs() {
  auto data = platform::data_home();
  auto config = platform::config_home();
  if (!data || !config) return std::nullopt;
  return AppDirs{*data / "quorvel", *config / "quorvel"};
}

Expected<fs::path, Error> settings_path() {
  auto dirs = app_dirs();
  if (!dirs) return unexpected(Error("cannot locate the user's app data folder"));
  return dirs->config / "config.toml";
}

Settings default_settings() {
  Settings settings;
  settings.relay = QUORVEL_DEFAULT_RELAY;
  settings.profile = PermissionProfile::Developer;
  // Each candidate folder is added only if it is an existing directory. Lookup errors just skip
  // it.
  if (platform::home_dir()) {
    for (auto which : {platform::UserDir::Documents, platform::UserDir::Desktop}) {
      auto folder = platform::user_dir(which);
      std::error_code ignored;
      if (folder && fs::is_directory(*folder, ignored)) settings.roots.push_back(std::move(*folder));
    }
  }
  return settings;
}

Expected<Settings, Error> parse_settings(std::string_view text) {
  // The text is expected to be valid UTF-8 already; only a leading UTF-8 byte-order mark is
  // removed.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return unexpected(Error(fmt::format("{} at line {} column {}", error.description(), error.source().begin.line,
                                        error.source().begin.column)));
  }
  return map_document(document);
}

Expected<std::string, Error> render_settings(const Settings& settings) {
  std::vector<std::string> roots;
  for (const auto& root : settings.roots) {
    // All roots are checked before any text is built, so a bad path produces no partial output.
    if (!common::is_valid_utf8(root.native())) return unexpected(Error("path contains invalid UTF-8 characters"));
    roots.push_back(toml_string(root.native()));
  }
  std::string text;
  text += fmt::format("relay = {}\n", toml_string(settings.relay));
  text += fmt::format("profile = {}\n", toml_string(policy::profile_text(settings.profile)));
  // Zero roots are written as `[]` and a single root inline. Several roots go one per line, each
  // with a trailing comma, which TOML accepts.
  if (roots.empty()) {
    text += "roots = []\n";
  } else if (roots.size() == 1) {
    text += fmt::format("roots = [{}]\n", roots[0]);
  } else {
    text += "roots = [\n";
    for (const auto& root : roots) text += fmt::format("    {},\n", root);
    text += "]\n";
  }
  // The device table is written last because any key after a `[device]` header would belong to
  // that table.
  if (settings.device) {
    text += "\n[device]\n";
    text += fmt::format("id = {}\n", toml_string(settings.device->id));
    text += fmt::format("account = {}\n", toml_string(settings.device->account));
  }
  return text;
}

namespace {

// Every read and write of the settings file in this process goes through this lock, so a
// load-change-save of one writer never interleaves with another's.
std::mutex& settings_lock() {
  // A function-local static is created once and is thread-safe to initialise, so the lock exists
  // before any first use.
  static std::mutex lock;
  return lock;
}

// These are declared here so the public functions below can call them before their definitions.
Expected<std::optional<Settings>, Error> read_settings_locked();
Expected<Settings, Error> load_settings_locked();
Expected<void, Error> save_settings_locked(const Settings& settings);

}  // namespace

Expected<Settings, Error> load_settings() {
  std::lock_guard lock(settings_lock());
  return load_settings_locked();
}

Expected<void, Error> save_settings(const Settings& settings) {
  std::lock_guard lock(settings_lock());
  return save_settings_locked(settings);
}

// `change` runs while the lock is held, so it must not call load_settings, save_settings or
// update_settings itself. If the read fails, `change` is never called. If `change` throws, nothing
// is saved and the lock_guard still releases the lock.
Expected<Settings, Error> update_settings(const std::function<void(Settings&)>& change, const Settings* when_missing) {
  std::lock_guard lock(settings_lock());
  auto read = read_settings_locked();
  if (!read) return unexpected(std::move(read.error()));
  Settings settings;
  if (*read) {
    settings = std::move(**read);
  } else {
    // `when_missing` is copied, so the caller's record is never modified.
    settings = when_missing != nullptr ? *when_missing : default_settings();
  }
  change(settings);
  auto saved = save_settings_locked(settings);
  if (!saved) return unexpected(std::move(saved.error()));
  return settings;
}

namespace {

// The file's settings, or none when there is no file.
Expected<std::optional<Settings>, Error> read_settings_locked() {
  auto path = settings_path();
  if (!path) return unexpected(path.error());
  auto text = read_file(*path);
  if (!text) {
    // A missing file is the only read failure that becomes "no settings"; every other failure is
    // wrapped with the file's path as context.
    if (text.error().first == ReadFailure::Missing) return std::optional<Settings>();
    return unexpected(Error(fmt::format("cannot read {}", path->string()), io_error(text.error().second)));
  }
  // UTF-8 is checked before parsing, so parse_settings only ever receives valid text.
  if (!common::is_valid_utf8(*text)) {
    return unexpected(
        Error(fmt::format("cannot read {}", path->string()), Error("stream did not contain valid UTF-8")));
  }
  auto settings = parse_settings(*text);
  if (!settings) return unexpected(Error(fmt::format("{} is not valid", path->string()), settings.error()));
  return std::optional<Settings>(std::move(*settings));
}

Expected<Settings, Error> load_settings_locked() {
  auto read = read_settings_locked();
  if (!read) return unexpected(std::move(read.error()));
  // When the file exists, its contents are returned as they are; a file that fails to parse is
  // reported and never replaced with defaults.
  if (*read) return std::move(**read);
  // No file: a new one with the defaults.
  Settings defaults = default_settings();
  // If writing the new file fails, the error is returned and the defaults are not handed back.
  auto saved = save_settings_locked(defaults);
  if (!saved) return unexpected(saved.error());
  return defaults;
}

Expected<void, Error> save_settings_locked(const Settings& settings) {
  auto path = settings_path();
  if (!path) return unexpected(path.error());
  // Folders are created before rendering, so a render failure can leave a new, empty configuration
  // folder behind.
  auto created = create_folders(path->parent_path());
  if (!created) return unexpected(created.error());
  auto text = render_settings(settings);
  if (!text) return unexpected(text.error());
  auto replaced = replace_file(*path, *text);
  // The I/O error is kept as the inner cause under "cannot write <path>".
  if (!replaced) return unexpected(Error(fmt::format("cannot write {}", path->string()), io_error(replaced.error())));
  return {};
}

}  // namespace

}  // namespace quorvel::agent
