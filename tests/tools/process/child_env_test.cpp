#include "tools/process/child_env.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "support/isolated_child.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"
#include "tools/process/run.hpp"
#include "tools/process/secret_env.hpp"
#include "tools/process/start.hpp"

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
  EXPECT_EQ(none.to_strings(),
            (std::vector<std::string>{"GIT_CONFIG_KEY_0=core.fsmonitor", "GIT_CONFIG_VALUE_0=false",
                                      "GIT_CONFIG_COUNT=4", "GIT_CONFIG_KEY_1=safe.bareRepository",
                                      "GIT_CONFIG_VALUE_1=explicit", "GIT_CONFIG_KEY_2=gc.auto", "GIT_CONFIG_VALUE_2=0",
                                      "GIT_CONFIG_KEY_3=maintenance.auto", "GIT_CONFIG_VALUE_3=false"}));
  Environment users;
  users.set("GIT_CONFIG_COUNT", "2");
  users.set("GIT_CONFIG_KEY_0", "a.b");
  users.set("GIT_CONFIG_VALUE_0", "1");
  users.set("GIT_CONFIG_KEY_1", "c.d");
  users.set("GIT_CONFIG_VALUE_1", "2");
  add_git_safety(users);
  EXPECT_EQ(users.get("GIT_CONFIG_COUNT"), "6");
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
  EXPECT_EQ(env.get("GIT_CONFIG_COUNT"), "4");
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

// Quorvel sets GDK_GL=disable for its own GTK only (main does it first thing): the commands of
// shell_run and of a terminal session get the environment the user had, and a value the user set
// reaches them as it was. Runs in a child of its own: the variables are set before any thread.
TEST(ChildEnvironment, WhatQuorvelSetsForItselfReachesNoCommand) {
  if (!test::in_isolated_child()) {
    test::TempDir scratch;
    auto child = test::run_current_test_in_child(scratch.path() / "home", {"GDK_GL", "QUORVEL_TEST_USERS_OWN"});
    ASSERT_TRUE(child.passed()) << child.output;
    return;
  }
  // The user's environment has no GDK_GL and a variable of their own that Quorvel would also set.
  ::setenv("QUORVEL_TEST_USERS_OWN", "theirs", 1);
  platform::set_for_this_process_only("GDK_GL", "disable");
  platform::set_for_this_process_only("QUORVEL_TEST_USERS_OWN", "ours");
  EXPECT_STREQ(std::getenv("GDK_GL"), "disable");  // what Quorvel's own GTK reads
  EXPECT_STREQ(std::getenv("QUORVEL_TEST_USERS_OWN"), "theirs");

  test::TempDir dir;
  common::Runtime runtime{2};
  const auto context = test::make_tool_context(PermissionProfile::FullAccess, {dir.path()});
  auto table = std::make_shared<SessionTable>();
  const std::pair<const char*, ToolCallResult> runs[] = {
      {"shell_run", runtime.block_on(shell_run_call(context, {{"command", "env"}}))},
      {"session", runtime.block_on(process_start_call(table, context, {{"command", "env"}, {"wait_secs", 10}}))},
  };
  for (const auto& [name, result] : runs) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_NE(result->text.find("QUORVEL_TEST_USERS_OWN=theirs"), std::string::npos) << result->text;
    EXPECT_EQ(result->text.find("GDK_GL"), std::string::npos) << result->text;
  }
}

}  // namespace
}  // namespace quorvel::tools::process
