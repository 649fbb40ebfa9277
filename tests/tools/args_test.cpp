/*
 * Tests the tools/args layer from both sides: the JSON Schema it derives from RecordSpec and
 * EnumSpec specializations, and how it reads JSON arguments into a record, down to the exact text
 * of each error. The records at the top cover every field kind and each field count that the
 * messages tell apart. The specializations after them give each field its key, description and
 * kind of default. The schema tests compare whole documents, the parse tests check the values
 * read, and one table pairs inputs with the expected message after the shared prefix.
 */
#include "tools/args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::tools::args_test {

// Three values, two with descriptions: its schema is a oneOf list, and unknown-variant messages
// name the values with "one of".
enum class Mode : std::uint8_t { Create, Overwrite, Append };
// Two values without descriptions: a plain enum list in the schema, and "red or green" in
// messages.
enum class Color : std::uint8_t { Red, Green };

// A nested record with one required and one defaulted field; an array given for it must still hold
// both, as the nested array case shows.
struct Inner {
  std::string label;
  bool strict = false;
};

// Every kind of field a tool's record can hold.
struct Kinds {
  std::string path;
  bool recursive = false;
  std::uint32_t id = 0;
  // Hidden default: the schema shows no default and the key is not required, yet an absent key
  // keeps 7.
  std::uint64_t bytes = 7;
  // The parse default is 100 while the spec advertises 50 in the schema, so the two need not
  // agree.
  std::size_t limit = 100;
  // Signed, so its schema has format int64 and no minimum.
  std::int64_t offset = -3;
  Mode mode = Mode::Overwrite;
  // Optional without a default: its schema is anyOf the Color reference and null, it is not
  // required, and null reads as empty.
  std::optional<Color> color;
  Inner inner;
  // Optional with a default: its schema type is the pair integer and null, with default null.
  std::optional<std::uint64_t> timeout;
  std::vector<std::string> globs{"*.txt"};
  // Hidden default, so it is left out of required though the schema shows no default.
  std::vector<Mode> modes;
  std::map<std::string, std::string> headers;
  std::optional<Inner> extra;
};

// No fields: its schema holds only additionalProperties and type, and both null and an empty array
// read into it.
struct Empty {};

// Holds only an optional and a defaulted field, so its schema has no required list.
struct Defaults {
  std::optional<std::string> a;
  bool b = false;
};

// A single field, which gives the one-name form of the unknown-field message.
struct One {
  std::string a;
};

// The optional b still takes a position in array form, so an array holding only "x" is too short.
struct Pair {
  std::string a;
  std::optional<std::string> b;
};

// Declared out of byte order, to tell declaration order from key order.
struct Triple {
  std::string b;
  std::uint32_t a = 0;
  // A hidden default of true, which lets an array stop after a and still read c as true.
  bool c = true;
};

}  // namespace quorvel::tools::args_test

namespace quorvel::tools {

using args_test::Color;
using args_test::Mode;

// The empty description on append leaves that oneOf entry without a description key.
template <>
struct EnumSpec<Mode> {
  static constexpr std::string_view name = "Mode";
  static constexpr std::string_view description = "How to write.";
  static constexpr std::array values = {
      EnumValue<Mode>{Mode::Create, "create", "Make a new file."},
      EnumValue<Mode>{Mode::Overwrite, "overwrite", "Replace the file."},
      EnumValue<Mode>{Mode::Append, "append", ""},
  };
};

// With no descriptions at all, the expected schema lists the values under enum rather than oneOf.
template <>
struct EnumSpec<Color> {
  static constexpr std::string_view name = "Color";
  static constexpr std::string_view description = "";
  static constexpr std::array values = {EnumValue<Color>{Color::Red, "red"}, EnumValue<Color>{Color::Green, "green"}};
};

// The name becomes the $defs key and the struct name in messages such as "expected struct Inner".
template <>
struct RecordSpec<args_test::Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr std::string_view description = "A nested record.";
  static auto fields() {
    using A = args_test::Inner;
    return std::make_tuple(field("label", &A::label, "Label."), field("strict", &A::strict, "Strict.").with_default());
  }
};

