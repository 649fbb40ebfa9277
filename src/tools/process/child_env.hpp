#pragma once
// The environments of Quorvel's children. Every child, git and the probes included, gets
// core.fsmonitor=false and safe.bareRepository=explicit through git's GIT_CONFIG_COUNT variables
// (after any the user set, so they win), so that no git command a child runs starts a
// file-system monitor named by a repository, or takes the configuration of a bare repository
// planted in the workspace. Filters, textconv and the like are not stopped by this: the command
// policy's look at the repository's configuration covers them (authorize_command.hpp).
// Shell commands and terminal sessions also lose every secret-named variable; the scrub runs on
// the final environment, so a secret that arrives through a layer is removed too.
#include <string_view>

#include "platform/environment.hpp"

namespace quorvel::tools::process {

/// Adds one git configuration pair as the next GIT_CONFIG_KEY_n/GIT_CONFIG_VALUE_n pair (after any
/// the user set) and raises GIT_CONFIG_COUNT. An unset or unreadable count counts as 0.
void add_git_config(platform::Environment& env, std::string_view key, std::string_view value);

/// Adds the configuration every git run gets (git::safe_git_config(): core.fsmonitor=false,
/// safe.bareRepository=explicit, gc.auto=0, maintenance.auto=false) as the next
/// GIT_CONFIG_KEY_n/GIT_CONFIG_VALUE_n pairs and raises GIT_CONFIG_COUNT. An unset or unreadable
/// count counts as 0.
void add_git_safety(platform::Environment& env);

/// Any child's environment: `base` (default: this process's own) with the git safety.
platform::Environment child_environment(platform::Environment base = platform::Environment::current());

/// A shell command's environment: this process's environment with NO_COLOR=1,
/// CARGO_TERM_COLOR=never, GIT_TERMINAL_PROMPT=0, GIT_PAGER= and the git safety; then every
/// secret-named variable removed.
platform::Environment shell_run_environment(platform::Environment base = platform::Environment::current());

/// The session base environment: `base` (default: this process's own), then the machine layer
/// (a USERNAME value skipped) replacing values of the same name, then the user layer replacing
/// them too, except that a user PATH is appended to the PATH so far with ':'.
platform::Environment session_base_environment(platform::Environment base,
                                               const std::vector<platform::Environment::Entry>& machine_layer,
                                               const std::vector<platform::Environment::Entry>& user_layer);

/// A terminal session's environment: the session base environment of this process's own
/// environment and the machine and user layers, with CARGO_TERM_COLOR=never,
/// GIT_TERMINAL_PROMPT=0, GIT_PAGER= and the git safety (NO_COLOR is not set); then every
/// secret-named variable removed.
platform::Environment session_environment();

/// Removes every secret-named variable.
void remove_secrets(platform::Environment& env);

}  // namespace quorvel::tools::process
