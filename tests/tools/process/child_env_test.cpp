#include "tools/process/child_env.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tools/process/secret_env.hpp"

namespace quorvel::tools::process {
namespace {

using platform::Environment;

TEST(SecretEnvName, MatchesTheSecretWordsAnywhereInAnyCase) {
  for (const char* name :
       {"GITHUB_TOKEN", "db_password", "AWS_SECRET_ACCESS_KEY", "MY_APIKEY", "TOKENIZERS_PARALLELISM",
        "npm_config__auth_passwd", "OPENAI_API_KEY", "SSH_PRIVATE_KEY", "AZURE_CREDENTIALS", "AWS_ACCESS_KEY_ID"}) {
    EXPECT_TRUE(is_secret_env_name(name)) << name;
  }
  for (const char* name : {"PATH", "HOME", "KEYBOARD_LAYOUT", "PASS", "API", "TOKE_N", ""}) {
    EXPECT_FALSE(is_secret_env_name(name)) << name;
  }
}

TEST(ChildEnvironment, GitSafetyComesAfterTheUsersOwnEntries) {
  Environment none;
  add_git_safety(none);
  EXPECT_EQ(none.to_strings(), (std::vector<std::string>{"GIT_CONFIG_KEY_0=core.fsmonitor", "GIT_CONFIG_VALUE_0=false",
                                                         "GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_1=safe.bareRepository",
                                                         "GIT_CONFIG_VALUE_1=explicit"}));
  Environment users;
  users.set("GIT_CONFIG_COUNT", "2");
  users.set("GIT_CONFIG_KEY_0", "a.b");
  users.set("GIT_CONFIG_VALUE_0", "1");
  users.set("GIT_CONFIG_KEY_1", "c.d");
  users.set("GIT_CONFIG_VALUE_1", "2");
  add_git_safety(users);
  EXPECT_EQ(users.get("GIT_CONFIG_COUNT"), "4");
  EXPECT_EQ(users.get("GIT_CONFIG_KEY_1"), "c.d");
  EXPECT_EQ(users.get("GIT_CONFIG_KEY_2"), "core.fsmonitor");
  EXPECT_EQ(users.get("GIT_CONFIG_VALUE_2"), "false");
  EXPECT_EQ(users.get("GIT_CONFIG_KEY_3"), "safe.bareRepository");
  EXPECT_EQ(users.get("GIT_CONFIG_VALUE_3"), "explicit");
}

TEST(ChildEnvironment, ShellRunSetsItsVariablesAndDropsSecrets) {
  Environment base;
  base.set("PATH", "/usr/bin:/bin");
  base.set("GITHUB_TOKEN", "t");
  base.set("NO_COLOR", "0");
  const auto env = shell_run_environment(base);
  EXPECT_EQ(env.get("PATH"), "/usr/bin:/bin");
  EXPECT_EQ(env.get("NO_COLOR"), "1");
  EXPECT_EQ(env.get("CARGO_TERM_COLOR"), "never");
  EXPECT_EQ(env.get("GIT_TERMINAL_PROMPT"), "0");
  EXPECT_EQ(env.get("GIT_PAGER"), "");
  EXPECT_EQ(env.get("GIT_CONFIG_COUNT"), "2");
  EXPECT_EQ(env.get("GITHUB_TOKEN"), std::nullopt);
}

TEST(ChildEnvironment, SessionBaseLayersReplaceSkipUsernameAndAppendThePath) {
  Environment base;
  base.set("PATH", "/usr/bin");
  base.set("LANG", "C");
  base.set("USERNAME", "me");
  const auto env = session_base_environment(base, {{"LANG", "en_US.UTF-8"}, {"USERNAME", "other"}, {"EDITOR", "vi"}},
                                            {{"EDITOR", "nano"}, {"PATH", "/home/u/bin"}});
  EXPECT_EQ(env.to_strings(),
            (std::vector<std::string>{"PATH=/usr/bin:/home/u/bin", "LANG=en_US.UTF-8", "USERNAME=me", "EDITOR=nano"}));
}

TEST(ChildEnvironment, SessionScrubsASecretThatArrivesThroughTheUserLayer) {
  test::TempDir config;
  config.file("environment.d/50-tools.conf", "LAYER_API_KEY=from-layer\nLAYER_VISIBLE=yes\nPATH=/opt/layer/bin\n");
  const char* previous = std::getenv("XDG_CONFIG_HOME");
  const std::string kept = previous ? previous : "";
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  ::setenv("QUORVEL_TEST_PASSWORD", "own", 1);
  const auto env = session_environment();
  ::unsetenv("QUORVEL_TEST_PASSWORD");
  if (previous)
    ::setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");

  EXPECT_EQ(env.get("LAYER_API_KEY"), std::nullopt);
  EXPECT_EQ(env.get("QUORVEL_TEST_PASSWORD"), std::nullopt);
  EXPECT_EQ(env.get("LAYER_VISIBLE"), "yes");
  EXPECT_TRUE(env.get("PATH")->ends_with(":/opt/layer/bin"));
  EXPECT_EQ(env.get("NO_COLOR"), std::nullopt);
  EXPECT_EQ(env.get("CARGO_TERM_COLOR"), "never");
  EXPECT_EQ(env.get("GIT_CONFIG_KEY_0"), "core.fsmonitor");
  EXPECT_EQ(env.get("GIT_CONFIG_KEY_1"), "safe.bareRepository");
}

}  // namespace
}  // namespace quorvel::tools::process
