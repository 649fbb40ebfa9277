// Feeds arbitrary JSON text to the argument reader with a record that uses every kind of field.
// Checks: the reader never crashes; its messages are valid UTF-8 (they go into JSON); a record it
// accepts, written back as JSON, reads back to the same JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/args.hpp"

namespace {

enum class Mode : std::uint8_t { Create, Overwrite, Append };
enum class Color : std::uint8_t { Red, Green };

struct Inner {
  std::string label;
  bool strict = false;
};

struct Kinds {
  std::string path;
  bool recursive = false;
  std::uint32_t id = 0;
  std::uint64_t bytes = 7;
  std::size_t limit = 100;
  std::int64_t offset = -3;
  Mode mode = Mode::Overwrite;
  std::optional<Color> color;
  Inner inner;
  std::optional<std::uint64_t> timeout;
  std::vector<std::string> globs;
  std::vector<Mode> modes;
  std::map<std::string, std::string> headers;
  std::optional<Inner> extra;
  std::vector<std::vector<std::int64_t>> grid;
};

}  // namespace

namespace quorvel::tools {

template <>
struct EnumSpec<Mode> {
  static constexpr std::string_view name = "Mode";
  static constexpr std::string_view description = "";
  static constexpr std::array values = {EnumValue<Mode>{Mode::Create, "create", "a"},
                                        EnumValue<Mode>{Mode::Overwrite, "overwrite", "b"},
                                        EnumValue<Mode>{Mode::Append, "append", "c"}};
};

template <>
struct EnumSpec<Color> {
  static constexpr std::string_view name = "Color";
  static constexpr std::string_view description = "";
  static constexpr std::array values = {EnumValue<Color>{Color::Red, "red"}, EnumValue<Color>{Color::Green, "green"}};
};

template <>
struct RecordSpec<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr std::string_view description = "";
  static auto fields() {
    return std::make_tuple(field("label", &Inner::label, ""), field("strict", &Inner::strict, "").with_default());
  }
};

template <>
struct RecordSpec<Kinds> {
  static constexpr std::string_view name = "Args";
  static constexpr std::string_view description = "";
  static auto fields() {
    using A = Kinds;
    return std::make_tuple(
        field("path", &A::path, ""), field("recursive", &A::recursive, "").with_default(), field("id", &A::id, ""),
        field("bytes", &A::bytes, "").with_hidden_default(),
        field("limit", &A::limit, "").usize().with_default(json(50)), field("offset", &A::offset, "").with_default(),
        field("mode", &A::mode, "").with_default(), field("color", &A::color, ""), field("inner", &A::inner, ""),
        field("timeout", &A::timeout, "").with_default(), field("globs", &A::globs, "").with_default(),
        field("modes", &A::modes, "").with_hidden_default(), field("headers", &A::headers, "").with_default(),
        field("extra", &A::extra, ""), field("grid", &A::grid, "").with_default());
  }
};

}  // namespace quorvel::tools

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nlohmann::json;
  using quorvel::tools::read_args;
  constexpr int kMaxDepth = 64;

  // The schema generator walks the same tables; build it once so it runs under the sanitizers too.
  static const json schema = quorvel::tools::input_schema_for<Kinds>();
  (void)schema;

  bool too_deep = false;
  json::parser_callback_t bound = [&too_deep](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth > kMaxDepth) {
      too_deep = true;
      return false;
    }
    return !too_deep;
  };
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json value = json::parse(text, bound, /*allow_exceptions=*/false);
  if (too_deep || value.is_discarded()) return 0;

  // The first key, when there is one, also stands for a key given twice.
  std::optional<std::string_view> duplicate;
  if (value.is_object() && !value.empty() && (size & 1) != 0) duplicate = value.begin().key();

  auto args = read_args<Kinds>(value, duplicate);
  if (!args) {
    (void)json(args.error()).dump();  // throws on a message that is not UTF-8
    return 0;
  }
  const json written = quorvel::tools::detail::Codec<Kinds>::to_json(*args);
  auto again = read_args<Kinds>(written);
  if (!again || quorvel::tools::detail::Codec<Kinds>::to_json(*again) != written) std::abort();
  return 0;
}
