/*
 * Pins the catalogue entries of the git tools and workspace_overview. For each entry, the registry
 * from build_registry must return a definition whose name, title, description, four annotation
 * flags, answers_at_once flag and input schema match exactly. The expected schema text is parsed
 * and dumped before comparing, so spacing and line breaks in the raw strings do not count, but
 * every key, default and description does. Any change of wording or parameters in these
 * definitions has to be mirrored here.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/git/register.hpp"
#include "tools/tool.hpp"
#include "tools/workspace_overview.hpp"

namespace quorvel::tools::git {
namespace {

// The annotations are compared field by field by name, so the order of the braces in each row
// follows the member order of ToolAnnotations.
struct Entry {
  const char* name;
  const char* title;
  const char* description;
  ToolAnnotations annotations;
  const char* schema;
};

// Shared text for the optional path property, spliced into the git schemas by joining string
// literals. workspace_overview writes its own path property with a different description.
#define QV_PATH_PROPERTY \
  R"("path":{"default":null,"description":"Directory inside the repository. Defaults to the first workspace root.","type":["string","null"]})"

// git_status, git_diff, git_log, git_show and workspace_overview share {true, false, true, false},
// while git_commit and git_branch have all four false. Only git_commit lists a required field,
// message.
const Entry kEntries[] = {
    {"git_status", "Git status",
     "Show the current branch, its upstream, commits ahead and behind, and staged, unstaged, untracked and "
     "conflicted files.",
     {true, false, true, false},
     R"({"additionalProperties":false,"properties":{)" QV_PATH_PROPERTY R"(},"type":"object"})"},
    {"git_diff", "Git diff",
     "Show changes as a unified diff: unstaged by default, staged with staged=true, or against a revision or "
     "range. Use stat for a summary.",
     {true, false, true, false},
     R"({"additionalProperties":false,"properties":{)" QV_PATH_PROPERTY R"(,
         "paths":{"default":[],"description":"Limit the diff to these paths.","items":{"type":"string"},"type":"array"},
         "revision":{"default":null,"description":"Compare against a revision or range, such as `HEAD~1` or `main...HEAD`.","type":["string","null"]},
         "staged":{"default":false,"description":"Show staged changes instead of unstaged ones. Defaults to false.","type":"boolean"},
         "stat":{"default":false,"description":"Show only a per-file summary of changes. Defaults to false.","type":"boolean"}},
         "type":"object"})"},
    {"git_log", "Git log",
     "List commits with short hash, date, author, subject and refs, newest first. Filter by revision range or "
     "paths.",
     {true, false, true, false},
     R"({"additionalProperties":false,"properties":{
         "max_count":{"default":null,"description":"Number of commits, from 1 to 200. Defaults to 20.","format":"uint32","minimum":0,"type":["integer","null"]},)" QV_PATH_PROPERTY R"(,
         "paths":{"default":[],"description":"Only commits that touch these paths.","items":{"type":"string"},"type":"array"},
         "revision":{"default":null,"description":"Revision or range to list, such as `main` or `v1.0..HEAD`.","type":["string","null"]}},
         "type":"object"})"},
    {"git_show", "Git show", "Show one commit: message, author, date and its diff (or a summary with stat).",
     {true, false, true, false},
     R"({"additionalProperties":false,"properties":{)" QV_PATH_PROPERTY R"(,
         "revision":{"default":null,"description":"Commit to show, such as `HEAD` or a hash. Defaults to `HEAD`.","type":["string","null"]},
         "stat":{"default":false,"description":"Show only the changed-file summary. Defaults to false.","type":"boolean"}},
         "type":"object"})"},
    {"git_commit", "Git commit",
     "Create a commit. Stages the given paths (or every change with all=true) first; otherwise commits what is "
     "already staged. Never pushes.",
     {false, false, false, false},
     R"({"additionalProperties":false,"properties":{
         "all":{"default":false,"description":"Stage every change, including new and deleted files, before committing.","type":"boolean"},
         "message":{"description":"Commit message.","type":"string"},)" QV_PATH_PROPERTY R"(,
         "paths":{"default":[],"description":"Stage these paths before committing.","items":{"type":"string"},"type":"array"}},
         "required":["message"],"type":"object"})"},
    {"git_branch", "Git branches",
     "List branches, create a branch, or switch to one. Switching keeps uncommitted changes and fails if they would "
     "be overwritten.",
     {false, false, false, false},
     R"({"$defs":{"BranchAction":{"description":"What `git_branch` does.","oneOf":[
           {"const":"list","description":"List local branches.","type":"string"},
           {"const":"create","description":"Create a branch without switching to it.","type":"string"},
           {"const":"switch","description":"Switch to an existing branch.","type":"string"}]}},
         "additionalProperties":false,"properties":{
         "action":{"$ref":"#/$defs/BranchAction","description":"`list` (default), `create` or `switch`."},
         "name":{"default":null,"description":"Branch name, for create and switch.","type":["string","null"]},)" QV_PATH_PROPERTY R"(,
         "start_point":{"default":null,"description":"Where a new branch starts. Defaults to the current commit.","type":["string","null"]}},
         "type":"object"})"},
    {"workspace_overview", "Project overview",
     "Get oriented in a project in one call: detected languages and build tools with their build, test and run "
     "commands, package scripts, top-level files, the start of the README and the git branch and changes.",
     {true, false, true, false},
     R"({"additionalProperties":false,"properties":{
         "path":{"default":null,"description":"Project directory. Defaults to the first workspace root.","type":["string","null"]}},
         "type":"object"})"},
};

TEST(GitAndWorkspaceCatalogue, EntriesAreExact) {
  const auto registry = build_registry();
  for (const Entry& entry : kEntries) {
    SCOPED_TRACE(entry.name);
    // A missing tool ends the whole test here, and SCOPED_TRACE names the entry that was missing.
    const ToolDefinition* definition = registry->find(entry.name);
    ASSERT_NE(definition, nullptr);
    EXPECT_EQ(definition->name, entry.name);
    EXPECT_EQ(definition->title, entry.title);
    EXPECT_EQ(definition->description, entry.description);
    EXPECT_EQ(definition->annotations.read_only, entry.annotations.read_only);
    EXPECT_EQ(definition->annotations.destructive, entry.annotations.destructive);
    EXPECT_EQ(definition->annotations.idempotent, entry.annotations.idempotent);
    EXPECT_EQ(definition->annotations.open_world, entry.annotations.open_world);
    // None of these tools may answer at once.
    EXPECT_FALSE(definition->answers_at_once);
    // Asserted first because input_schema is dereferenced on the next line.
    ASSERT_TRUE(definition->input_schema);
    EXPECT_EQ(definition->input_schema->dump(), json::parse(entry.schema).dump());
  }
}

}  // namespace
}  // namespace quorvel::tools::git
