#include <gtest/gtest.h>

#include "tools/process/register.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::process {
namespace {

TEST(ProcessCatalogue, ShellRunEntry) {
  ToolRegistry registry;
  register_process_tools(registry);
  const ToolDefinition* run = registry.find("shell_run");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->title, "Run command");
  EXPECT_EQ(run->description,
            "Run a shell command to completion and return its exit code, stdout and stderr. Use it for builds, tests, "
            "linters and quick commands. For servers, watchers or interactive programs, use process_start instead. "
            "Read-only and development commands run directly; commands that delete, use the network or change the "
            "system need the user's approval.");
  EXPECT_FALSE(run->annotations.read_only);
  EXPECT_TRUE(run->annotations.destructive);
  EXPECT_FALSE(run->annotations.idempotent);
  EXPECT_TRUE(run->annotations.open_world);
  EXPECT_EQ(*run->input_schema, json::parse(R"({"$defs":{"ShellKind":{"description":"The shell a command runs in.","oneOf":[
      {"const":"powershell","description":"PowerShell 7 (`pwsh`) when installed, otherwise Windows PowerShell.","type":"string"},
      {"const":"cmd","description":"The Windows command prompt.","type":"string"},
      {"const":"sh","description":"A POSIX shell (`sh`, or `bash` from Git for Windows / WSL).","type":"string"}]}},
    "additionalProperties":false,"properties":{
      "command":{"description":"Command line to run.","type":"string"},
      "cwd":{"default":null,"description":"Working directory. Defaults to the first workspace root.","type":["string","null"]},
      "shell":{"anyOf":[{"$ref":"#/$defs/ShellKind"},{"type":"null"}],"description":"Shell to use: `powershell` (default on Windows), `cmd` or `sh`."},
      "timeout_secs":{"default":null,"description":"Seconds before the command and everything it started are stopped. Defaults to\n120, at most 1800.","format":"uint64","minimum":0,"type":["integer","null"]}},
    "required":["command"],"type":"object"})"))
      << run->input_schema->dump(2);
  ASSERT_NE(build_registry()->find("shell_run"), nullptr);
}

}  // namespace
}  // namespace quorvel::tools::process
