#include "platform/browser.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/environment.hpp"

namespace quorvel::platform {

namespace {

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Starts one $BROWSER command in a session of its own, with no input and its output discarded.
// The launched browser may run for long: a thread of its own reaps it when it ends.
Expected<void, common::Error> start_command(const std::string& command, const std::string& address) {
  std::vector<std::string> args = split(command, ' ');
  if (args.empty()) return unexpected(common::Error("empty browser command"));
  bool substituted = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    for (std::size_t at = args[i].find("%s"); at != std::string::npos; at = args[i].find("%s", at + address.size())) {
      args[i].replace(at, 2, address);
      substituted = true;
    }
  }
  if (!substituted) args.push_back(address);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  // The browser gets the user's environment, not what Quorvel set for itself.
  ExecEnvironment environment(Environment::current());
  pid_t pid = 0;
  const int code = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environment.envp());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (code != 0) {
    return unexpected(
        common::Error(fmt::format("cannot start {}: {}", args[0], common::IoError::from_errno(code).text())));
  }
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// Runs one GIO launch with a launch context and turns its answer into ours. GIO hands the
// application this process's environment: what Quorvel set for itself alone is taken out again.
template <class Launch>
Expected<void, common::Error> launch_with_context(Launch launch) {
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& name : process_only_variables()) g_app_launch_context_unsetenv(context, name.c_str());
  GError* error = nullptr;
  const bool launched = launch(context, &error) != FALSE;
  g_object_unref(context);
  if (launched) return {};
  std::string message =
      error != nullptr && error->message != nullptr ? error->message : "no application can open the address";
  if (error != nullptr) g_error_free(error);
  return unexpected(common::Error(std::move(message)));
}

Expected<void, common::Error> launch_default(const std::string& address) {
  return launch_with_context([&](GAppLaunchContext* context, GError** error) {
    return g_app_info_launch_default_for_uri(address.c_str(), context, error);
  });
}

}  // namespace

Expected<void, common::Error> open_with_default_app(const std::string& path, const std::string& content_type) {
  // The application is chosen for the type the caller judged, never for what GIO would read from
  // the file again at launch: a file rewritten meanwhile cannot pick another handler.
  GAppInfo* app = g_app_info_get_default_for_type(content_type.c_str(), FALSE);
  if (app == nullptr) return unexpected(common::Error("No application is registered as handling this file"));
  GFile* file = g_file_new_for_path(path.c_str());
  GList files{file, nullptr, nullptr};
  auto launched = launch_with_context(
      [&](GAppLaunchContext* context, GError** error) { return g_app_info_launch(app, &files, context, error); });
  g_object_unref(file);
  g_object_unref(app);
  return launched;
}

Expected<void, common::Error> open_in_browser(const std::string& address) {
  const char* browser = std::getenv("BROWSER");
  if (browser == nullptr || browser[0] == '\0') return launch_default(address);
  Expected<void, common::Error> result = unexpected(common::Error("$BROWSER names no command"));
  for (const auto& command : split(browser, ':')) {
    result = start_command(command, address);
    if (result) return result;
  }
  return result;
}

}  // namespace quorvel::platform
