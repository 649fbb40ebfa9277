/*
 * Installs the running program for the current user and builds the desktop entries. install_self
 * first checks, through install_dir, running_program and runs_from, whether this copy already runs
 * from the install folder. If it does not, and the start is not portable, it copies the program
 * with copy_program and writes the icon. It then writes the menu entry and the autostart file
 * through write_entry, releases the instance lock and starts the installed copy with the launcher
 * from InstallEnv. The entry texts come from menu_entry_text and autostart_entry_text, whose Exec
 * values are built by command_line. Every step returns an Expected, and the first failure ends the
 * install with an error dialog.
 */
#include "desktop/install.hpp"

#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include "common/product.hpp"
#include "desktop/desktop_entry.hpp"
#include "desktop/own_files.hpp"
#include "desktop/switches.hpp"
#include "desktop/tray_image.hpp"
#include "platform/environment.hpp"
#include "platform/file_copy.hpp"
#include "platform/folders.hpp"

namespace quorvel::desktop {

namespace fs = std::filesystem;
using common::Error;
using common::IoError;

namespace {

// Entries and the icon are readable by all; only the program copy gets execute bits
// (kProgramMode).
constexpr mode_t kEntryMode = 0644;
constexpr mode_t kProgramMode = 0755;

// Keeps only the system error's text, so the I/O helpers' failures fit the Expected<void, Error>
// returns.
Error io(const IoError& error) { return Error(error.text()); }

// Plain switches are written bare; anything else is quoted.
bool needs_quotes(std::string_view argument) {
  // An empty argument is quoted, otherwise it would vanish from the Exec line.
  if (argument.empty()) return true;
  for (const char c : argument) {
    // Only ASCII letters, digits and -_=./ count as plain; a space, a quote or any non-ASCII byte
    // forces quoting. Example: --background stays bare, and "a b" is quoted.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '=' || c == '.' || c == '/';
    if (!plain) return true;
  }
  return false;
}

// Exec value: the program always quoted, the switches bare.
std::string command_line(const fs::path& program, std::string_view argument = {}) {
  // The program path is always quoted for Exec. The whole line is then escaped as a desktop-entry
  // string, so Exec quoting comes first and string escaping second.
  std::string line = quote_exec_argument(program.native());
  // An empty argument adds nothing here, so needs_quotes' empty case never arises on this path.
  if (!argument.empty()) line += " " + (needs_quotes(argument) ? quote_exec_argument(argument) : std::string(argument));
  return escape_entry_string(line);
}

// Returns 2*bytes hex digits from getrandom; bytes may not exceed 16, the buffer's size.
std::string random_hex(std::size_t bytes) {
  std::array<unsigned char, 16> raw{};
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    // An interrupted call is retried.
    if (n < 0 && errno == EINTR) continue;
    // On another failure or a zero return the loop stops; the unfilled bytes stay zero and the
    // output keeps its full length.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  // Each byte becomes two lowercase digits, so 6 bytes give a 12-character name part.
  for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", raw[i]);
  return out;
}

// A temporary copy in the install folder, made executable, renamed over the target: a running
// installed copy keeps its old file, and a reader never sees half a program.
Expected<void, IoError> copy_program(const fs::path& source, const fs::path& target) {
  // Up to 16 temporary names are tried. A name clash (EEXIST from the create-new copy) moves on to
  // the next name, and any other copy error is returned at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // The temporary file lies in the target's folder, so the rename stays on one file system; the
    // leading dot keeps it out of plain listings.
    const fs::path temp = target.parent_path() / fmt::format(".{}-{}.tmp", kProgramName, random_hex(6));
    auto copied = platform::copy_file(source, temp, platform::CopyMode::CreateNew);
    if (!copied && copied.error().code() == EEXIST) continue;
    if (!copied) return copied;
    // chmod comes before rename, so the target never names a file without execute bits. On either
    // failure the error is captured before unlink can change errno, and the temporary file is
    // removed.
    if (::chmod(temp.c_str(), kProgramMode) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
      const IoError error = IoError::last();
      ::unlink(temp.c_str());
      return unexpected(error);
    }
    return {};
  }
  // Sixteen clashes in a row end with EEXIST.
  return unexpected(IoError::from_errno(EEXIST));
}

// Creates the entry's folder with its parents, then writes the file atomically with mode 0644;
// both failures become plain Errors.
Expected<void, Error> write_entry(const fs::path& path, const std::string& text) {
  if (auto made = create_private_folders(path.parent_path()); !made) return unexpected(io(made.error()));
  if (auto written = write_file_atomically(path, text, kEntryMode); !written) return unexpected(io(written.error()));
  return {};
}

}  // namespace

