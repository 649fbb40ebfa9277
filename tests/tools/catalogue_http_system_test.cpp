#include <gtest/gtest.h>

#include "tools/tool.hpp"

namespace quorvel::tools {
namespace {

struct Entry {
  const char* name;
  const char* title;
  const char* description;
  ToolAnnotations annotations;
  const char* schema;
};

const Entry kEntries[] = {
    {"http_request", "HTTP request",
     "Send an HTTP request from the user's computer and return the status, key headers and body. Ideal for testing "
     "local dev servers and APIs on localhost. Requests to other hosts need the user's approval. Redirects are "
     "reported, not followed.",
     {false, false, false, true},
     R"({"additionalProperties":false,"properties":{
         "body":{"default":null,"description":"Request body, sent as given.","type":["string","null"]},
         "headers":{"additionalProperties":{"type":"string"},"default":{},"description":"Request headers.","type":"object"},
         "method":{"default":null,"description":"HTTP method. Defaults to GET.","type":["string","null"]},
         "timeout_secs":{"default":null,"description":"Seconds before giving up. Defaults to 30, at most 120.","format":"uint64","minimum":0,"type":["integer","null"]},
         "url":{"description":"Full URL, such as `http://localhost:3000/api/health`.","type":"string"}},
         "required":["url"],"type":"object"})"},
    {"system_info", "System information",
     "Describe the computer: operating system, CPU, memory, disks and the installed developer runtimes (git, node, "
     "python, rust, go, dotnet, java, docker) with their versions.",
     {true, false, true, false},
     R"({"additionalProperties":false,"type":"object"})"},
    {"system_processes", "List processes",
     "List running processes with PID, CPU and memory use, sorted by memory or CPU, optionally filtered by name.",
     {true, false, true, false},
     R"({"$defs":{"ProcessSort":{"description":"Sort order for `system_processes`.","oneOf":[
           {"const":"memory","description":"Highest memory use first.","type":"string"},
           {"const":"cpu","description":"Highest CPU use first.","type":"string"}]}},
         "additionalProperties":false,"properties":{
         "filter":{"default":null,"description":"Only processes whose name contains this text (case-insensitive).","type":["string","null"]},
         "limit":{"default":null,"description":"Number of processes to return, from 1 to 200. Defaults to 25.","format":"uint","minimum":0,"type":["integer","null"]},
         "sort":{"$ref":"#/$defs/ProcessSort","description":"`memory` (default) or `cpu`."}},
         "type":"object"})"},
    {"system_kill", "Kill process",
     "Forcefully stop a process by PID, and by default every process it started. For sessions started with "
     "process_start, use process_stop.",
     {false, true, false, false},
     R"({"additionalProperties":false,"properties":{
         "pid":{"description":"Process ID to stop.","format":"uint32","minimum":0,"type":"integer"},
         "tree":{"default":true,"description":"Also stop every process it started. Defaults to true.","type":"boolean"}},
         "required":["pid"],"type":"object"})"},
};

TEST(SystemToolCatalogue, EntriesAreExact) {
  const auto registry = build_registry();
  for (const Entry& entry : kEntries) {
    SCOPED_TRACE(entry.name);
    const ToolDefinition* definition = registry->find(entry.name);
    ASSERT_NE(definition, nullptr);
    EXPECT_EQ(definition->title, entry.title);
    EXPECT_EQ(definition->description, entry.description);
    EXPECT_EQ(definition->annotations.read_only, entry.annotations.read_only);
    EXPECT_EQ(definition->annotations.destructive, entry.annotations.destructive);
    EXPECT_EQ(definition->annotations.idempotent, entry.annotations.idempotent);
    EXPECT_EQ(definition->annotations.open_world, entry.annotations.open_world);
    ASSERT_TRUE(definition->input_schema);
    EXPECT_EQ(definition->input_schema->dump(), json::parse(entry.schema).dump());
    EXPECT_FALSE(definition->answers_at_once);
  }
}

}  // namespace
}  // namespace quorvel::tools