// The root record is written inline, not under $defs; its empty description adds no description
// key, and the name Args is what whole-argument type errors print.
template <>
struct RecordSpec<args_test::Kinds> {
  static constexpr std::string_view name = "Args";
  static constexpr std::string_view description = "";
  static auto fields() {
    using A = args_test::Kinds;
    // The order here is the positional order for arrays and the order in which missing fields are
    // found; required comes out as path, id, inner, the fields that are neither optional nor
    // defaulted.
    return std::make_tuple(
        field("path", &A::path, "File path."), field("recursive", &A::recursive, "Recurse.").with_default(),
        field("id", &A::id, "Session id."), field("bytes", &A::bytes, "Byte count.").with_hidden_default(),
        field("limit", &A::limit, "At most this many.").usize().with_default(json(50)),
        field("offset", &A::offset, "Line offset.").with_default(),
        field("mode", &A::mode, "Write mode.").with_default(), field("color", &A::color, "Colour."),
        field("inner", &A::inner, "Nested."), field("timeout", &A::timeout, "Seconds.").with_default(),
        field("globs", &A::globs, "Patterns.").with_default(), field("modes", &A::modes, "").with_hidden_default(),
        field("headers", &A::headers, "Headers.").with_default(), field("extra", &A::extra, "More."));
  }
};

template <>
struct RecordSpec<args_test::Empty> {
  static constexpr std::string_view name = "Args";
  static constexpr std::string_view description = "";
  static auto fields() { return std::make_tuple(); }
};

template <>
struct RecordSpec<args_test::Defaults> {
  static constexpr std::string_view name = "Args";
  static constexpr std::string_view description = "";
  static auto fields() {
    using A = args_test::Defaults;
    return std::make_tuple(field("a", &A::a, ""), field("b", &A::b, "").with_default());
  }
};

template <>
struct RecordSpec<args_test::One> {
  static constexpr std::string_view name = "Args";
  static constexpr std::string_view description = "";
  static auto fields() { return std::make_tuple(field("a", &args_test::One::a, "")); }
};

template <>
struct RecordSpec<args_test::Pair> {
  static constexpr std::string_view name = "Args";
  static constexpr std::string_view description = "";
  static auto fields() {
    using A = args_test::Pair;
    return std::make_tuple(field("a", &A::a, ""), field("b", &A::b, ""));
  }
};

template <>
struct RecordSpec<args_test::Triple> {
  static constexpr std::string_view name = "Args";
  static constexpr std::string_view description = "";
  static auto fields() {
    using A = args_test::Triple;
    // The order b, a, c is both the array order and the order listed in unknown-field messages,
    // which is not byte order.
    return std::make_tuple(field("b", &A::b, ""), field("a", &A::a, ""), field("c", &A::c, "").with_hidden_default());
  }
};

