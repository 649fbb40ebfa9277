#include <gtest/gtest.h>
#include <fmt/format.h>

#include <set>
#include <string>

#include "common/runtime.hpp"
#include "support/tool_context.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools {
namespace {

/// One catalogue entry as the assistant sees it. Every tool of build_registry() has exactly one
/// row; a new tool adds its row here.
struct Row {
  const char* name;
  const char* title;
  const char* description;
  ToolAnnotations annotations;
  const char* schema;
  /// The argument record's name in the reader's messages ("expected struct {}").
  const char* record;
};

const Row kCatalogue[] = {
    {"fs_read", "Read file",
     "Read a text file with line numbers, or view an image file (PNG, JPEG, GIF, WebP). Use offset and limit to page "
     "through long files; a negative offset reads from the end, like tail.",
     {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "limit":{"default":null,"description":"Maximum number of lines to return. Defaults to 2000.","format":"uint","minimum":0,"type":["integer","null"]},
         "offset":{"default":null,"description":"First line to return, starting at 1. A negative value counts from the end:\n-50 returns the last 50 lines.","format":"int64","type":["integer","null"]},
         "path":{"description":"File to read. Relative paths resolve against the first workspace root.","type":"string"}},
         "required":["path"],"type":"object"})",
     "Args"},
    {"fs_list", "List directory",
     "List a directory as an indented tree with file sizes. Respects .gitignore by default. Use depth to control how "
     "far it descends.",
     {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "depth":{"default":null,"description":"How many levels to descend, from 1 to 8. Defaults to 2.","format":"uint","minimum":0,"type":["integer","null"]},
         "include_hidden":{"default":false,"description":"Include hidden files and directories. Defaults to false.","type":"boolean"},
         "include_ignored":{"default":false,"description":"Also list files excluded by .gitignore and similar files. Defaults to false.","type":"boolean"},
         "path":{"default":null,"description":"Directory to list. Defaults to the first workspace root.","type":["string","null"]}},
         "type":"object"})",
     "Args"},
    {"fs_info", "File information",
     "Get metadata for a file or directory: type, size, timestamps, read-only flag and, for text files, line count, "
     "encoding and line endings.",
     {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "path":{"description":"File or directory to inspect.","type":"string"}},
         "required":["path"],"type":"object"})",
     "Args"},
    {"fs_write", "Write file",
     "Create a file, replace its contents, or append to it. Overwrites are atomic and checkpointed, so fs_undo can "
     "revert them. To change part of an existing file, prefer fs_edit.",
     {.read_only = false, .destructive = true, .idempotent = false, .open_world = false},
     R"({"$defs":{"WriteMode":{"description":"How `fs_write` treats an existing file.","oneOf":[
           {"const":"overwrite","description":"Replace the file, or create it.","type":"string"},
           {"const":"append","description":"Add to the end of the file, or create it.","type":"string"},
           {"const":"create_new","description":"Create the file; fail if it already exists.","type":"string"}]}},
         "additionalProperties":false,"properties":{
         "content":{"description":"Full text to write.","type":"string"},
         "mode":{"$ref":"#/$defs/WriteMode","default":"overwrite","description":"`overwrite` (default), `append` or `create_new`."},
         "path":{"description":"File to write. Missing parent directories are created.","type":"string"}},
         "required":["path","content"],"type":"object"})",
     "Args"},
    {"fs_edit", "Edit file",
     "Change part of a text file by replacing exact text. Each old_text must match exactly once unless replace_all "
     "is set. All edits apply together or not at all. Line endings and encoding are preserved. Returns a unified "
     "diff.",
     {.read_only = false, .destructive = true, .idempotent = false, .open_world = false},
     R"({"$defs":{"Replacement":{"additionalProperties":false,"properties":{
           "new_text":{"description":"Text to put in its place. Empty deletes `old_text`.","type":"string"},
           "old_text":{"description":"Exact text to find, including indentation. Include enough surrounding lines to\nmake it unique.","type":"string"},
           "replace_all":{"default":false,"description":"Replace every occurrence instead of requiring exactly one. Defaults to false.","type":"boolean"}},
           "required":["old_text","new_text"],"type":"object"}},
         "additionalProperties":false,"properties":{
         "dry_run":{"default":false,"description":"Show the diff without writing the file. Defaults to false.","type":"boolean"},
         "edits":{"description":"Replacements, applied in order. If any fails, the file is left unchanged.","items":{"$ref":"#/$defs/Replacement"},"type":"array"},
         "path":{"description":"File to edit.","type":"string"}},
         "required":["path","edits"],"type":"object"})",
     "Args"},
    {"fs_mkdir", "Create directory",
     "Create a directory and any missing parent directories. Succeeds if it already exists.",
     {.read_only = false, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "path":{"description":"Directory to create, including any missing parents.","type":"string"}},
         "required":["path"],"type":"object"})",
     "MkdirArgs"},
    {"fs_move", "Move or rename",
     "Move or rename a file or directory. Missing parent directories of the destination are created. Fails if the "
     "destination exists unless overwrite is set (files only).",
     {.read_only = false, .destructive = true, .idempotent = false, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "destination":{"description":"New path, including the file or directory name.","type":"string"},
         "overwrite":{"default":false,"description":"Replace an existing destination file. Defaults to false.","type":"boolean"},
         "source":{"description":"File or directory to move or copy.","type":"string"}},
         "required":["source","destination"],"type":"object"})",
     "TransferArgs"},
    {"fs_copy", "Copy",
     "Copy a file, or a directory with everything in it. Fails if the destination exists unless overwrite is set "
     "(files only).",
     {.read_only = false, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "destination":{"description":"New path, including the file or directory name.","type":"string"},
         "overwrite":{"default":false,"description":"Replace an existing destination file. Defaults to false.","type":"boolean"},
         "source":{"description":"File or directory to move or copy.","type":"string"}},
         "required":["source","destination"],"type":"object"})",
     "TransferArgs"},
    {"fs_delete", "Delete",
     "Delete a file or directory by moving it to the Recycle Bin, so the user can recover it. Quorvel never deletes "
     "permanently.",
     {.read_only = false, .destructive = true, .idempotent = false, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "path":{"description":"File or directory to move to the Recycle Bin.","type":"string"}},
         "required":["path"],"type":"object"})",
     "DeleteArgs"},
    {"fs_undo", "Undo file change",
     "Undo the most recent change Quorvel made to a file with fs_write or fs_edit in this session, restoring its "
     "previous contents (or removing it if it was newly created). Call repeatedly to step further back.",
     {.read_only = false, .destructive = true, .idempotent = false, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "path":{"default":null,"description":"File to restore. When omitted, the most recent change to any file is undone.","type":["string","null"]}},
         "type":"object"})",
     "Args"},
    {"http_request", "HTTP request",
     "Send an HTTP request from the user's computer and return the status, key headers and body. Ideal for testing "
     "local dev servers and APIs on localhost. Requests to other hosts need the user's approval. Redirects are "
     "reported, not followed.",
     {.read_only = false, .destructive = false, .idempotent = false, .open_world = true},
     R"({"additionalProperties":false,"properties":{
         "body":{"default":null,"description":"Request body, sent as given.","type":["string","null"]},
         "headers":{"additionalProperties":{"type":"string"},"default":{},"description":"Request headers.","type":"object"},
         "method":{"default":null,"description":"HTTP method. Defaults to GET.","type":["string","null"]},
         "timeout_secs":{"default":null,"description":"Seconds before giving up. Defaults to 30, at most 120.","format":"uint64","minimum":0,"type":["integer","null"]},
         "url":{"description":"Full URL, such as `http://localhost:3000/api/health`.","type":"string"}},
         "required":["url"],"type":"object"})",
     "Args"},
    {"system_info", "System information",
     "Describe the computer: operating system, CPU, memory, disks and the installed developer runtimes (git, node, "
     "python, rust, go, dotnet, java, docker) with their versions.",
     {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"type":"object"})",
     "NoArgs"},
    {"system_processes", "List processes",
     "List running processes with PID, CPU and memory use, sorted by memory or CPU, optionally filtered by name.",
     {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
     R"({"$defs":{"ProcessSort":{"description":"Sort order for `system_processes`.","oneOf":[
           {"const":"memory","description":"Highest memory use first.","type":"string"},
           {"const":"cpu","description":"Highest CPU use first.","type":"string"}]}},
         "additionalProperties":false,"properties":{
         "filter":{"default":null,"description":"Only processes whose name contains this text (case-insensitive).","type":["string","null"]},
         "limit":{"default":null,"description":"Number of processes to return, from 1 to 200. Defaults to 25.","format":"uint","minimum":0,"type":["integer","null"]},
         "sort":{"$ref":"#/$defs/ProcessSort","description":"`memory` (default) or `cpu`."}},
         "type":"object"})",
     "ProcessesArgs"},
    {"system_kill", "Kill process",
     "Forcefully stop a process by PID, and by default every process it started. For sessions started with "
     "process_start, use process_stop.",
     {.read_only = false, .destructive = true, .idempotent = false, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "pid":{"description":"Process ID to stop.","format":"uint32","minimum":0,"type":"integer"},
         "tree":{"default":true,"description":"Also stop every process it started. Defaults to true.","type":"boolean"}},
         "required":["pid"],"type":"object"})",
     "KillArgs"},
    {"quorvel_status", "Quorvel status",
     "Show this device's Quorvel version, permission profile, workspace roots and output limits. Call it first to "
     "learn where you can work. Only the user can change these settings, from the Quorvel app.",
     {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"type":"object"})", "Args"},
};

