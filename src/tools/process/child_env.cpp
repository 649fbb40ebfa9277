/*
 * Builds child environments in layers: first a base, then git configuration pairs appended after
 * the user's own, and for shell runs and sessions the secret scrub last, so nothing added earlier
 * escapes it.
 */
#include "tools/process/child_env.hpp"

#include <string>

#include "common/parse_number.hpp"
#include "tools/git/runner.hpp"
#include "tools/process/secret_env.hpp"

namespace quorvel::tools::process {

void add_git_config(platform::Environment& env, std::string_view key, std::string_view value) {
  std::size_t count = 0;
  // Example: with GIT_CONFIG_COUNT=2, this writes KEY_2 and VALUE_2 and sets the count to 3; a
  // missing or unparsable count starts at index 0.
  if (auto text = env.get("GIT_CONFIG_COUNT")) count = common::parse_number<std::size_t>(*text).value_or(0);
  const std::string index = std::to_string(count);
  env.set("GIT_CONFIG_KEY_" + index, key);
  env.set("GIT_CONFIG_VALUE_" + index, value);
  env.set("GIT_CONFIG_COUNT", std::to_string(count + 1));
}

void add_git_safety(platform::Environment& env) {
  for (const auto& [key, value] : git::safe_git_config()) add_git_config(env, key, value);
}

void remove_secrets(platform::Environment& env) { env.remove_if(is_secret_env_name); }

platform::Environment child_environment(platform::Environment base) {
  add_git_safety(base);
  return base;
}

platform::Environment shell_run_environment(platform::Environment base) {
  base.set("NO_COLOR", "1");
  base.set("CARGO_TERM_COLOR", "never");
  base.set("GIT_TERMINAL_PROMPT", "0");
  base.set("GIT_PAGER", "");
  // The git safety comes after the colour and prompt settings and before the scrub, so
  // remove_secrets sees every variable added here.
  add_git_safety(base);
  remove_secrets(base);
  return base;
}

platform::Environment session_base_environment(platform::Environment base,
                                               const std::vector<platform::Environment::Entry>& machine_layer,
                                               const std::vector<platform::Environment::Entry>& user_layer) {
  for (const auto& [name, value] : machine_layer) {
    // A USERNAME from the machine layer is skipped; the user layer may still set it.
    if (name != "USERNAME") base.set(name, value);
  }
  for (const auto& [name, value] : user_layer) {
    if (name == "PATH") {
      const auto so_far = base.get("PATH");
      // A missing or empty PATH takes the user value alone, so there is no leading ':'; e.g.
      // /usr/bin plus ~/bin gives /usr/bin:~/bin.
      base.set("PATH", so_far && !so_far->empty() ? std::string(*so_far) + ":" + value : value);
    } else {
      base.set(name, value);
    }
  }
  return base;
}

platform::Environment session_environment() {
  auto own = platform::Environment::current();
  auto machine = platform::machine_environment_layer();
  auto user = platform::user_environment_layer(own);
  auto env = session_base_environment(std::move(own), machine, user);
  env.set("CARGO_TERM_COLOR", "never");
  env.set("GIT_TERMINAL_PROMPT", "0");
  env.set("GIT_PAGER", "");
  add_git_safety(env);
  remove_secrets(env);
  return env;
}

}  // namespace quorvel::tools::process
