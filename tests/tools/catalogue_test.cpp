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
    {"fs_read",
     "Read file",
     "Read a text file with line numbers, or view an image file (PNG, JPEG, GIF, WebP). Use offset and limit to page "
     "through long files; a negative offset reads from the end, like tail.",
     {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "limit":{"default":null,"description":"Maximum number of lines to return. Defaults to 2000.","format":"uint","minimum":0,"type":["integer","null"]},
         "offset":{"default":null,"description":"First line to return, starting at 1. A negative value counts from the end:\n-50 returns the last 50 lines.","format":"int64","type":["integer","null"]},
         "path":{"description":"File to read. Relative paths resolve against the first workspace root.","type":"string"}},
         "required":["path"],"type":"object"})",
     "Args"},
    {"fs_list",
     "List directory",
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
    {"fs_info",
     "File information",
     "Get metadata for a file or directory: type, size, timestamps, read-only flag and, for text files, line count, "
     "encoding and line endings.",
     {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "path":{"description":"File or directory to inspect.","type":"string"}},
         "required":["path"],"type":"object"})",
     "Args"},
    {"fs_write",
     "Write file",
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
    {"fs_edit",
     "Edit file",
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
    {"fs_mkdir",
     "Create directory",
     "Create a directory and any missing parent directories. Succeeds if it already exists.",
     {.read_only = false, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "path":{"description":"Directory to create, including any missing parents.","type":"string"}},
         "required":["path"],"type":"object"})",
     "MkdirArgs"},
    {"fs_move",
     "Move or rename",
     "Move or rename a file or directory. Missing parent directories of the destination are created. Fails if the "
     "destination exists unless overwrite is set (files only).",
     {.read_only = false, .destructive = true, .idempotent = false, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "destination":{"description":"New path, including the file or directory name.","type":"string"},
         "overwrite":{"default":false,"description":"Replace an existing destination file. Defaults to false.","type":"boolean"},
         "source":{"description":"File or directory to move or copy.","type":"string"}},
         "required":["source","destination"],"type":"object"})",
     "TransferArgs"},
    {"fs_copy",
     "Copy",
     "Copy a file, or a directory with everything in it. Fails if the destination exists unless overwrite is set "
     "(files only).",
     {.read_only = false, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "destination":{"description":"New path, including the file or directory name.","type":"string"},
         "overwrite":{"default":false,"description":"Replace an existing destination file. Defaults to false.","type":"boolean"},
         "source":{"description":"File or directory to move or copy.","type":"string"}},
         "required":["source","destination"],"type":"object"})",
     "TransferArgs"},
    {"fs_delete",
     "Delete",
     "Delete a file or directory by moving it to the Recycle Bin, so the user can recover it. Quorvel never deletes "
     "permanently.",
     {.read_only = false, .destructive = true, .idempotent = false, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "path":{"description":"File or directory to move to the Recycle Bin.","type":"string"}},
         "required":["path"],"type":"object"})",
     "DeleteArgs"},
    {"fs_undo",
     "Undo file change",
     "Undo the most recent change Quorvel made to a file with fs_write or fs_edit in this session, restoring its "
     "previous contents (or removing it if it was newly created). Call repeatedly to step further back.",
     {.read_only = false, .destructive = true, .idempotent = false, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "path":{"default":null,"description":"File to restore. When omitted, the most recent change to any file is undone.","type":["string","null"]}},
         "type":"object"})",
     "Args"},
    {"search_files",
     "Find files",
     "Find files and directories by glob or by part of their name. Respects .gitignore. Returns paths relative to the "
     "searched directory; directories end with /.",
     {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "include_hidden":{"default":false,"description":"Search hidden files and directories too. Defaults to false.","type":"boolean"},
         "max_results":{"default":null,"description":"Maximum number of results. Defaults to 200.","format":"uint","minimum":0,"type":["integer","null"]},
         "path":{"default":null,"description":"Directory to search. Defaults to the first workspace root.","type":["string","null"]},
         "pattern":{"description":"A glob such as `**/*.rs` or `src/*config*`, or plain text matched anywhere in the\nfile name. Matching is case-insensitive.","type":"string"}},
         "required":["pattern"],"type":"object"})",
     "Args"},
    {"search_content",
     "Search file contents",
     "Search file contents with the RE2 engine. Respects .gitignore and skips binary files. Returns matching lines "
     "with line numbers, grouped by file. Use include to filter by glob and offset to page.",
     {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "case_sensitive":{"default":null,"description":"Case sensitivity. When omitted, the search is case-insensitive unless the pattern\ncontains an uppercase letter.","type":["boolean","null"]},
         "context":{"default":0,"description":"Lines of context to show around each match, from 0 to 5. Defaults to 0.","format":"uint","minimum":0,"type":"integer"},
         "include":{"default":[],"description":"Only search files matching these globs, such as `*.rs` or `src/**/*.ts`.\nPrefix a glob with `!` to exclude matches.","items":{"type":"string"},"type":"array"},
         "include_hidden":{"default":false,"description":"Search hidden files and directories too. Defaults to false.","type":"boolean"},
         "literal":{"default":false,"description":"Treat `pattern` as plain text instead of a regular expression.","type":"boolean"},
         "max_results":{"default":null,"description":"Maximum number of matches to return. Defaults to 200.","format":"uint","minimum":0,"type":["integer","null"]},
         "offset":{"default":0,"description":"Number of matches to skip, to page through large result sets.","format":"uint","minimum":0,"type":"integer"},
         "path":{"default":null,"description":"File or directory to search. Defaults to the first workspace root.","type":["string","null"]},
         "pattern":{"description":"Regular expression (RE2 syntax) or, with `literal`, plain text to find.","type":"string"}},
         "required":["pattern"],"type":"object"})",
     "Args"},
    {"git_status",
     "Git status",
     "Show the current branch, its upstream, commits ahead and behind, and staged, unstaged, untracked and "
     "conflicted files.",
     {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "path":{"default":null,"description":"Directory inside the repository. Defaults to the first workspace root.","type":["string","null"]}},
         "type":"object"})",
     "PathArgs"},
    {"git_diff",
     "Git diff",
     "Show changes as a unified diff: unstaged by default, staged with staged=true, or against a revision or "
     "range. Use stat for a summary.",
     {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "path":{"default":null,"description":"Directory inside the repository. Defaults to the first workspace root.","type":["string","null"]},
         "paths":{"default":[],"description":"Limit the diff to these paths.","items":{"type":"string"},"type":"array"},
         "revision":{"default":null,"description":"Compare against a revision or range, such as `HEAD~1` or `main...HEAD`.","type":["string","null"]},
         "staged":{"default":false,"description":"Show staged changes instead of unstaged ones. Defaults to false.","type":"boolean"},
         "stat":{"default":false,"description":"Show only a per-file summary of changes. Defaults to false.","type":"boolean"}},
         "type":"object"})",
     "DiffArgs"},
    {"git_log",
     "Git log",
     "List commits with short hash, date, author, subject and refs, newest first. Filter by revision range or "
     "paths.",
     {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "max_count":{"default":null,"description":"Number of commits, from 1 to 200. Defaults to 20.","format":"uint32","minimum":0,"type":["integer","null"]},
         "path":{"default":null,"description":"Directory inside the repository. Defaults to the first workspace root.","type":["string","null"]},
         "paths":{"default":[],"description":"Only commits that touch these paths.","items":{"type":"string"},"type":"array"},
         "revision":{"default":null,"description":"Revision or range to list, such as `main` or `v1.0..HEAD`.","type":["string","null"]}},
         "type":"object"})",
     "LogArgs"},
    {"git_show",
     "Git show",
     "Show one commit: message, author, date and its diff (or a summary with stat).",
     {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "path":{"default":null,"description":"Directory inside the repository. Defaults to the first workspace root.","type":["string","null"]},
         "revision":{"default":null,"description":"Commit to show, such as `HEAD` or a hash. Defaults to `HEAD`.","type":["string","null"]},
         "stat":{"default":false,"description":"Show only the changed-file summary. Defaults to false.","type":"boolean"}},
         "type":"object"})",
     "ShowArgs"},
    {"git_commit",
     "Git commit",
     "Create a commit. Stages the given paths (or every change with all=true) first; otherwise commits what is "
     "already staged. Never pushes.",
     {.read_only = false, .destructive = false, .idempotent = false, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "all":{"default":false,"description":"Stage every change, including new and deleted files, before committing.","type":"boolean"},
         "message":{"description":"Commit message.","type":"string"},
         "path":{"default":null,"description":"Directory inside the repository. Defaults to the first workspace root.","type":["string","null"]},
         "paths":{"default":[],"description":"Stage these paths before committing.","items":{"type":"string"},"type":"array"}},
         "required":["message"],"type":"object"})",
     "CommitArgs"},
    {"git_branch",
     "Git branches",
     "List branches, create a branch, or switch to one. Switching keeps uncommitted changes and fails if they would "
     "be overwritten.",
     {.read_only = false, .destructive = false, .idempotent = false, .open_world = false},
     R"({"$defs":{"BranchAction":{"description":"What `git_branch` does.","oneOf":[
           {"const":"list","description":"List local branches.","type":"string"},
           {"const":"create","description":"Create a branch without switching to it.","type":"string"},
           {"const":"switch","description":"Switch to an existing branch.","type":"string"}]}},
         "additionalProperties":false,"properties":{
         "action":{"$ref":"#/$defs/BranchAction","description":"`list` (default), `create` or `switch`."},
         "name":{"default":null,"description":"Branch name, for create and switch.","type":["string","null"]},
         "path":{"default":null,"description":"Directory inside the repository. Defaults to the first workspace root.","type":["string","null"]},
         "start_point":{"default":null,"description":"Where a new branch starts. Defaults to the current commit.","type":["string","null"]}},
         "type":"object"})",
     "BranchArgs"},
    {"workspace_overview",
     "Project overview",
     "Get oriented in a project in one call: detected languages and build tools with their build, test and run "
     "commands, package scripts, top-level files, the start of the README and the git branch and changes.",
     {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "path":{"default":null,"description":"Project directory. Defaults to the first workspace root.","type":["string","null"]}},
         "type":"object"})",
     "Args"},
    {"http_request",
     "HTTP request",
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
    {"system_info",
     "System information",
     "Describe the computer: operating system, CPU, memory, disks and the installed developer runtimes (git, node, "
     "python, rust, go, dotnet, java, docker) with their versions.",
     {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"type":"object"})",
     "NoArgs"},
    {"system_processes",
     "List processes",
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
    {"system_kill",
     "Kill process",
     "Forcefully stop a process by PID, and by default every process it started. For sessions started with "
     "process_start, use process_stop.",
     {.read_only = false, .destructive = true, .idempotent = false, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "pid":{"description":"Process ID to stop.","format":"uint32","minimum":0,"type":"integer"},
         "tree":{"default":true,"description":"Also stop every process it started. Defaults to true.","type":"boolean"}},
         "required":["pid"],"type":"object"})",
     "KillArgs"},
    {"screen_capture",
     "Screenshot",
     "Take a screenshot of a display and return it as an image, scaled down to max_width. Useful to see an app's UI "
     "or an error dialog.",
     {.read_only = true, .destructive = false, .idempotent = false, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "display":{"default":null,"description":"Display to capture, numbered from 0. Defaults to the primary display.","format":"uint","minimum":0,"type":["integer","null"]},
         "max_width":{"default":null,"description":"Maximum width of the returned image in pixels. Defaults to 1600.","format":"uint32","minimum":0,"type":["integer","null"]}},
         "type":"object"})",
     "CaptureArgs"},
    {"clipboard_read",
     "Read clipboard",
     "Return the text on the user's clipboard.",
     {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"type":"object"})",
     "NoArgs"},
    {"clipboard_write",
     "Write clipboard",
     "Put text on the user's clipboard so they can paste it.",
     {.read_only = false, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "text":{"description":"Text to put on the clipboard.","type":"string"}},
         "required":["text"],"type":"object"})",
     "ClipboardWriteArgs"},
    {"open_path",
     "Open",
     "Open a file, folder or http(s) URL with its default application on the user's screen, such as a generated "
     "report in the browser.",
     {.read_only = false, .destructive = false, .idempotent = false, .open_world = true},
     R"({"additionalProperties":false,"properties":{
         "target":{"description":"File, folder, or http(s) URL to open with its default application.","type":"string"}},
         "required":["target"],"type":"object"})",
     "OpenArgs"},
    {"quorvel_status",
     "Quorvel status",
     "Show this device's Quorvel version, permission profile, workspace roots and output limits. Call it first to "
     "learn where you can work. Only the user can change these settings, from the Quorvel app.",
     {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"type":"object"})",
     "Args"},
    {"shell_run",
     "Run command",
     "Run a shell command to completion and return its exit code, stdout and stderr. Use it for builds, tests, "
     "linters and quick commands. For servers, watchers or interactive programs, use process_start instead. "
     "Read-only and development commands run directly; commands that delete, use the network or change the system "
     "need the user's approval.",
     {.read_only = false, .destructive = true, .idempotent = false, .open_world = true},
     R"({"$defs":{"ShellKind":{"description":"The shell a command runs in.","oneOf":[
           {"const":"powershell","description":"PowerShell 7 (`pwsh`) when installed, otherwise Windows PowerShell.","type":"string"},
           {"const":"cmd","description":"The Windows command prompt.","type":"string"},
           {"const":"sh","description":"A POSIX shell (`sh`, or `bash` from Git for Windows / WSL).","type":"string"}]}},
         "additionalProperties":false,"properties":{
         "command":{"description":"Command line to run.","type":"string"},
         "cwd":{"default":null,"description":"Working directory. Defaults to the first workspace root.","type":["string","null"]},
         "shell":{"anyOf":[{"$ref":"#/$defs/ShellKind"},{"type":"null"}],"description":"Shell to use: `powershell` (default on Windows), `cmd` or `sh`."},
         "timeout_secs":{"default":null,"description":"Seconds before the command and everything it started are stopped. Defaults to\n120, at most 1800.","format":"uint64","minimum":0,"type":["integer","null"]}},
         "required":["command"],"type":"object"})",
     "Args"},
    {"process_start",
     "Start session",
     "Start a long-running or interactive program in a real terminal: dev servers, watchers, REPLs, or an "
     "interactive shell when no command is given. Returns the session id and its first output. Use process_send, "
     "process_read and process_stop with the id.",
     {.read_only = false, .destructive = true, .idempotent = false, .open_world = true},
     R"({"$defs":{"ShellKind":{"description":"The shell a command runs in.","oneOf":[
           {"const":"powershell","description":"PowerShell 7 (`pwsh`) when installed, otherwise Windows PowerShell.","type":"string"},
           {"const":"cmd","description":"The Windows command prompt.","type":"string"},
           {"const":"sh","description":"A POSIX shell (`sh`, or `bash` from Git for Windows / WSL).","type":"string"}]}},
         "additionalProperties":false,"properties":{
         "command":{"default":null,"description":"Command to run, such as `npm run dev` or `python`. When omitted, an interactive\nshell is opened.","type":["string","null"]},
         "cwd":{"default":null,"description":"Working directory. Defaults to the first workspace root.","type":["string","null"]},
         "shell":{"anyOf":[{"$ref":"#/$defs/ShellKind"},{"type":"null"}],"description":"Shell to use: `powershell` (default on Windows), `cmd` or `sh`."},
         "wait_for":{"default":null,"description":"Regular expression to wait for in the output, such as `Listening on`.","type":["string","null"]},
         "wait_secs":{"default":null,"description":"Seconds to wait for initial output. Defaults to 3.","format":"uint64","minimum":0,"type":["integer","null"]}},
         "type":"object"})",
     "StartArgs"},
    {"process_send",
     "Send input",
     "Type text and press keys in a session started with process_start, then return the output it produces. In a "
     "shell session each line is a command and is checked like shell_run.",
     {.read_only = false, .destructive = true, .idempotent = false, .open_world = true},
     R"({"$defs":{"Key":{"description":"A key that cannot be typed as text.","enum":["enter","tab","escape","backspace","up","down","left","right","ctrl_c","ctrl_d","ctrl_z"],"type":"string"}},
         "additionalProperties":false,"properties":{
         "id":{"description":"Session id from `process_start`.","format":"uint32","minimum":0,"type":"integer"},
         "input":{"default":null,"description":"Text to type. A newline is added unless `newline` is false.","type":["string","null"]},
         "keys":{"description":"Special keys to press after the text, such as `ctrl_c` or `enter`.","items":{"$ref":"#/$defs/Key"},"type":"array"},
         "newline":{"default":true,"description":"Press Enter after `input`. Defaults to true.","type":"boolean"},
         "wait_for":{"default":null,"description":"Regular expression to wait for in the output.","type":["string","null"]},
         "wait_secs":{"default":null,"description":"Seconds to wait for the response. Defaults to 2.","format":"uint64","minimum":0,"type":["integer","null"]}},
         "required":["id"],"type":"object"})",
     "SendArgs"},
    {"process_read",
     "Read session output",
     "Return the output a session produced since it was last read. Can wait for new output or for a pattern, such "
     "as a server's ready message.",
     {.read_only = true, .destructive = false, .idempotent = false, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "id":{"description":"Session id from `process_start`.","format":"uint32","minimum":0,"type":"integer"},
         "wait_for":{"default":null,"description":"Regular expression to wait for in the output.","type":["string","null"]},
         "wait_secs":{"default":null,"description":"Seconds to wait for new output. Defaults to 0 (return immediately).","format":"uint64","minimum":0,"type":["integer","null"]}},
         "required":["id"],"type":"object"})",
     "ReadArgs"},
    {"process_list",
     "List sessions",
     "List the sessions started with process_start, with their status.",
     {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
     R"({"additionalProperties":false,"type":"object"})",
     "NoArgs"},
    {"process_stop",
     "Stop session",
     "Stop a session and every process it started, and return its last output.",
     {.read_only = false, .destructive = true, .idempotent = false, .open_world = false},
     R"({"additionalProperties":false,"properties":{
         "id":{"description":"Session id from `process_start`.","format":"uint32","minimum":0,"type":"integer"}},
         "required":["id"],"type":"object"})",
     "StopArgs"},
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
  for (const auto& [name, tool] : *registry)
    EXPECT_TRUE(rows.contains(name)) << name << " is registered but has no row";
}

}  // namespace
}  // namespace quorvel::tools
