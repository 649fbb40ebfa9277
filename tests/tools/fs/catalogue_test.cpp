/*
 * Pins the exact public catalogue of the four file tools. For each tool, register_file_tools must
 * produce a definition whose title, description, four annotation flags and input schema equal a
 * row of the table here. Schemas are compared as dumps of parsed JSON, so the line breaks and
 * indentation of the raw strings do not matter, but any change in a description, default, type or
 * required list does. A final check makes sure the full registry from build_registry also contains
 * fs_undo.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/fs/register.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::fs {
namespace {

// One expected catalogue row. The annotations are compared flag by flag, and schema holds raw JSON
// text that is parsed only when compared.
struct Entry {
  const char* name;
  const char* title;
  const char* description;
  // The braced flag lists in the table fill ToolAnnotations in its member declaration order.
  ToolAnnotations annotations;
  const char* schema;
};

// Descriptions and schemas must match the registered text character for character, so any wording
// change to a tool needs the same change here. The "\n" inside the raw schema strings are JSON
// escapes and become real line breaks once parsed.
const Entry kEntries[] = {
    {"fs_read", "Read file",
     "Read a text file with line numbers, or view an image file (PNG, JPEG, GIF, WebP). Use offset and limit to page "
     "through long files; a negative offset reads from the end, like tail.",
     {true, false, true, false},
     R"({"additionalProperties":false,"properties":{
         "limit":{"default":null,"description":"Maximum number of lines to return. Defaults to 2000.","format":"uint","minimum":0,"type":["integer","null"]},
         "offset":{"default":null,"description":"First line to return, starting at 1. A negative value counts from the end:\n-50 returns the last 50 lines.","format":"int64","type":["integer","null"]},
         "path":{"description":"File to read. Relative paths resolve against the first workspace root.","type":"string"}},
         "required":["path"],"type":"object"})"},
    {"fs_write", "Write file",
     "Create a file, replace its contents, or append to it. Overwrites are atomic and checkpointed, so fs_undo can "
     "revert them. To change part of an existing file, prefer fs_edit.",
     {false, true, false, false},
     R"({"$defs":{"WriteMode":{"description":"How `fs_write` treats an existing file.","oneOf":[
           {"const":"overwrite","description":"Replace the file, or create it.","type":"string"},
           {"const":"append","description":"Add to the end of the file, or create it.","type":"string"},
           {"const":"create_new","description":"Create the file; fail if it already exists.","type":"string"}]}},
         "additionalProperties":false,"properties":{
         "content":{"description":"Full text to write.","type":"string"},
         "mode":{"$ref":"#/$defs/WriteMode","default":"overwrite","description":"`overwrite` (default), `append` or `create_new`."},
         "path":{"description":"File to write. Missing parent directories are created.","type":"string"}},
         "required":["path","content"],"type":"object"})"},
    {"fs_edit", "Edit file",
     "Change part of a text file by replacing exact text. Each old_text must match exactly once unless replace_all "
     "is set. All edits apply together or not at all. Line endings and encoding are preserved. Returns a unified "
     "diff.",
     {false, true, false, false},
     R"({"$defs":{"Replacement":{"additionalProperties":false,"properties":{
           "new_text":{"description":"Text to put in its place. Empty deletes `old_text`.","type":"string"},
           "old_text":{"description":"Exact text to find, including indentation. Include enough surrounding lines to\nmake it unique.","type":"string"},
           "replace_all":{"default":false,"description":"Replace every occurrence instead of requiring exactly one. Defaults to false.","type":"boolean"}},
           "required":["old_text","new_text"],"type":"object"}},
         "additionalProperties":false,"properties":{
         "dry_run":{"default":false,"description":"Show the diff without writing the file. Defaults to false.","type":"boolean"},
         "edits":{"description":"Replacements, applied in order. If any fails, the file is left unchanged.","items":{"$ref":"#/$defs/Replacement"},"type":"array"},
         "path":{"description":"File to edit.","type":"string"}},
         "required":["path","edits"],"type":"object"})"},
    {"fs_undo", "Undo file change",
     "Undo the most recent change Quorvel made to a file with fs_write or fs_edit in this session, restoring its "
     "previous contents (or removing it if it was newly created). Call repeatedly to step further back.",
     {false, true, false, false},
     R"({"additionalProperties":false,"properties":{
         "path":{"default":null,"description":"File to restore. When omitted, the most recent change to any file is undone.","type":["string","null"]}},
         "type":"object"})"},
};

TEST(FileToolCatalogue, EntriesAreExact) {
  ToolRegistry registry;
  register_file_tools(registry);
  for (const Entry& entry : kEntries) {
    // Labels every failure in this iteration with the tool name.
    SCOPED_TRACE(entry.name);
    const ToolDefinition* definition = registry.find(entry.name);
    // ASSERT ends the whole test if a tool is missing, since the checks below would otherwise
    // dereference a null definition.
    ASSERT_NE(definition, nullptr);
    EXPECT_EQ(definition->title, entry.title);
    EXPECT_EQ(definition->description, entry.description);
    EXPECT_EQ(definition->annotations.read_only, entry.annotations.read_only);
    EXPECT_EQ(definition->annotations.destructive, entry.annotations.destructive);
    EXPECT_EQ(definition->annotations.idempotent, entry.annotations.idempotent);
    EXPECT_EQ(definition->annotations.open_world, entry.annotations.open_world);
    // input_schema is checked before it is dereferenced, so a tool registered without a schema
    // fails here rather than crashing.
    ASSERT_TRUE(definition->input_schema);
    // Both sides are dumped from parsed JSON values, so only content is compared and not the
    // layout of the raw string.
    EXPECT_EQ(definition->input_schema->dump(), json::parse(entry.schema).dump());
  }
  // build_registry assembles the full registry, and the undo tool must be reachable there too, not
  // only through register_file_tools.
  EXPECT_NE(build_registry()->find("fs_undo"), nullptr);
}

}  // namespace
}  // namespace quorvel::tools::fs