// The path derives from the home folder alone. The data and configuration folders are required
// too, because the menu entry and autostart file live under them.
Expected<fs::path, Error> install_dir() {
  auto home = platform::home_dir();
  if (!home || !platform::data_home() || !platform::config_home()) {
    return unexpected(Error("cannot locate the user's folders"));
  }
  return *home / ".local" / "lib" / kProgramName;
}

std::optional<fs::path> menu_entry_path() {
  auto data = platform::data_home();
  if (!data) return std::nullopt;
  return *data / "applications" / kEntryFileName;
}

std::optional<fs::path> autostart_entry_path() {
  auto config = platform::config_home();
  if (!config) return std::nullopt;
  return *config / "autostart" / kEntryFileName;
}

Expected<fs::path, Error> running_program() {
  std::error_code error;
  // /proc/self/exe names the executable file itself, even when it was started through a link.
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  // The failure keeps the system error's text as its cause.
  if (error) return unexpected(Error("cannot locate this program", Error(IoError::from_errno(error.value()).text())));
  return path;
}

bool runs_from(const fs::path& running, const fs::path& installed) {
  std::error_code error;
  // Canonicalising needs both files to exist, so a missing installed copy means "not running from
  // it".
  const fs::path a = fs::canonical(running, error);
  if (error) return false;
  const fs::path b = fs::canonical(installed, error);
  if (error) return false;
  return a.native() == b.native();
}

std::string menu_entry_text(const fs::path& folder, std::uintmax_t size_bytes) {
  const fs::path program = folder / kProgramName;
  // Whole KiB, rounded down and capped at the 32-bit maximum: 5,000,000 bytes give 4882.
  const std::uintmax_t kib = size_bytes / 1024;
  const std::uint32_t size = kib > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                             : static_cast<std::uint32_t>(kib);
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Quorvel\n";
  text += "Comment=Lets your AI assistant use tools on this computer\n";
  text += "Icon=" + escape_entry_string((folder / kIconFileName).native()) + "\n";
  text += "Exec=" + command_line(program) + "\n";
  text += "Terminal=false\n";
  text += "Categories=Utility;\n";
  text += "Actions=Uninstall;\n";
  // The X-Quorvel keys keep the install facts (version, location, size, icon) in the menu entry
  // itself.
  text += "X-Quorvel-DisplayVersion=" + std::string(common::kProductVersion) + "\n";
  text += "X-Quorvel-Publisher=Quorvel\n";
  text += "X-Quorvel-DisplayIcon=" + escape_entry_string(program.native()) + "\n";
  text += "X-Quorvel-InstallLocation=" + escape_entry_string(folder.native()) + "\n";
  text += "X-Quorvel-URLInfoAbout=" + escape_entry_string(QUORVEL_DEFAULT_RELAY) + "\n";
  text += "X-Quorvel-NoModify=1\n";
  text += "X-Quorvel-NoRepair=1\n";
  text += fmt::format("X-Quorvel-EstimatedSize={}\n", size);
  text += "\n";
  text += "[Desktop Action Uninstall]\n";
  text += "Name=Uninstall Quorvel\n";
  // The Uninstall action runs the installed program with the uninstall switch, written bare when
  // it is plain.
  text += "Exec=" + command_line(program, kUninstallSwitch) + "\n";
  return text;
}

std::string autostart_entry_text(const fs::path& folder) {
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Quorvel\n";
  text += "Icon=" + escape_entry_string((folder / kIconFileName).native()) + "\n";
  // Unlike the menu entry, Exec carries the background switch and there is no action.
  text += "Exec=" + command_line(folder / kProgramName, kBackgroundSwitch) + "\n";
  text += "Terminal=false\n";
  return text;
}

// Turning on writes an entry naming the install folder's copy whether or not that copy exists;
// turning off unlinks the file.
Expected<void, Error> set_start_with_windows(bool on) {
  auto path = autostart_entry_path();
  if (on) {
    auto folder = install_dir();
    if (!folder) return unexpected(folder.error());
    if (!path) return unexpected(Error("cannot locate the user's folders"));
    return write_entry(*path, autostart_entry_text(*folder));
  }
  if (!path) return {};  // no configuration folder: there is no file to remove
  // A file that is already gone counts as removed.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return unexpected(io(IoError::last()));
  return {};
}

