/*
 * Tests the environment model and its two file layers. The model is an ordered list where setting
 * a taken name swaps the value in place. The machine layer reads an /etc/environment-style file
 * literally. The user layer reads .conf files in name order and expands $NAME and ${NAME} from a
 * base environment and from entries read before.
 */
#include "platform/environment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace quorvel::platform {
namespace {

using Entries = std::vector<Environment::Entry>;

// Setting A a second time keeps A in its first position, so the order stays A, B, a rather than
// moving A to the end.
TEST(Environment, SetReplacesInPlaceAndRemoveIfFilters) {
  Environment env;
  env.set("A", "1");
  env.set("B", "2");
  env.set("A", "3");
  env.set("a", "4");  // names are case-sensitive
  EXPECT_EQ(env.entries(), (Entries{{"A", "3"}, {"B", "2"}, {"a", "4"}}));
  // remove_if drops every name the predicate accepts and remove drops one exact name, leaving only
  // A, which to_strings renders as NAME=value.
  env.remove_if([](std::string_view name) { return name == "B"; });
  env.remove("a");
  EXPECT_EQ(env.to_strings(), (std::vector<std::string>{"A=3"}));
  EXPECT_EQ(env.get("A"), "3");
  EXPECT_EQ(env.get("B"), std::nullopt);
}

// Lines may have leading spaces and an export prefix, and quotes around a value are stripped.
// Comments, lines without =, and names starting with a digit are dropped. $ stays literal, and the
// trailing carriage return is removed so EMPTY gets an empty value.
TEST(Environment, MachineLayerReadsEtcEnvironmentForm) {
  test::TempDir root;
  const auto file = root.file("environment",
                              "# comment\n"
                              "LANG=en_US.UTF-8\n"
                              "  export EDITOR=\"vim -u NONE\"\n"
                              "QUOTED='single'\n"
                              "NOT_EXPANDED=$HOME/bin\n"
                              "bad line\n"
                              "1BAD=x\n"
                              "EMPTY=\r\n");
  EXPECT_EQ(machine_environment_layer(file), (Entries{{"LANG", "en_US.UTF-8"},
                                                      {"EDITOR", "vim -u NONE"},
                                                      {"QUOTED", "single"},
                                                      {"NOT_EXPANDED", "$HOME/bin"},
                                                      {"EMPTY", ""}}));
  // A missing file gives no entries rather than an error.
  EXPECT_TRUE(machine_environment_layer(root / "missing").empty());
}

// 10-first.conf is read before 20-later.conf although written after it, and the .txt file is
// ignored. x$UNSET becomes x, so an unset name expands to nothing. TOOLS sees both BASE and EXTRA
// from the earlier file, and single quotes keep $BASE unexpanded.
TEST(Environment, UserLayerExpandsInFileOrderAndIgnoresOtherFiles) {
  test::TempDir root;
  root.file("environment.d/20-later.conf", "TOOLS=${BASE}/tools:$EXTRA\nLITERAL='$BASE'\nPATH=$HOME/bin\n");
  root.file("environment.d/10-first.conf", "; comment\nEXTRA=x$UNSET\n# comment\nBASE=$HOME/base\n");
  root.file("environment.d/30-skipped.txt", "SKIPPED=1\n");
  Environment base;
  base.set("HOME", "/home/u");
  EXPECT_EQ(user_environment_layer(base, root / "environment.d"), (Entries{{"EXTRA", "x"},
                                                                           {"BASE", "/home/u/base"},
                                                                           {"TOOLS", "/home/u/base/tools:x"},
                                                                           {"LITERAL", "$BASE"},
                                                                           {"PATH", "/home/u/bin"}}));
  EXPECT_TRUE(user_environment_layer(base, root / "missing").empty());
}

}  // namespace
}  // namespace quorvel::platform
