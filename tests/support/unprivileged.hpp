#pragma once
// Running a piece of a test as a user without special rights, for the permission checks that
// root bypasses (the tests run as root on CI). Only a child process drops root: the test process
// keeps its rights.
#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace quorvel::test {

/// The user and group nobody.
inline constexpr unsigned kNobody = 65534;

/// Runs `body` in a child process that has dropped to user and group `id` (no supplementary
/// groups) and returns the text it produced. Nothing when this process is not root (it cannot
/// drop to another user, and its own rights may let it through: skip the test), or when dropping
/// or the child failed.
inline std::optional<std::string> as_unprivileged(const std::function<std::string()>& body, unsigned id = kNobody) {
  if (::geteuid() != 0) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) ::_exit(2);
    const std::string text = body();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace quorvel::test
