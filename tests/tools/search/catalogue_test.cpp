/*
 * Pins the public catalogue of the search tools. A fresh registry filled by register_search_tools
 * must hold exactly the rows of kEntries, each with its title, description, annotations and input
 * schema. Schemas are compared as dumps of parsed JSON, so the whitespace and line breaks in the
 * raw strings do not matter, but every value, type and description text must match.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/search/register.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::search {
namespace {

// schema holds JSON text whose description strings contain \n escapes, which must match the tool's
// text exactly.
struct Entry {
  const char* name;
  const char* title;
  const char* description;
  const char* schema;
};

// Lists every search tool, so its length is also the expected registry size; a new search tool
// needs a row here.
const Entry kEntries[] = {
    {"search_files", "Find files",
     "Find files and directories by glob or by part of their name. Respects .gitignore. Returns paths relative to the "
     "searched directory; directories end with /.",
     R"({"additionalProperties":false,"properties":{
         "include_hidden":{"default":false,"description":"Search hidden files and directories too. Defaults to false.","type":"boolean"},
         "max_results":{"default":null,"description":"Maximum number of results. Defaults to 200.","format":"uint","minimum":0,"type":["integer","null"]},
         "path":{"default":null,"description":"Directory to search. Defaults to the first workspace root.","type":["string","null"]},
         "pattern":{"description":"A glob such as `**/*.rs` or `src/*config*`, or plain text matched anywhere in the\nfile name. Matching is case-insensitive.","type":"string"}},
         "required":["pattern"],"type":"object"})"},
    {"search_content", "Search file contents",
     "Search file contents with the RE2 engine. Respects .gitignore and skips binary files. Returns matching lines "
     "with line numbers, grouped by file. Use include to filter by glob and offset to page.",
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
         "required":["pattern"],"type":"object"})"},
};

TEST(SearchToolCatalogue, EntriesAreExact) {
  ToolRegistry registry;
  register_search_tools(registry);
  // Checking the count first catches a registered tool without a row, which the per-entry loop
  // alone would miss.
  EXPECT_EQ(registry.size(), std::size(kEntries));
  for (const Entry& entry : kEntries) {
    // Tags every failure inside this iteration with the tool name.
    SCOPED_TRACE(entry.name);
    const ToolDefinition* definition = registry.find(entry.name);
    ASSERT_NE(definition, nullptr);
    EXPECT_EQ(definition->title, entry.title);
    EXPECT_EQ(definition->description, entry.description);
    // Both search tools are expected to read only, change nothing, give the same result on repeat
    // and stay within the local world.
    EXPECT_TRUE(definition->annotations.read_only);
    EXPECT_FALSE(definition->annotations.destructive);
    EXPECT_TRUE(definition->annotations.idempotent);
    EXPECT_FALSE(definition->annotations.open_world);
    EXPECT_FALSE(definition->answers_at_once);
    // An absent schema ends the test here, before the dereference on the next line.
    ASSERT_TRUE(definition->input_schema);
    // Dumping both sides gives the same compact form, so only content differences fail.
    EXPECT_EQ(definition->input_schema->dump(), json::parse(entry.schema).dump());
  }
  // A separate check that search_content also reaches the full registry from build_registry, not
  // only the fresh one built above.
  EXPECT_NE(build_registry()->find("search_content"), nullptr);
}

}  // namespace
}  // namespace quorvel::tools::search
