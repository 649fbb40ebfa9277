#pragma once
// Argument records. Each tool declares its arguments once, as a plain struct plus a table of its
// fields (RecordSpec); that one table gives both the reader (parse_args) and the JSON Schema
// (input_schema_for). Enumerations carry their own table (EnumSpec).
//
//   struct Args { std::string path; Mode mode = Mode::Create; std::optional<std::uint64_t> offset; };
//   template <> struct RecordSpec<Args> {
//     static constexpr std::string_view name = "Args";
//     static constexpr std::string_view description = "";
//     static auto fields() {
//       return std::make_tuple(field("path", &Args::path, "Doc."),
//                              field("mode", &Args::mode, "Doc.").with_default(),
//                              field("offset", &Args::offset, "Doc."));
//     }
//   };
//
// A member's initialiser is its parse default. A field is required unless it is a std::optional
// (absent or null means none) or is given a default: with_default() shows the member's initial
// value as the schema's "default", with_default(value) shows another value, with_hidden_default()
// shows none.
//
// The reader follows the JSON reader the relay's assistants were written against, message for
// message: keys are visited in byte order and the first bad key wins before a missing field is
// reported; an array is read as the fields in declaration order; null as the whole arguments
// counts as an empty object.
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/json_words.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools {

/// One value of an enumeration: the value, its JSON name and its documentation ("" for none).
template <class E>
struct EnumValue {
  E value;
  std::string_view name;
  std::string_view description = {};
};

/// Specialise for every enumeration used in an argument record:
///   static constexpr std::string_view name;         // the "$defs" key
///   static constexpr std::string_view description;  // "" leaves the key out
///   static constexpr std::array values = {EnumValue<E>{...}, ...};
template <class E>
struct EnumSpec {};

/// Specialise for every argument record:
///   static constexpr std::string_view name;         // "struct {name}" in messages, "$defs" key when nested
///   static constexpr std::string_view description;  // used when nested
///   static auto fields();                           // std::make_tuple(field(...), ...)
template <class T>
struct RecordSpec {};

template <class E>
concept ArgEnum = std::is_enum_v<E> && requires {
  EnumSpec<E>::name;
  EnumSpec<E>::description;
  EnumSpec<E>::values;
};

template <class T>
concept ArgRecord = std::is_class_v<T> && requires {
  RecordSpec<T>::name;
  RecordSpec<T>::fields();
};

enum class DefaultMode : std::uint8_t {
  None,    // required, unless the member is a std::optional
  Shown,   // absent means the member's initial value; the schema shows a "default"
  Hidden,  // absent means the member's initial value; the schema shows no "default"
};

/// One row of a record's field table.
template <class Record, class Member>
struct Field {
  std::string_view name;
  Member Record::*member;
  std::string_view description;
  DefaultMode default_mode = DefaultMode::None;
  /// The schema's "default" when it differs from the parse default.
  std::optional<nlohmann::json> schema_default;
  /// A std::uint64_t that stands for a machine-word size: format "uint", read as "usize".
  bool machine_word = false;

  /// Absent means the member's initial value, which the schema shows as "default".
  Field with_default() const {
    Field copy(*this);
    copy.default_mode = DefaultMode::Shown;
    return copy;
  }
  /// Absent means the member's initial value; the schema shows `shown` as "default".
  Field with_default(nlohmann::json shown) const {
    Field copy(*this);
    copy.default_mode = DefaultMode::Shown;
    copy.schema_default = std::move(shown);
    return copy;
  }
  /// Absent means the member's initial value; the schema shows no "default".
  Field with_hidden_default() const {
    Field copy(*this);
    copy.default_mode = DefaultMode::Hidden;
    return copy;
  }
  /// Marks a std::uint64_t (or a list or option of one) as a size: "usize" and format "uint".
  Field usize() const;
};

template <class Record, class Member>
Field<Record, Member> field(std::string_view name, Member Record::*member, std::string_view description) {
  Field<Record, Member> row{name, member, description, DefaultMode::None, std::nullopt, false};
  return row;
}

namespace detail {

using Status = Expected<void, std::string>;

// Message builders: the JSON readers' shared words (common/json_words.hpp), and the record's own.
using common::duplicate_field;
using common::invalid_length;
using common::invalid_type;
using common::invalid_value;
using common::missing_field;
using common::unexpected_text;
using common::unknown_field;
using common::unknown_variant;

std::string record_length_text(std::string_view record_name, std::size_t fields);

/// Builds one schema: collects the "$defs" entries while the types are walked.
class SchemaContext {
 public:
  /// The "$ref" to `name` in "$defs", building the entry with `build` the first time.
  template <class Build>
  nlohmann::json reference(std::string_view name, Build&& build) {
    std::string key(name);
    if (!defs_.contains(key)) {
      defs_[key] = nlohmann::json::object();  // placeholder: a record may refer to itself
      nlohmann::json entry = build();
      defs_[key] = std::move(entry);
    }
    return nlohmann::json{{"$ref", "#/$defs/" + key}};
  }
  nlohmann::json& defs() { return defs_; }

 private:
  nlohmann::json defs_ = nlohmann::json::object();
};

/// Adds "null" to a schema: to its "type", or as an "anyOf" beside it when it has no "type".
nlohmann::json nullable(nlohmann::json inner);

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct Codec {
  static_assert(kAlwaysFalse<T>, "this member type cannot be an argument (no EnumSpec or RecordSpec?)");
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

/// Whether a member type holds a std::uint64_t that .usize() may mark.
template <class T>
struct HoldsU64 : std::is_same<T, std::uint64_t> {};
template <class T>
struct HoldsU64<std::optional<T>> : HoldsU64<T> {};
template <class T>
struct HoldsU64<std::vector<T>> : HoldsU64<T> {};

struct Options {
  bool machine_word = false;
};

template <>
struct Codec<std::string> {
  static Status read(const nlohmann::json& value, std::string& out, Options) {
    if (!value.is_string()) return unexpected(invalid_type(value, "a string"));
    out = value.get_ref<const std::string&>();
    return {};
  }
  static nlohmann::json schema(SchemaContext&, Options) { return {{"type", "string"}}; }
  static nlohmann::json to_json(const std::string& value) { return value; }
};

template <>
struct Codec<bool> {
  static Status read(const nlohmann::json& value, bool& out, Options) {
    if (!value.is_boolean()) return unexpected(invalid_type(value, "a boolean"));
    out = value.get<bool>();
    return {};
  }
  static nlohmann::json schema(SchemaContext&, Options) { return {{"type", "boolean"}}; }
  static nlohmann::json to_json(bool value) { return value; }
};

/// The reader's and the schema's names of an integer type.
template <class I>
struct IntegerNames {};
template <>
struct IntegerNames<std::uint32_t> {
  static constexpr std::string_view reader = "u32";
  static constexpr std::string_view format = "uint32";
};
template <>
struct IntegerNames<std::uint64_t> {
  static constexpr std::string_view reader = "u64";
  static constexpr std::string_view format = "uint64";
};
template <>
struct IntegerNames<std::int64_t> {
  static constexpr std::string_view reader = "i64";
  static constexpr std::string_view format = "int64";
};

template <class I>
requires requires { IntegerNames<I>::reader; }
struct Codec<I> {
  static std::string_view reader_name(Options options) {
    if constexpr (std::is_same_v<I, std::uint64_t>) {
      if (options.machine_word) return "usize";
    }
    return IntegerNames<I>::reader;
  }
  static Status read(const nlohmann::json& value, I& out, Options options) {
    using Limits = std::numeric_limits<I>;
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(Limits::max())) {
        return unexpected(invalid_value(unexpected_text(value), reader_name(options)));
      }
      out = static_cast<I>(number);
      return {};
    }
    if (value.is_number_integer()) {
      const auto number = value.get<std::int64_t>();
      const bool below = number < 0 && (!std::is_signed_v<I> || number < static_cast<std::int64_t>(Limits::min()));
      const bool above = number > 0 && static_cast<std::uint64_t>(number) > static_cast<std::uint64_t>(Limits::max());
      if (below || above) return unexpected(invalid_value(unexpected_text(value), reader_name(options)));
      out = static_cast<I>(number);
      return {};
    }
    return unexpected(invalid_type(value, reader_name(options)));
  }
  static nlohmann::json schema(SchemaContext&, Options options) {
    nlohmann::json schema{{"type", "integer"}};
    std::string_view format = IntegerNames<I>::format;
    if constexpr (std::is_same_v<I, std::uint64_t>) {
      if (options.machine_word) format = "uint";
    }
    schema["format"] = format;
    if constexpr (std::is_unsigned_v<I>) schema["minimum"] = 0;
    return schema;
  }
  static nlohmann::json to_json(I value) { return value; }
};

template <ArgEnum E>
struct Codec<E> {
  using Info = EnumSpec<E>;
  static constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(Info::values)>>;

  static const std::array<std::string_view, kCount>& names() {
    static const auto table = [] {
      std::array<std::string_view, kCount> result{};
      for (std::size_t i = 0; i < kCount; ++i) result[i] = Info::values[i].name;
      return result;
    }();
    return table;
  }
  static Status read_name(std::string_view name, E& out) {
    for (const auto& entry : Info::values) {
      if (entry.name == name) {
        out = entry.value;
        return {};
      }
    }
    return unexpected(unknown_variant(name, names()));
  }
  // A string names the value; so does a map with one key whose value is null.
  static Status read(const nlohmann::json& value, E& out, Options) {
    if (value.is_string()) return read_name(value.get_ref<const std::string&>(), out);
    if (value.is_object()) {
      if (value.size() != 1) return unexpected(invalid_value("map", "map with a single key"));
      auto entry = value.begin();
      E chosen{};
      if (auto status = read_name(entry.key(), chosen); !status) return status;
      if (!entry.value().is_null()) return unexpected(invalid_type(entry.value(), "unit"));
      out = chosen;
      return {};
    }
    return unexpected(invalid_type(value, "string or map"));
  }
  static nlohmann::json schema(SchemaContext& context, Options) {
    return context.reference(Info::name, [] {
      nlohmann::json entry = nlohmann::json::object();
      if (!Info::description.empty()) entry["description"] = Info::description;
      bool documented = false;
      for (const auto& value : Info::values) documented = documented || !value.description.empty();
      if (documented) {
        nlohmann::json choices = nlohmann::json::array();
        for (const auto& value : Info::values) {
          nlohmann::json choice{{"type", "string"}, {"const", value.name}};
          if (!value.description.empty()) choice["description"] = value.description;
          choices.push_back(std::move(choice));
        }
        entry["oneOf"] = std::move(choices);
      } else {
        entry["type"] = "string";
        nlohmann::json list = nlohmann::json::array();
        for (const auto& value : Info::values) list.push_back(value.name);
        entry["enum"] = std::move(list);
      }
      return entry;
    });
  }
  static nlohmann::json to_json(E value) {
    for (const auto& entry : Info::values) {
      if (entry.value == value) return entry.name;
    }
    return nullptr;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status read(const nlohmann::json& value, std::optional<T>& out, Options options) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto status = Codec<T>::read(value, inner, options); !status) return status;
    out = std::move(inner);
    return {};
  }
  static nlohmann::json schema(SchemaContext& context, Options options) {
    return nullable(Codec<T>::schema(context, options));
  }
  static nlohmann::json to_json(const std::optional<T>& value) {
    return value ? Codec<T>::to_json(*value) : nlohmann::json(nullptr);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status read(const nlohmann::json& value, std::vector<T>& out, Options options) {
    if (!value.is_array()) return unexpected(invalid_type(value, "a sequence"));
    std::vector<T> items;
    items.reserve(value.size());
    for (const auto& element : value) {
      T item{};
      if (auto status = Codec<T>::read(element, item, options); !status) return status;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  }
  static nlohmann::json schema(SchemaContext& context, Options options) {
    return {{"type", "array"}, {"items", Codec<T>::schema(context, options)}};
  }
  static nlohmann::json to_json(const std::vector<T>& value) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& item : value) list.push_back(Codec<T>::to_json(item));
    return list;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Status read(const nlohmann::json& value, std::map<std::string, T>& out, Options options) {
    if (!value.is_object()) return unexpected(invalid_type(value, "a map"));
    std::map<std::string, T> entries;
    for (auto it = value.begin(); it != value.end(); ++it) {
      T item{};
      if (auto status = Codec<T>::read(it.value(), item, options); !status) return status;
      entries.insert_or_assign(it.key(), std::move(item));
    }
    out = std::move(entries);
    return {};
  }
  static nlohmann::json schema(SchemaContext& context, Options options) {
    return {{"type", "object"}, {"additionalProperties", Codec<T>::schema(context, options)}};
  }
  static nlohmann::json to_json(const std::map<std::string, T>& value) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, item] : value) object[key] = Codec<T>::to_json(item);
    return object;
  }
};