std::string annotations_text(const ToolAnnotations& a) {
  return fmt::format("read_only={} destructive={} idempotent={} open_world={}", a.read_only, a.destructive,
                     a.idempotent, a.open_world);
}

TEST(Catalogue, EveryToolMatchesItsRow) {
  const auto registry = build_registry();
  common::Runtime runtime(1);
  const ToolContext context = test::make_tool_context(PermissionProfile::FullAccess);
  std::set<std::string> rows;
  for (const Row& row : kCatalogue) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(rows.insert(row.name).second) << "two rows";
    const ToolDefinition* tool = registry->find(row.name);
    ASSERT_NE(tool, nullptr) << "not registered";
    EXPECT_EQ(tool->name, row.name);
    EXPECT_EQ(tool->title, row.title);
    EXPECT_EQ(tool->description, row.description);
    EXPECT_EQ(annotations_text(tool->annotations), annotations_text(row.annotations));
    ASSERT_TRUE(tool->input_schema);
    EXPECT_EQ(*tool->input_schema, json::parse(row.schema));
    // Arguments of the wrong kind name the record; nothing else of the tool runs.
    auto refused = runtime.block_on(tool->handler(context, json("x")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              fmt::format("invalid arguments: invalid type: string \"x\", expected struct {}", row.record));
  }
  for (const auto& [name, tool] : *registry) EXPECT_TRUE(rows.contains(name)) << name << " is registered but has no row";
}

}  // namespace
}  // namespace quorvel::tools
