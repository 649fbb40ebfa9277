#include "tools/process/session_folders.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "common/parse_number.hpp"
#include "platform/proc_file.hpp"

namespace quorvel::tools::process {

namespace {

// More processes than this in one session, and the folders are not listed (a fork storm must not
// make a send slow): the line counts as outside.
constexpr std::size_t kMemberLimit = 256;

struct StatFacts {
  char state = '?';
  pid_t session = 0;
};

// The state and session id of /proc/PID/stat (the fields after the command name).
std::optional<StatFacts> stat_facts(pid_t pid) {
  const auto stat = platform::read_proc_file(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return std::nullopt;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 2);
  StatFacts facts;
  facts.state = rest.front();
  // state, parent, process group, session
  for (int field = 0; field < 3; ++field) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space + 1);
  }
  const auto session = common::parse_number<pid_t>(rest.substr(0, rest.find(' ')));
  if (!session) return std::nullopt;
  facts.session = *session;
  return facts;
}

bool exited(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// The process's current folder; nothing when it cannot be read or no longer exists.
std::optional<std::filesystem::path> current_folder(pid_t pid) {
  std::string target(4096, '\0');
  const std::string link = fmt::format("/proc/{}/cwd", pid);
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  // A removed folder reads as "PATH (deleted)", and a folder of another mount namespace does
  // not start with '/': neither says where the shell is.
  if (target.front() != '/' || target.ends_with(" (deleted)")) return std::nullopt;
  return std::filesystem::path(std::move(target));
}

}  // namespace

std::optional<std::vector<std::filesystem::path>> session_folders(pid_t leader) {
  if (leader <= 0) return std::nullopt;
  const auto facts = stat_facts(leader);
  if (!facts || exited(facts->state) || facts->session != leader) return std::nullopt;
  auto own = current_folder(leader);
  if (!own) return std::nullopt;
  std::vector<std::filesystem::path> folders{std::move(*own)};

  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::size_t members = 0;
  bool unreadable = false;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = common::parse_number<pid_t>(entry->d_name);
    if (!pid || *pid == leader) continue;
    const auto member = stat_facts(*pid);
    if (!member || member->session != leader || exited(member->state)) continue;
    auto folder = current_folder(*pid);
    if (!folder || ++members > kMemberLimit) {
      // A member that ended between the two reads no longer matters.
      if (!folder && !stat_facts(*pid)) continue;
      unreadable = true;
      break;
    }
    if (std::find(folders.begin(), folders.end(), *folder) == folders.end()) folders.push_back(std::move(*folder));
  }
  ::closedir(proc);
  if (unreadable) return std::nullopt;
  return folders;
}

}  // namespace quorvel::tools::process