namespace args_test {
namespace {

using nlohmann::json;

// Compares the whole schema, printing it indented on a mismatch.
TEST(InputSchema, RecordWithEveryFieldKind) {
  const json expected = json::parse(R"({
    "$defs": {
      "Color": {"enum": ["red", "green"], "type": "string"},
      "Inner": {
        "additionalProperties": false,
        "description": "A nested record.",
        "properties": {
          "label": {"description": "Label.", "type": "string"},
          "strict": {"default": false, "description": "Strict.", "type": "boolean"}
        },
        "required": ["label"],
        "type": "object"
      },
      "Mode": {
        "description": "How to write.",
        "oneOf": [
          {"const": "create", "description": "Make a new file.", "type": "string"},
          {"const": "overwrite", "description": "Replace the file.", "type": "string"},
          {"const": "append", "type": "string"}
        ]
      }
    },
    "additionalProperties": false,
    "properties": {
      "bytes": {"description": "Byte count.", "format": "uint64", "minimum": 0, "type": "integer"},
      "color": {"anyOf": [{"$ref": "#/$defs/Color"}, {"type": "null"}], "description": "Colour."},
      "extra": {"anyOf": [{"$ref": "#/$defs/Inner"}, {"type": "null"}], "description": "More."},
      "globs": {"default": ["*.txt"], "description": "Patterns.", "items": {"type": "string"}, "type": "array"},
      "headers": {"additionalProperties": {"type": "string"}, "default": {}, "description": "Headers.", "type": "object"},
      "id": {"description": "Session id.", "format": "uint32", "minimum": 0, "type": "integer"},
      "inner": {"$ref": "#/$defs/Inner", "description": "Nested."},
      "limit": {"default": 50, "description": "At most this many.", "format": "uint", "minimum": 0, "type": "integer"},
      "mode": {"$ref": "#/$defs/Mode", "default": "overwrite", "description": "Write mode."},
      "modes": {"items": {"$ref": "#/$defs/Mode"}, "type": "array"},
      "offset": {"default": -3, "description": "Line offset.", "format": "int64", "type": "integer"},
      "path": {"description": "File path.", "type": "string"},
      "recursive": {"default": false, "description": "Recurse.", "type": "boolean"},
      "timeout": {"default": null, "description": "Seconds.", "format": "uint64", "minimum": 0, "type": ["integer", "null"]}
    },
    "required": ["path", "id", "inner"],
    "type": "object"
  })");
  const json schema = input_schema_for<Kinds>();
  EXPECT_EQ(schema, expected) << schema.dump(2);
  // Keys come out in byte order at every level: "$defs" first, "type" last.
  EXPECT_EQ(schema.dump().substr(0, 9), R"({"$defs":)");
}

TEST(InputSchema, RecordsWithoutFieldsOrRequiredFields) {
  // Exact dump strings pin the key order as well as the content.
  EXPECT_EQ(input_schema_for<Empty>().dump(), R"({"additionalProperties":false,"type":"object"})");
  // Only optional and defaulted fields: no "required"; no "description" for an empty text.
  EXPECT_EQ(input_schema_for<Defaults>().dump(),
            R"({"additionalProperties":false,"properties":{"a":{"type":["string","null"]},)"
            R"("b":{"default":false,"type":"boolean"}},"type":"object"})");
}

// Uses the edge of each integer range: 4294967295 is the u32 maximum, 18446744073709551615 the u64
// maximum, and the offset is the i64 minimum. Mode arrives as a one-key map and inner as an array.
TEST(ParseArgs, ReadsEveryFieldKind) {
  const json arguments = json::parse(R"({
    "path": "a.txt", "recursive": true, "id": 4294967295, "bytes": 18446744073709551615,
    "limit": 3, "offset": -9223372036854775808, "mode": {"append": null}, "color": "green",
    "inner": ["x", true], "timeout": 5, "globs": [], "modes": ["create", "append"],
    "headers": {"B": "2", "a": "1"}, "extra": null
  })");
  auto args = read_args<Kinds>(arguments);
  ASSERT_TRUE(args.has_value()) << args.error();
  EXPECT_EQ(args->path, "a.txt");
  EXPECT_TRUE(args->recursive);
  EXPECT_EQ(args->id, 4294967295u);
  EXPECT_EQ(args->bytes, 18446744073709551615u);
  EXPECT_EQ(args->limit, 3u);
  EXPECT_EQ(args->offset, INT64_MIN);
  EXPECT_EQ(args->mode, Mode::Append);
  EXPECT_EQ(args->color, Color::Green);
  EXPECT_EQ(args->inner.label, "x");
  EXPECT_TRUE(args->inner.strict);
  EXPECT_EQ(args->timeout, 5u);
  EXPECT_TRUE(args->globs.empty());
  EXPECT_EQ(args->modes, (std::vector<Mode>{Mode::Create, Mode::Append}));
  // The map keeps byte order, so the upper-case B sorts before a.
  EXPECT_EQ(args->headers, (std::map<std::string, std::string>{{"B", "2"}, {"a", "1"}}));
  EXPECT_FALSE(args->extra.has_value());
}

