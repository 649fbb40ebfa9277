#include "tools/git/runner.hpp"

namespace quorvel::tools::git {

// Placeholder until the shared child-process spawner lands: every run fails to start.
boost::asio::awaitable<Expected<GitExit, GitRunFailure>> spawn_git(GitRun) {
  co_return unexpected(GitRunFailure{GitRunFailure::Kind::Start, "process start not available"});
}

}  // namespace quorvel::tools::git