template <class R>
using FieldTable = std::remove_cvref_t<decltype(RecordSpec<R>::fields())>;

template <class R>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<FieldTable<R>>;

/// The record's field table, built once.
template <class R>
const FieldTable<R>& fields_of() {
  static const FieldTable<R> table = RecordSpec<R>::fields();
  return table;
}

template <class R>
const std::array<std::string_view, kFieldCount<R>>& field_names() {
  static const auto names = std::apply(
      [](const auto&... each) { return std::array<std::string_view, kFieldCount<R>>{each.name...}; }, fields_of<R>());
  return names;
}

template <class R>
const R& record_defaults() {
  static const R defaults{};
  return defaults;
}

template <class Record, class Member>
Options options_of(const Field<Record, Member>& row) {
  return Options{row.machine_word};
}

template <class Record, class Member>
Status read_field(const Field<Record, Member>& row, const nlohmann::json& value, Record& record) {
  return Codec<Member>::read(value, record.*(row.member), options_of(row));
}

/// Calls f(row) for the row at `index`.
template <class R, class F>
void with_field(std::size_t index, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((I == index ? (f(std::get<I>(fields_of<R>())), true) : false) || ...);
  }
  (std::make_index_sequence<kFieldCount<R>>{});
}

/// What an absent field means: its default, none (std::optional), or an error (required).
template <class Record, class Member>
bool settle_absent(const Field<Record, Member>& row, Record& record) {
  if (row.default_mode != DefaultMode::None) return true;
  if constexpr (IsOptional<Member>::value) {
    (record.*(row.member)).reset();
    return true;
  }
  return false;
}