TEST(ParseArgs, AbsentFieldsTakeTheirParseDefaults) {
  // Leaves out every field that has a default or is optional, and gives color as an explicit null.
  auto args = read_args<Kinds>(json::parse(R"({"path": "p", "id": 1, "inner": {"label": "l"}, "color": null})"));
  ASSERT_TRUE(args.has_value()) << args.error();
  EXPECT_FALSE(args->recursive);
  EXPECT_EQ(args->bytes, 7u);
  EXPECT_EQ(args->limit, 100u);  // the parse default, not the schema's 50
  EXPECT_EQ(args->offset, -3);
  EXPECT_EQ(args->mode, Mode::Overwrite);
  EXPECT_FALSE(args->color.has_value());
  EXPECT_FALSE(args->inner.strict);
  EXPECT_FALSE(args->timeout.has_value());
  EXPECT_EQ(args->globs, std::vector<std::string>{"*.txt"});
  EXPECT_TRUE(args->headers.empty());

  // An array is read as the fields in declaration order; trailing defaulted fields may be left out.
  auto triple = read_args<Triple>(json::parse(R"(["x", 3])"));
  ASSERT_TRUE(triple.has_value()) << triple.error();
  EXPECT_EQ(triple->b, "x");
  EXPECT_EQ(triple->a, 3u);
  // c is absent from the array and keeps its parse default of true.
  EXPECT_TRUE(triple->c);

  // Null counts as an empty object.
  EXPECT_TRUE(read_args<Empty>(json(nullptr)).has_value());
  // An explicit null for an optional field reads as empty, not as an error.
  EXPECT_TRUE(read_args<Pair>(json::parse(R"({"a": "x", "b": null})")).has_value());
}

using Reader = std::string (*)(const json&, std::optional<std::string_view>);

// Returns "ok" on success; otherwise checks the error kind and strips the shared prefix. A text
// without that prefix is wrapped in brackets so that a mismatch shows the whole text.
template <class R>
std::string message_of(const json& arguments, std::optional<std::string_view> duplicate) {
  auto parsed = parse_args<R>(arguments, duplicate);
  if (parsed) return "ok";
  EXPECT_EQ(parsed.error().kind(), ToolError::Kind::InvalidArguments);
  const std::string text = parsed.error().text();
  const std::string prefix = "invalid arguments: ";
  return text.starts_with(prefix) ? text.substr(prefix.size()) : "[" + text + "]";
}

// `Kinds` with one field replaced: {"path": "p", "id": 1, "inner": {"label": "l"}} plus the patch.
std::string kinds_with(const json& patch, std::optional<std::string_view>) {
  // The base satisfies every required field of Kinds, so an error can come only from the patch.
  json arguments = json::parse(R"({"path": "p", "id": 1, "inner": {"label": "l"}})");
  // Each patch key replaces or adds one top-level key; the duplicate argument is ignored and
  // nullopt is passed on.
  for (auto& [key, value] : patch.items()) arguments[key] = value;
  return message_of<Kinds>(arguments, std::nullopt);
}

// duplicate names a field for parse_args to report as given twice; the table shows that report
// coming after unknown keys but before missing fields.
struct MessageCase {
  const char* what;
  Reader reader;
  const char* arguments;
  const char* message;
  std::optional<std::string_view> duplicate = std::nullopt;
};

