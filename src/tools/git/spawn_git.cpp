#include <cerrno>
#include <memory>

#include "common/runtime.hpp"
#include "platform/child_run.hpp"
#include "platform/environment.hpp"
#include "tools/git/runner.hpp"
#include "tools/process/child_env.hpp"

namespace quorvel::tools::git {
namespace {

constexpr std::size_t kReadSize = 65536;

std::string start_failure_text(const platform::SpawnError& error) {
  if (error.step == platform::SpawnError::Step::Exec && error.error.code() == ENOENT) return "program not found";
  return error.error.text();
}

// The domain, on the blocking pool: setting it up reads the disk (PATH folders, /run, git's
// configuration) and may add to the environment. A plain function, so that no lambda captures
// into the coroutine's frame (g++ 12).
using DrawnDomain = std::pair<std::shared_ptr<const platform::ContainmentRules>, platform::Environment>;
asio::awaitable<Expected<DrawnDomain, common::Error>> draw_domain(
    DomainKind kind, std::vector<std::filesystem::path> roots, platform::Environment environment) {
  return common::run_blocking([kind, roots = std::move(roots), environment = std::move(environment)]() mutable {
    auto rules = set_up_domain(kind, hold_roots(roots), environment);
    return DrawnDomain{std::move(rules), std::move(environment)};
  });
}

}  // namespace

asio::awaitable<Expected<GitExit, GitRunFailure>> spawn_git(GitRun run) {
  platform::ChildRun child;
  child.options.program = "git";
  child.options.args = {"-C", run.dir.string()};
  child.options.args.insert(child.options.args.end(), run.args.begin(), run.args.end());
  child.options.environment = platform::Environment::current();
  for (const auto& [name, value] : run.environment) child.options.environment.set(name, value);
  for (const auto& [key, value] : run.config) process::add_git_config(child.options.environment, key, value);
  // As a shell's: what git starts (hooks, filters, helpers) cannot print a secret-named variable.
  process::remove_secrets(child.options.environment);
  if (run.domain != DomainKind::None) {
    auto building = draw_domain(run.domain, run.roots, std::move(child.options.environment));
    auto built = co_await std::move(building);
    if (!built) co_return unexpected(GitRunFailure{GitRunFailure::Kind::Start, built.error().message()});
    child.options.containment = std::move(built->first);
    child.options.environment = std::move(built->second);
  }
  // One limit for the exit and both pipes' ends together: whatever git started (filters, hooks,
  // helpers) is in its job and ends with it.
  child.limit = run.limit;
  child.read_size = kReadSize;
  auto out = std::make_shared<GitCapture>(std::move(run.out));
  auto err = std::make_shared<GitCapture>(GitCapture::whole());
  child.out = [out](std::string_view chunk) { out->append(chunk); };
  child.err = [err](std::string_view chunk) { err->append(chunk); };

  auto running = platform::run_to_end(std::move(child));
  auto ran = co_await std::move(running);
  if (!ran) {
    const platform::ChildRunFailure& failure = ran.error();
    if (failure.step == platform::ChildRunFailure::Step::Wait) {
      co_return unexpected(GitRunFailure{GitRunFailure::Kind::Start, failure.wait.text()});
    }
    const auto kind = failure.start.step == platform::SpawnError::Step::Argument ? GitRunFailure::Kind::Argument
                                                                                 : GitRunFailure::Kind::Start;
    co_return unexpected(GitRunFailure{kind, start_failure_text(failure.start)});
  }
  if (!ran->status || !ran->drained) co_return unexpected(GitRunFailure{GitRunFailure::Kind::TimedOut, {}});
  if (ran->read_failed) co_return unexpected(GitRunFailure{GitRunFailure::Kind::Start, "reading its output failed"});
  if (out->overflowed() || err->overflowed()) co_return unexpected(GitRunFailure{GitRunFailure::Kind::TooLarge, {}});
  GitExit exit;
  exit.code = ran->status->code.value_or(-1);
  exit.output.out = out->finish();
  exit.output.err = err->finish();
  co_return exit;
}

}  // namespace quorvel::tools::git