template <ArgRecord R>
Status read_record(const nlohmann::json& value, R& out, std::optional<std::string_view> duplicate_key = {}) {
  constexpr std::size_t kCount = kFieldCount<R>;
  const auto& names = field_names<R>();
  R record{};
  Status status;
  if (value.is_object()) {
    std::array<bool, kCount> seen{};
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      std::size_t index = 0;
      while (index < kCount && names[index] != key) ++index;
      if (index == kCount) return unexpected(unknown_field(key, names));
      if (duplicate_key && *duplicate_key == key) return unexpected(duplicate_field(key));
      with_field<R>(index, [&](const auto& row) { status = read_field(row, it.value(), record); });
      if (!status) return status;
      seen[index] = true;
    }
    for (std::size_t index = 0; index < kCount; ++index) {
      if (seen[index]) continue;
      bool settled = false;
      with_field<R>(index, [&](const auto& row) { settled = settle_absent(row, record); });
      if (!settled) return unexpected(missing_field(names[index]));
    }
  } else if (value.is_array()) {
    const std::size_t length = value.size();
    for (std::size_t index = 0; index < kCount; ++index) {
      if (index < length) {
        with_field<R>(index, [&](const auto& row) { status = read_field(row, value[index], record); });
        if (!status) return status;
        continue;
      }
      // Read by position, only a field with a default may be left out; an optional one may not.
      bool defaulted = false;
      with_field<R>(index, [&](const auto& row) { defaulted = row.default_mode != DefaultMode::None; });
      if (!defaulted) return unexpected(invalid_length(index, record_length_text(RecordSpec<R>::name, kCount)));
    }
    if (length > kCount) return unexpected(invalid_length(length, "fewer elements in array"));
  } else {
    return unexpected(invalid_type(value, std::string("struct ").append(RecordSpec<R>::name)));
  }
  out = std::move(record);
  return {};
}

