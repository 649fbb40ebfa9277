/*
 * Runs the built program and its surroundings for end-to-end tests. ProgramHome makes a throwaway
 * folder tree that stands in for home and the XDG folders, with a default browser that only
 * records the addresses it is asked to open; ProgramProcess starts the program with that home's
 * environment and reaps it. TrayHost runs a Python StatusNotifier host that writes registered
 * items to a file and, per call, prints a menu layout or clicks an entry. DrivenRelay puts
 * scripted connections on a TestRelay so a test can queue messages for the newest connection and
 * wait for its replies.
 */
#include "support/program_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "support/temp_home.hpp"

extern char** environ;

namespace quorvel::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// mkdtemp replaces the trailing XXXXXX of the pattern in place with a unique name and creates the
// folder; failure throws.
fs::path make_temp_folder(const char* pattern) {
  std::string name = (fs::temp_directory_path() / pattern).string();
  if (::mkdtemp(name.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return name;
}

// The char* arrays point into argv and env, which outlive the call. An empty env means the child
// inherits this process's environment. argv[0] is used as the path itself, with no PATH search.
// With output, the child's standard output goes to that file, truncated; standard error stays
// shared.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::optional<fs::path>& output = {}) {
  std::vector<char*> raw_argv;
  for (const auto& arg : argv) raw_argv.push_back(const_cast<char*>(arg.c_str()));
  raw_argv.push_back(nullptr);
  std::vector<char*> raw_env;
  for (const auto& entry : env) raw_env.push_back(const_cast<char*>(entry.c_str()));
  raw_env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (output) ::posix_spawn_file_actions_addopen(&actions, 1, output->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int error =
      ::posix_spawn(&pid, raw_argv[0], &actions, nullptr, raw_argv.data(), env.empty() ? environ : raw_env.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::system_error(error, std::generic_category(), "posix_spawn " + argv[0]);
  return pid;
}

/// Runs a command to its end; its exit code (-1 for a signal) and standard output.
std::pair<int, std::string> run_capture(const std::vector<std::string>& argv, const fs::path& scratch) {
  const fs::path out = scratch / "capture.out";
  const pid_t pid = spawn(argv, {}, out);
  int status = 0;
  // Retries a wait that a signal interrupted.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out)};
}

// The StatusNotifier host script beside this file's sources.
fs::path host_script() {
  // When QUORVEL_TEST_SOURCE_DIR is set, it is taken as a folder directly inside the tests folder;
  // otherwise the tests folder is two levels above this source file.
  const char* source = std::getenv("QUORVEL_TEST_SOURCE_DIR");
  fs::path tests = source ? fs::path(source).parent_path() : fs::path(__FILE__).parent_path().parent_path();
  return tests / "support" / "sni_host.py";
}

}  // namespace

// ---- ProgramHome ----

ProgramHome::ProgramHome() : root_(make_temp_folder("quorvel-program.XXXXXX")) {
  for (const char* folder : {"home", "config", "data", "cache", "state", "workspace"}) {
    fs::create_directories(root_ / folder);
  }
  // A default browser for http and https that only records the address.
  const fs::path browser = root_ / "browser.sh";
  // The script appends its first argument as one line to opened.txt, which opened_addresses()
  // splits back into lines.
  write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (root_ / "opened.txt").string() + "'\n");
  fs::permissions(browser, fs::perms::owner_all);
  // These files sit under data and config, which environment() makes XDG_DATA_HOME and
  // XDG_CONFIG_HOME.
  write_file(root_ / "data" / "applications" / "quorvel-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
  write_file(root_ / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=quorvel-test-browser.desktop\n"
             "x-scheme-handler/https=quorvel-test-browser.desktop\n");
}

ProgramHome::~ProgramHome() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

fs::path ProgramHome::config_file() const { return root_ / "config" / "quorvel" / "config.toml"; }

// The config lists the workspace as its only root.
void ProgramHome::write_settings(const std::string& relay, const std::string& profile) const {
  write_file(config_file(),
             "relay = \"" + relay + "\"\nprofile = \"" + profile + "\"\nroots = [\"" + workspace().string() + "\"]\n");
}

std::string ProgramHome::log() const { return read_file(root_ / "data" / "quorvel" / "logs" / "quorvel.log"); }

std::vector<std::string> ProgramHome::opened_addresses() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(root_ / "opened.txt"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The inherited variables come first, minus the replaced ones and the XDG_DATA_DIRS and
// XDG_CONFIG_DIRS lists; the replacements follow in name order. The result is never empty, so
// spawn() passes it on rather than falling back to environ.
std::vector<std::string> ProgramHome::environment() const {
  const std::map<std::string, fs::path> replaced = {
      {"HOME", root_ / "home"},
      {"XDG_CONFIG_HOME", root_ / "config"},
      {"XDG_DATA_HOME", root_ / "data"},
      {"XDG_CACHE_HOME", root_ / "cache"},
      {"XDG_STATE_HOME", root_ / "state"},
  };
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto name = text.substr(0, text.find('='));
    if (!replaced.contains(name) && name != "XDG_DATA_DIRS" && name != "XDG_CONFIG_DIRS") env.push_back(text);
  }
  for (const auto& [name, value] : replaced) env.push_back(name + "=" + value.string());
  env.push_back("NO_AT_BRIDGE=1");
  return env;
}

// ---- ProgramProcess ----

ProgramProcess::ProgramProcess(const fs::path& program, const std::vector<std::string>& arguments,
                               const ProgramHome& home) {
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  pid_ = spawn(argv, home.environment());
}

// A process is killed and reaped only if wait_exit() has not seen it exit, so none is left running
// or unreaped.
ProgramProcess::~ProgramProcess() {
  if (!exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// Polls without blocking every 20 ms until the deadline. The code is cached, so later calls return
// at once. A signal gives -1, and a process still running at the deadline gives nothing.
std::optional<int> ProgramProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!exit_code_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  return exit_code_;
}

// ---- TrayHost ----

TrayHost::TrayHost() : folder_(make_temp_folder("quorvel-tray-host.XXXXXX")) {
  // The host inherits this environment. Construction waits at most 20 s for the items.ready marker
  // and goes on without an error if it never appears.
  pid_ = spawn({"/usr/bin/python3", host_script().string(), "watch", (folder_ / "items").string()}, {});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(folder_ / "items.ready") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
}

// Stops the host and reaps it before removing its folder.
TrayHost::~TrayHost() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

bool TrayHost::wait_for_item(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Rereads the whole file on each pass. For example, "b1 /p1 b2 /p2" yields bus b2 and path
    // /p2; an empty file keeps the wait going.
    std::istringstream lines(read_file(folder_ / "items"));
    std::string bus, path;
    // The newest registration counts (a restarted indicator registers again).
    for (std::string b, p; lines >> b >> p;) bus = b, path = p;
    if (!bus.empty()) {
      bus_ = bus;
      path_ = path;
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

json TrayHost::layout() const {
  auto [code, out] = run_capture({"/usr/bin/python3", host_script().string(), "layout", bus_, path_}, folder_);
  // A failing script gives null, and output that is not JSON gives a discarded value, since parse
  // is called without exceptions.
  if (code != 0) return nullptr;
  return json::parse(out, nullptr, false);
}

bool TrayHost::click(const std::vector<std::string>& labels) const {
  std::vector<std::string> argv = {"/usr/bin/python3", host_script().string(), "click", bus_, path_};
  argv.insert(argv.end(), labels.begin(), labels.end());
  // Each label is passed as its own argument; success means the script exited with 0.
  return run_capture(argv, folder_).first == 0;
}

// Returns the first entry whose label matches; entries without a label compare as empty. The
// pointer is valid only as long as menu lives.
const json* menu_item(const json& menu, const std::string& label) {
  if (!menu.is_array()) return nullptr;
  for (const auto& entry : menu) {
    if (entry.value("label", "") == label) return &entry;
  }
  return nullptr;
}

// ---- DrivenRelay ----

struct DrivenRelay::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  // Counts connections that completed the handshake and never decreases; each script's number is
  // its place in that count.
  std::size_t sessions = 0;
  std::deque<json> outbox;  // for the newest connection
  std::vector<json> inbox;  // from the newest connection, since its handshake
  bool stopping = false;
};

DrivenRelay::DrivenRelay() : relay_(), shared_(std::make_shared<Shared>()) {
  // Enough scripts for every restart a test makes; each serves one connection.
  for (int i = 0; i < 32; ++i) {
    // Each script handles one connection. After the handshake it takes the next session number and
    // empties both queues, so messages queued for or received from an earlier connection are
    // dropped.
    relay_.add_script([shared = shared_](RelayConnection& connection) -> asio::awaitable<void> {
      auto hello = co_await TestRelay::handshake(connection);
      if (!hello) co_return;
      std::size_t mine = 0;
      {
        std::lock_guard lock(shared->mutex);
        mine = ++shared->sessions;
        shared->inbox.clear();
        shared->outbox.clear();
      }
      shared->changed.notify_all();
      // The relay's keep-alive: the program drops a link that stays silent for 75 seconds.
      auto next_ping = std::chrono::steady_clock::now() + 20s;
      for (;;) {
        if (std::chrono::steady_clock::now() > next_ping) {
          const json ping = {{"type", "ping"}};
          co_await connection.send_json(ping);
          next_ping = std::chrono::steady_clock::now() + 20s;
        }
        std::deque<json> to_send;
        {
          std::lock_guard lock(shared->mutex);
          if (shared->stopping) co_return;
          // Older connections keep running, but they neither send queued messages nor record what
          // they receive.
          if (shared->sessions == mine) to_send.swap(shared->outbox);
        }
        for (auto& message : to_send) co_await connection.send_json(message);
        // The 50 ms limit makes the loop return to the outbox, the ping and the stop flag at least
        // that often.
        Frame frame = co_await connection.receive(50ms);
        if (frame.kind == Frame::Kind::Ended || frame.kind == Frame::Kind::Close) co_return;
        if (!frame.is_text()) continue;
        // Text that is not JSON is stored as a discarded value, which wait_for() skips because it
        // is not an object.
        json message = json::parse(frame.data, nullptr, false);
        {
          std::lock_guard lock(shared->mutex);
          if (shared->sessions == mine) shared->inbox.push_back(std::move(message));
        }
        shared->changed.notify_all();
      }
    });
  }
}

DrivenRelay::~DrivenRelay() {
  std::lock_guard lock(shared_->mutex);
  // Each script returns on its next pass through the loop.
  shared_->stopping = true;
}

std::size_t DrivenRelay::sessions() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->sessions;
}

bool DrivenRelay::wait_for_sessions(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  // Counts sessions ever started, so the count is reached even after those connections have ended.
  return shared_->changed.wait_for(lock, limit, [&] { return shared_->sessions >= count; });
}

void DrivenRelay::send(json message) {
  std::lock_guard lock(shared_->mutex);
  shared_->outbox.push_back(std::move(message));
}

std::optional<json> DrivenRelay::wait_for(const std::string& type, std::optional<std::uint64_t> call_id,
                                          std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  std::optional<json> found;
  // Matching messages stay in the inbox, so a second wait finds the same first match again. A
  // message without call_id matches as call 0.
  shared_->changed.wait_for(lock, limit, [&] {
    for (const auto& message : shared_->inbox) {
      if (!message.is_object() || message.value("type", "") != type) continue;
      if (call_id && message.value("call_id", std::uint64_t{0}) != *call_id) continue;
      found = message;
      return true;
    }
    return false;
  });
  return found;
}

std::optional<json> DrivenRelay::call(std::uint64_t call_id, const std::string& tool, json arguments,
                                      std::chrono::milliseconds limit) {
  // The call is queued for the newest connection and is dropped if another connection starts
  // before it is sent.
  send(json{{"type", "tool_call"}, {"call_id", call_id}, {"name", tool}, {"arguments", std::move(arguments)}});
  return wait_for("tool_result", call_id, limit);
}

fs::path program_path() {
  if (const char* set = std::getenv("QUORVEL_PROGRAM")) return set;
  // build/<config>/tests/<folder>/<binary> -> build/<config>/src/quorvel
  return fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path() / "src" / "quorvel";
}

}  // namespace quorvel::test