// Precedence by example, with Triple: given zz and a bad a, the bad a is reported, because keys
// are checked in byte order and a sorts before zz. Given only c, missing b is reported, but only
// after every present key has passed.
TEST(ParseArgs, ReaderMessages) {
  // For numbers, 18446744073709551616 does not fit u64, so it is parsed as a float and reported as
  // floating point 1.8446744073709552e19. 9223372036854775808 fits u64, so it is an integer value
  // outside the i64 range. Floats print plainly from 0.00001 up to 1e15, which is written
  // 1000000000000000.0, and with an exponent outside that range, as 1e16 and 1e-6 show.
  const MessageCase cases[] = {
      // Unknown keys, with the field list in each of its forms.
      {"no fields", message_of<Empty>, R"({"x": 1})", "unknown field `x`, there are no fields"},
      {"one field", message_of<One>, R"({"b": 1})", "unknown field `b`, expected `a`"},
      {"two fields, null value", message_of<Pair>, R"({"a": "x", "c": null})",
       "unknown field `c`, expected `a` or `b`"},
      {"three fields", message_of<Triple>, R"({"d": 1})", "unknown field `d`, expected one of `b`, `a`, `c`"},
      {"nested record", kinds_with, R"({"inner": {"label": "l", "x": 1}})",
       "unknown field `x`, expected `label` or `strict`"},
      // Precedence: keys in byte order, the first bad one wins, missing fields come last.
      {"unknown key before missing", message_of<Triple>, R"({"z": 1})",
       "unknown field `z`, expected one of `b`, `a`, `c`"},
      {"upper case sorts first", message_of<Triple>, R"({"a": "bad", "Z": 1})",
       "unknown field `Z`, expected one of `b`, `a`, `c`"},
      {"bad value before later unknown", message_of<Triple>, R"({"zz": 1, "a": "bad"})",
       "invalid type: string \"bad\", expected u32"},
      {"bad value before missing", message_of<Triple>, R"({"c": 5})", "invalid type: integer `5`, expected a boolean"},
      {"first missing in declaration order", message_of<Triple>, R"({"c": true})", "missing field `b`"},
      {"null is an empty object", message_of<Triple>, "null", "missing field `b`"},
      {"duplicate", message_of<Pair>, R"({"a": "x", "b": "y"})", "duplicate field `b`", "b"},
      {"unknown key before duplicate", message_of<Pair>, R"({"A": 1, "a": "x"})",
       "unknown field `A`, expected `a` or `b`", "a"},
      {"duplicate before missing", message_of<Triple>, R"({"c": true})", "duplicate field `c`", "c"},
      // The whole arguments of the wrong kind.
      {"string", message_of<Triple>, R"("x")", "invalid type: string \"x\", expected struct Args"},
      {"integer", message_of<Empty>, "5", "invalid type: integer `5`, expected struct Args"},
      {"negative", message_of<Empty>, "-5", "invalid type: integer `-5`, expected struct Args"},
      {"boolean", message_of<Empty>, "true", "invalid type: boolean `true`, expected struct Args"},
      {"float", message_of<Empty>, "2.0", "invalid type: floating point `2.0`, expected struct Args"},
      // Arrays: the fields by position.
      {"array", message_of<Empty>, "[]", "ok"},
      {"every value", message_of<Triple>, R"(["x", 1, true])", "ok"},
      {"too many values", message_of<Triple>, R"(["x", 1, true, 2])",
       "invalid length 4, expected fewer elements in array"},
      {"too few values", message_of<Triple>, R"(["x"])", "invalid length 1, expected struct Args with 3 elements"},
      {"optional needs a value", message_of<Pair>, R"(["x"])",
       "invalid length 1, expected struct Args with 2 elements"},
      {"one element", message_of<One>, "[]", "invalid length 0, expected struct Args with 1 element"},
      {"array value type", message_of<Triple>, "[1]", "invalid type: integer `1`, expected a string"},
      {"nested array", kinds_with, R"({"inner": []})", "invalid length 0, expected struct Inner with 2 elements"},
      // Each field kind given the wrong type or value.
      {"string", kinds_with, R"({"path": 5})", "invalid type: integer `5`, expected a string"},
      {"string null", kinds_with, R"({"path": null})", "invalid type: null, expected a string"},
      {"boolean", kinds_with, R"({"recursive": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"u32 negative", kinds_with, R"({"id": -1})", "invalid value: integer `-1`, expected u32"},
      {"u32 too large", kinds_with, R"({"id": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"u32 float", kinds_with, R"({"id": 2.0})", "invalid type: floating point `2.0`, expected u32"},
      {"u64 negative", kinds_with, R"({"bytes": -5})", "invalid value: integer `-5`, expected u64"},
      {"u64 too large", kinds_with, R"({"bytes": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"defaulted u64 null", kinds_with, R"({"bytes": null})", "invalid type: null, expected u64"},
      {"usize", kinds_with, R"({"limit": "10"})", "invalid type: string \"10\", expected usize"},
      {"usize negative", kinds_with, R"({"limit": -1})", "invalid value: integer `-1`, expected usize"},
      {"i64 too large", kinds_with, R"({"offset": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64 float", kinds_with, R"({"offset": 1e16})", "invalid type: floating point `1e16`, expected i64"},
      {"enum type", kinds_with, R"({"mode": 1})", "invalid type: integer `1`, expected string or map"},
      {"enum variant", kinds_with, R"({"mode": "delete"})",
       "unknown variant `delete`, expected one of `create`, `overwrite`, `append`"},
      {"enum two variants", kinds_with, R"({"color": "blue"})", "unknown variant `blue`, expected `red` or `green`"},
      {"enum map", kinds_with, R"({"mode": {"create": null}})", "ok"},
      {"enum map key", kinds_with, R"({"mode": {"Create": null}})",
       "unknown variant `Create`, expected one of `create`, `overwrite`, `append`"},
      {"enum map value", kinds_with, R"({"mode": {"create": 1}})", "invalid type: integer `1`, expected unit"},
      {"enum empty map", kinds_with, R"({"mode": {}})", "invalid value: map, expected map with a single key"},
      {"enum two keys", kinds_with, R"({"mode": {"append": null, "create": null}})",
       "invalid value: map, expected map with a single key"},
      {"enum list item", kinds_with, R"({"modes": ["create", 2]})",
       "invalid type: integer `2`, expected string or map"},
      {"record null", kinds_with, R"({"inner": null})", "invalid type: null, expected struct Inner"},
      {"optional record", kinds_with, R"({"extra": "x"})", "invalid type: string \"x\", expected struct Inner"},
      {"optional inner type", kinds_with, R"({"timeout": true})", "invalid type: boolean `true`, expected u64"},
      {"sequence", kinds_with, R"({"globs": "*.c"})", "invalid type: string \"*.c\", expected a sequence"},
      {"sequence item", kinds_with, R"({"globs": ["a", 1]})", "invalid type: integer `1`, expected a string"},
      {"map", kinds_with, R"({"headers": []})", "invalid type: sequence, expected a map"},
      {"map value", kinds_with, R"({"headers": {"k": 1}})", "invalid type: integer `1`, expected a string"},
      {"map for a string", kinds_with, R"({"path": {}})", "invalid type: map, expected a string"},
      // Floats and strings as the reader prints them.
      {"half", kinds_with, R"({"path": 0.5})", "invalid type: floating point `0.5`, expected a string"},
      {"negative float", kinds_with, R"({"path": -2.5})", "invalid type: floating point `-2.5`, expected a string"},
      {"largest plain", kinds_with, R"({"path": 1e15})",
       "invalid type: floating point `1000000000000000.0`, expected a string"},
      {"digits and exponent", kinds_with, R"({"path": 1.5e-7})",
       "invalid type: floating point `1.5e-7`, expected a string"},
      {"small exponent", kinds_with, R"({"path": 1e-6})", "invalid type: floating point `1e-6`, expected a string"},
      {"smallest plain", kinds_with, R"({"path": 0.00001})",
       "invalid type: floating point `0.00001`, expected a string"},
      {"large exponent", kinds_with, R"({"path": 1.25e300})",
       "invalid type: floating point `1.25e300`, expected a string"},
      {"shortest digits", kinds_with, R"({"path": 0.1})", "invalid type: floating point `0.1`, expected a string"},
      {"escapes", kinds_with, R"({"id": "a\"b\\c\n\t\u0001é"})",
       "invalid type: string \"a\\\"b\\\\c\\n\\t\\u{1}é\", expected u32"},
  };
  for (const auto& c : cases) {
    // Each text is parsed as JSON before the reader runs, so every row must be valid JSON; a
    // failure prints the row's name and its input.
    EXPECT_EQ(c.reader(json::parse(c.arguments), c.duplicate), c.message) << c.what << ": " << c.arguments;
  }
}

}  // namespace
}  // namespace args_test
}  // namespace quorvel::tools