template <class Record, class Member>
nlohmann::json property_schema(const Field<Record, Member>& row, SchemaContext& context) {
  nlohmann::json schema = Codec<Member>::schema(context, options_of(row));
  if (!row.description.empty()) schema["description"] = row.description;
  if (row.default_mode == DefaultMode::Shown) {
    schema["default"] =
        row.schema_default ? *row.schema_default : Codec<Member>::to_json(record_defaults<Record>().*(row.member));
  }
  return schema;
}

template <class Record, class Member>
bool is_required(const Field<Record, Member>& row) {
  return row.default_mode == DefaultMode::None && !IsOptional<Member>::value;
}

/// The object schema of a record (without "$defs", which the context collects).
template <ArgRecord R>
nlohmann::json record_schema(SchemaContext& context) {
  nlohmann::json schema{{"type", "object"}, {"additionalProperties", false}};
  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  std::apply(
      [&](const auto&... row) {
        ((properties[std::string(row.name)] = property_schema(row, context)), ...);
        ((is_required(row) ? required.push_back(row.name) : void()), ...);
      },
      fields_of<R>());
  if (!properties.empty()) schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

template <ArgRecord R>
struct Codec<R> {
  static Status read(const nlohmann::json& value, R& out, Options) { return read_record(value, out); }
  static nlohmann::json schema(SchemaContext& context, Options) {
    return context.reference(RecordSpec<R>::name, [&context] {
      nlohmann::json entry = record_schema<R>(context);
      if (!RecordSpec<R>::description.empty()) entry["description"] = RecordSpec<R>::description;
      return entry;
    });
  }
  static nlohmann::json to_json(const R& value) {
    nlohmann::json object = nlohmann::json::object();
    std::apply(
        [&](const auto&... row) {
          ((object[std::string(row.name)] =
                Codec<std::remove_cvref_t<decltype(value.*(row.member))>>::to_json(value.*(row.member))),
           ...);
        },
        fields_of<R>());
    return object;
  }
};

}  // namespace detail