bool start_with_windows_enabled() {
  auto path = autostart_entry_path();
  if (!path) return false;
  struct stat info {};
  // A bounded read: an autostart file is a few lines.
  if (::stat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > 64 * 1024) return false;
  // A parse failure or a missing [Desktop Entry] group leaves enabled false.
  GKeyFile* file = g_key_file_new();
  bool enabled = false;
  if (g_key_file_load_from_file(file, path->c_str(), G_KEY_FILE_NONE, nullptr) &&
      g_key_file_has_group(file, G_KEY_FILE_DESKTOP_GROUP)) {
    gchar* type = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_TYPE, nullptr);
    // A missing or malformed Hidden key reads as false, so only Hidden=true disables a valid
    // entry.
    const bool hidden = g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr);
    enabled = type != nullptr && std::string_view(type) == G_KEY_FILE_DESKTOP_TYPE_APPLICATION && !hidden;
    // g_free accepts null, so a missing Type needs no separate path.
    g_free(type);
  }
  g_key_file_free(file);
  return enabled;
}

Expected<pid_t, IoError> launch_detached(const fs::path& program, std::span<const std::string> arguments) {
  // argv is the program path, then the arguments, then a null terminator; its pointers point into
  // texts, which outlives the spawn.
  std::vector<std::string> texts{program.native()};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The child's standard input is /dev/null; standard output and error are inherited.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // A new session detaches the child from this process's session and controlling terminal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  // The installed copy starts from the user's environment, as a start from the menu would.
  platform::ExecEnvironment environment(platform::Environment::current());
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, hence from_errno(failed).
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environment.envp());
  // Both attribute objects are destroyed whether or not the spawn succeeded; the child is never
  // waited for here.
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return unexpected(IoError::from_errno(failed));
  return pid;
}

// Returns nothing to go on, 1 after any failure, and 0 once the installed copy has started.
std::optional<int> install_self(bool portable, InstanceLock& lock, const InstallEnv& env) {
  // 1. Already where it belongs: go on.
  auto folder = install_dir();
  // An empty env.program means the real running file.
  auto running = env.program.empty() ? running_program() : Expected<fs::path, Error>(env.program);
  // When the folder or the program cannot be found, this shortcut is skipped. A portable start
  // still goes on, and any other start reaches the install, which reports the error.
  if (folder && running && runs_from(*running, *folder / kProgramName)) return std::nullopt;
  // 2. A portable start stays where it is.
  if (portable) return std::nullopt;

  // 3. Install: copy, menu entry, autostart file; the first failure ends it.
  auto installed = [&]() -> Expected<fs::path, Error> {
    // The lambda runs at once, and errors held over from step 1 surface here first.
    if (!running) return unexpected(running.error());
    if (!folder) return unexpected(folder.error());
    if (auto made = create_private_folders(*folder); !made) return unexpected(io(made.error()));
    const fs::path target = *folder / kProgramName;
    if (auto copied = copy_program(*running, target); !copied) {
      return unexpected(Error(fmt::format("cannot copy Quorvel to {}", target.string()), io(copied.error())));
    }
    // The menu entry and the autostart file name the icon beside the program; the uninstaller
    // removes it with the folder.
    const fs::path icon = *folder / kIconFileName;
    if (auto written = write_file_atomically(icon, kTrayIconSvg, kEntryMode); !written) {
      return unexpected(Error(fmt::format("cannot write the icon {}", icon.string()), io(written.error())));
    }
    auto entry = menu_entry_path();
    if (!entry) return unexpected(Error("cannot locate the user's folders"));
    struct stat info {};
    // The size is read from the copied target; a failed stat records 0 rather than ending the
    // install.
    const std::uintmax_t size = ::stat(target.c_str(), &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
    if (auto written = write_entry(*entry, menu_entry_text(*folder, size)); !written)
      return unexpected(written.error());
    // The autostart file is written last, so a failure earlier in the install writes no autostart
    // entry; files already written stay.
    if (auto autostart = set_start_with_windows(true); !autostart) return unexpected(autostart.error());
    return target;
  }();
  if (!installed) {
    env.dialogs->show_error(fmt::format("Quorvel could not be installed: {:#}", installed.error()));
    // The lock is released on this exit too, as every exit code requires.
    lock.release();
    return 1;
  }

  // 4. Let the installed copy take the lock, start it and end here.
  lock.release();
  const std::array<std::string, 1> arguments{std::string(kFirstRunSwitch)};
  auto started = env.launch(*installed, arguments);
  if (!started) {
    // The installed files stay in place; only the start failed.
    env.dialogs->show_error(fmt::format("Quorvel was installed but could not start: {}", started.error().text()));
    return 1;
  }
  return 0;
}

}  // namespace quorvel::desktop