template <class Record, class Member>
Field<Record, Member> Field<Record, Member>::usize() const {
  static_assert(detail::HoldsU64<Member>::value, ".usize() marks a std::uint64_t member (or a list or option of one)");
  Field copy(*this);
  copy.machine_word = true;
  return copy;
}

/// Reads a record with the reader's messages as the error. `duplicate_key`, when set, names a key
/// that the JSON text held twice at the top level (a parsed value keeps only one of them); reading
/// that key then fails with "duplicate field `{}`".
template <ArgRecord R>
Expected<R, std::string> read_args(const nlohmann::json& arguments,
                                   std::optional<std::string_view> duplicate_key = std::nullopt) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  R record{};
  auto status = detail::read_record(arguments.is_null() ? kEmpty : arguments, record, duplicate_key);
  if (!status) return unexpected(std::move(status.error()));
  return record;
}

/// Every tool's first step: reads the call's arguments into its record. JSON null counts as an
/// empty object; any failure is ToolError::InvalidArguments with the reader's message.
template <ArgRecord R>
Expected<R, ToolError> parse_args(const nlohmann::json& arguments,
                                  std::optional<std::string_view> duplicate_key = std::nullopt) {
  auto record = read_args<R>(arguments, duplicate_key);
  if (!record) return unexpected(ToolError::invalid_arguments(std::move(record.error())));
  return std::move(*record);
}

/// The record's input schema: JSON Schema draft 2020-12 without "$schema" and "title".
template <ArgRecord R>
nlohmann::json input_schema_for() {
  // The root takes no "description" (the tool's own description says it); the record's text is
  // only used where the record is nested.
  [[maybe_unused]] constexpr std::string_view unused_at_root = RecordSpec<R>::description;
  detail::SchemaContext context;
  nlohmann::json schema = detail::record_schema<R>(context);
  if (!context.defs().empty()) schema["$defs"] = std::move(context.defs());
  return schema;
}

/// The JSON name of an enumeration value ("" for a value not in its table).
template <ArgEnum E>
std::string_view enum_name(E value) {
  for (const auto& entry : EnumSpec<E>::values) {
    if (entry.value == value) return entry.name;
  }
  return {};
}

}  // namespace quorvel::tools
