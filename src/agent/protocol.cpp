#include "agent/protocol.hpp"

#include "common/json_words.hpp"
#include "common/log.hpp"
#include "common/utf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

namespace quorvel::agent {

namespace {

/// At most `limit` bytes of the text made valid, cut at a character boundary, with "…" when cut.
std::string cut_text(std::string_view text, std::size_t limit) {
  std::string valid = common::utf8_lossy(text);
  if (valid.size() <= limit) return valid;
  valid.resize(common::floor_char_boundary(valid, limit));
  valid += "\xE2\x80\xA6";
  return valid;
}

// ---------------------------------------------------------------------------------------------
// Writing

constexpr char kHexDigits[] = "0123456789abcdef";

/// Bytes that go into a JSON string as they are: printable ASCII other than the quotation mark
/// and the reverse solidus (a table, as every byte of every string is looked up).
constexpr std::array<bool, 256> kPlainJsonBytes = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

bool is_plain_json_byte(char c) { return kPlainJsonBytes[static_cast<unsigned char>(c)]; }

/// Appends a JSON string: the quotation mark, the reverse solidus and control characters escaped
/// (the five short forms, else \u00xx), everything else as its UTF-8 bytes.
void write_string(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    // Runs of plain bytes, the bulk of any text, are copied in one step.
    std::size_t plain = 0;
    while (plain < text.size() && is_plain_json_byte(text[plain])) ++plain;
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;
    const auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xF];
      }
      text.remove_prefix(1);
      continue;
    }
    // A well-formed sequence is copied; an ill-formed one (its maximal ill-formed subpart) becomes U+FFFD.
    const common::Utf8Step step = common::decode_utf8_step(text, 0);
    if (step.valid) {
      out.append(text.substr(0, step.length));
    } else {
      common::append_utf8(out, common::kReplacementCharacter);
    }
    text.remove_prefix(step.length);
  }
  out += '"';
}

void write_key(std::string& out, std::string_view key) {
  write_string(out, key);
  out += ':';
}

/// Appends a JSON value: object keys in the value's own (byte) order, strings as write_string
/// writes them, numbers in the JSON library's shortest form.
void write_value(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        write_key(out, key);
        write_value(out, member);
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write_value(out, element);
      }
      out += ']';
      return;
    }
    case json::value_t::string: write_string(out, value.get_ref<const std::string&>()); return;
    case json::value_t::number_integer: out += std::to_string(value.get<json::number_integer_t>()); return;
    case json::value_t::number_unsigned: out += std::to_string(value.get<json::number_unsigned_t>()); return;
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case json::value_t::null: out += "null"; return;
    default:
      // Floating-point numbers (and binary values, which nothing builds): the library's own form.
      out += value.dump(-1, ' ', false, json::error_handler_t::replace);
      return;
  }
}

void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void write_content_item(std::string& out, const tools::ContentItem& item) {
  if (const auto* text = std::get_if<tools::TextContent>(&item)) {
    out += R"({"type":"text","text":)";
    write_string(out, text->text);
    out += '}';
    return;
  }
  const auto& image = std::get<tools::ImageContent>(item);
  out += R"({"type":"image",)";
  write_key(out, "data");
  write_string(out, image.data);
  out += ',';
  write_key(out, "mime_type");
  write_string(out, image.mime_type);
  out += '}';
}

void write_result(std::string& out, const tools::ToolResult& result) {
  out += R"({"content":[)";
  for (std::size_t i = 0; i < result.content.size(); ++i) {
    if (i > 0) out += ',';
    write_content_item(out, result.content[i]);
  }
  out += "],";
  if (result.structured) {
    out += R"("structured":)";
    write_value(out, *result.structured);
    out += ',';
  }
  out += R"("is_error":)";
  write_bool(out, result.is_error);
  out += '}';
}

void write_descriptor(std::string& out, const tools::ToolDescriptor& tool) {
  out += '{';
  write_key(out, "name");
  write_string(out, tool.name);
  out += ',';
  write_key(out, "title");
  write_string(out, tool.title);
  out += ',';
  write_key(out, "description");
  write_string(out, tool.description);
  out += ',';
  write_key(out, "input_schema");
  write_value(out, tool.input_schema);
  out += ',';
  write_key(out, "read_only");
  write_bool(out, tool.annotations.read_only);
  out += ',';
  write_key(out, "destructive");
  write_bool(out, tool.annotations.destructive);
  out += ',';
  write_key(out, "idempotent");
  write_bool(out, tool.annotations.idempotent);
  out += ',';
  write_key(out, "open_world");
  write_bool(out, tool.annotations.open_world);
  out += '}';
}

struct MessageWriter {
  std::string& out;

  void operator()(const Hello& hello) const {
    out += R"({"type":"hello",)";
    write_key(out, "device_id");
    write_string(out, hello.device_id);
    out += ',';
    write_key(out, "signature");
    write_string(out, hello.signature);
    out += ',';
    write_key(out, "protocol");
    out += fmt::format("{}", hello.protocol);
    out += ',';
    write_key(out, "agent_version");
    write_string(out, hello.agent_version);
    out += ',';
    write_key(out, "platform");
    write_string(out, hello.platform);
    out += ',';
    write_key(out, "tools");
    out += '[';
    for (std::size_t i = 0; i < hello.tools.size(); ++i) {
      if (i > 0) out += ',';
      write_descriptor(out, hello.tools[i]);
    }
    out += "]}";
  }
  void operator()(const ToolResultMessage& message) const {
    out += R"({"type":"tool_result","call_id":)";
    out += std::to_string(message.call_id);
    out += R"(,"result":)";
    write_result(out, message.result);
    out += '}';
  }
  void operator()(const ApprovalRequestMessage& message) const {
    out += R"({"type":"approval_request",)";
    write_key(out, "approval_id");
    write_string(out, message.approval_id);
    out += ',';
    write_key(out, "tool");
    write_string(out, message.tool);
    out += ',';
    write_key(out, "summary");
    write_string(out, message.summary);
    out += ',';
    write_key(out, "risk");
    write_string(out, policy::risk_text(message.risk));
    out += '}';
  }
  void operator()(const ApprovalSettled& message) const {
    out += R"({"type":"approval_settled",)";
    write_key(out, "approval_id");
    write_string(out, message.approval_id);
    out += '}';
  }
  void operator()(const Pong&) const { out += R"({"type":"pong"})"; }
};

// ---------------------------------------------------------------------------------------------
// Reading

constexpr std::array<std::string_view, 7> kRelayKinds = {"challenge", "welcome",           "rejected", "tool_call",
                                                         "cancel",    "approval_decision", "ping"};
constexpr std::array<std::string_view, 4> kRejectWords = {"unpaired", "bad_signature", "unsupported_version",
                                                          "protocol_error"};
constexpr std::size_t kMaxQuoted = 64;         // bytes of frame text quoted in a message
constexpr std::size_t kMaxSyntaxDetail = 160;  // bytes of the JSON library's syntax description

/// " at line {} column {}" for the position just after `consumed` bytes of the frame.
std::string position_text(std::string_view frame, std::size_t consumed) {
  const std::string_view before = frame.substr(0, std::min(consumed > 0 ? consumed - 1 : 0, frame.size()));
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_break = before.rfind('\n');
  const std::size_t column = last_break == std::string_view::npos ? consumed : consumed - (last_break + 1);
  return fmt::format(" at line {} column {}", line, column);
}

/// The number of bytes up to and including the bracket that opens container number `limit + 1`
/// on the way in. Only called for a frame whose reading stopped there, so everything before it
/// is well-formed JSON and only strings need care.
std::size_t too_deep_position(std::string_view frame, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const char c = frame[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return frame.size();
}

/// What a value is, in the JSON readers' words; a string shows only a short valid piece of
/// itself, so that a huge or broken value never ends up whole in the log.
std::string describe_value(const json& value) {
  if (value.is_string()) return fmt::format("string \"{}\"", cut_text(value.get_ref<const std::string&>(), kMaxQuoted));
  return common::unexpected_text(value);
}

/// What the frame's JSON value cannot show: keys given twice directly inside the frame's object,
/// and keys given twice in any object inside the frame's "arguments", at any depth (each object
/// there is an argument record, or one nested in it).
struct KeyWatch {
  std::vector<std::string> top_duplicates;  // in frame order
  std::optional<std::string> duplicate_argument;
};

struct TooDeep {};

/// Builds a frame's JSON value from the JSON library's reading events, as the library's own value
/// reader does (a key given twice keeps its last value), while noting duplicated keys for
/// KeyWatch and refusing containers nested deeper than kMaxFrameDepth. A duplicate is seen in the
/// object being built, so watching costs nothing beyond the insertion itself.
class FrameBuilder {
 public:
  explicit FrameBuilder(KeyWatch& watch) : watch_(watch) {}

  json& value() { return root_; }

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool value) { return put(value) != nullptr; }
  bool number_integer(json::number_integer_t value) { return put(value) != nullptr; }
  bool number_unsigned(json::number_unsigned_t value) { return put(value) != nullptr; }
  bool number_float(json::number_float_t value, const json::string_t&) { return put(value) != nullptr; }
  bool string(json::string_t& value) { return put(std::move(value)) != nullptr; }
  bool binary(json::binary_t& value) { return put(json::binary(std::move(value))) != nullptr; }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& key) {
    auto& object = open_.back()->get_ref<json::object_t&>();
    auto [slot, added] = object.try_emplace(key);
    element_ = &slot->second;
    if (open_.size() == 1) {
      arguments_next_ = key == "arguments";
      if (!added) watch_.top_duplicates.push_back(key);
    } else if (in_arguments_ && !added && !watch_.duplicate_argument) {
      watch_.duplicate_argument = key;
    }
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  /// Places a finished value: the root, the next element of the open array, or the value of the
  /// open object's last key.
  json* put(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      auto& array = parent.get_ref<json::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    *element_ = std::move(value);
    return element_;
  }

  bool open(json::value_t type) {
    if (open_.size() >= static_cast<std::size_t>(kMaxFrameDepth)) throw TooDeep{};
    if (open_.size() == 1 && arguments_next_) in_arguments_ = true;
    open_.push_back(put(json(type)));
    return true;
  }

  bool close() {
    open_.pop_back();
    if (open_.size() == 1) in_arguments_ = false;
    return true;
  }

  KeyWatch& watch_;
  json root_;
  std::vector<json*> open_;      // the containers being read, outermost first
  json* element_ = nullptr;      // where the open object's next value goes
  bool arguments_next_ = false;  // the last key of the frame's object was "arguments"
  bool in_arguments_ = false;    // reading that key's value (an object or an array)
};

/// Reads a frame written in the plain part of JSON that relays send almost always: ASCII text
/// without \u escapes, integers of at most 18 digits, and nesting at most 32 deep. It builds the
/// same value and notes the same duplicated keys as FrameBuilder, several times faster. Anything
/// else (other text, escapes, fractions and exponents, long numbers, deep nesting, any error)
/// gives nothing, and the JSON library reads the frame instead, with its exact messages.
class PlainFrameReader {
 public:
  PlainFrameReader(std::string_view frame, KeyWatch& watch)
      : at_(frame.data()), end_(frame.data() + frame.size()), watch_(watch) {}

  std::optional<json> read() {
    json value;
    if (!read_value(value, 0)) return std::nullopt;
    skip_space();
    if (at_ != end_) return std::nullopt;
    return value;
  }

 private:
  static constexpr int kMaxDepth = 32;

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  bool next_is(char c) {
    skip_space();
    return at_ != end_ && *at_ == c;
  }

  bool read_value(json& out, int depth) {
    skip_space();
    if (at_ == end_) return false;
    switch (*at_) {
      case '{': return read_object(out, depth);
      case '[': return read_array(out, depth);
      case '"': {
        std::string text;
        if (!read_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': return read_word("true", out, true);
      case 'f': return read_word("false", out, false);
      case 'n': return read_word("null", out, nullptr);
      default: return read_integer(out);
    }
  }

  template <class Value>
  bool read_word(std::string_view word, json& out, Value value) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    out = value;
    return true;
  }

  bool read_integer(json& out) {
    const bool negative = *at_ == '-';
    if (negative) ++at_;
    const char* digits = at_;
    while (at_ != end_ && is_digit(*at_)) ++at_;
    const auto count = static_cast<std::size_t>(at_ - digits);
    if (count == 0 || count > 18 || (count > 1 && *digits == '0')) return false;
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
    std::uint64_t value = 0;
    for (const char* digit = digits; digit != at_; ++digit)
      value = value * 10 + static_cast<std::uint64_t>(*digit - '0');
    // As the library stores them: negative numbers signed, the others unsigned.
    if (negative) {
      out = -static_cast<json::number_integer_t>(value);
    } else {
      out = static_cast<json::number_unsigned_t>(value);
    }
    return true;
  }

  bool read_string(std::string& out) {
    ++at_;  // the opening quotation mark
    for (;;) {
      const char* run = at_;
      while (at_ != end_ && is_plain_json_byte(*at_)) ++at_;
      out.append(run, at_);
      if (at_ == end_) return false;
      if (*at_ == '"') {
        ++at_;
        return true;
      }
      if (*at_ != '\\' || ++at_ == end_) return false;  // control characters, non-ASCII text
      switch (*at_) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return false;  // \u escapes and invalid ones
      }
      ++at_;
    }
  }

  bool read_array(json& out, int depth) {
    if (depth >= kMaxDepth) return false;
    ++at_;
    out = json::array();
    auto& array = out.get_ref<json::array_t&>();
    if (next_is(']')) {
      ++at_;
      return true;
    }
    for (;;) {
      array.emplace_back();
      if (!read_value(array.back(), depth + 1)) return false;
      skip_space();
      if (at_ == end_) return false;
      if (*at_ == ']') {
        ++at_;
        return true;
      }
      if (*at_++ != ',') return false;
    }
  }

  bool read_object(json& out, int depth) {
    if (depth >= kMaxDepth) return false;
    ++at_;
    out = json::object();
    auto& object = out.get_ref<json::object_t&>();
    if (next_is('}')) {
      ++at_;
      return true;
    }
    for (;;) {
      if (!next_is('"')) return false;
      std::string key;
      if (!read_string(key) || !next_is(':')) return false;
      ++at_;
      // A key given twice keeps its last value, as the library's reader does.
      auto [slot, added] = object.try_emplace(key);
      if (depth == 0) {
        if (!added) watch_.top_duplicates.push_back(key);
      } else if (in_arguments_ && !added && !watch_.duplicate_argument) {
        watch_.duplicate_argument = key;
      }
      if (depth == 0) in_arguments_ = key == "arguments";
      const bool read = read_value(slot->second, depth + 1);
      if (depth == 0) in_arguments_ = false;
      if (!read) return false;
      skip_space();
      if (at_ == end_) return false;
      if (*at_ == '}') {
        ++at_;
        return true;
      }
      if (*at_++ != ',') return false;
    }
  }

  const char* at_;
  const char* end_;
  KeyWatch& watch_;
  bool in_arguments_ = false;  // reading the value of the frame's "arguments"
};

/// Why a frame is unreadable, without the position.
struct Unreadable {
  std::string message;
};

using Fields = const json&;

Expected<std::string, Unreadable> string_field(Fields object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end()) return unexpected(Unreadable{common::missing_field(name)});
  if (!it->is_string()) return unexpected(Unreadable{common::invalid_type_described(describe_value(*it), "a string")});
  return it->get<std::string>();
}

Expected<bool, Unreadable> bool_field(Fields object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end()) return unexpected(Unreadable{common::missing_field(name)});
  if (!it->is_boolean())
    return unexpected(Unreadable{common::invalid_type_described(describe_value(*it), "a boolean")});
  return it->get<bool>();
}

Expected<std::uint64_t, Unreadable> call_id_field(Fields object) {
  auto it = object.find("call_id");
  if (it == object.end()) return unexpected(Unreadable{common::missing_field("call_id")});
  // The reader stores only non-negative integers that fit 64 bits as unsigned; a sign, a fraction,
  // an exponent or a larger value gives another number type.
  if (!it->is_number_unsigned())
    return unexpected(Unreadable{common::invalid_type_described(describe_value(*it), "u64")});
  return it->get<std::uint64_t>();
}

Expected<RejectReason, Unreadable> reason_field(Fields object) {
  auto word = string_field(object, "reason");
  if (!word) return unexpected(word.error());
  for (std::size_t i = 0; i < kRejectWords.size(); ++i) {
    if (*word == kRejectWords[i]) return static_cast<RejectReason>(i);
  }
  return unexpected(Unreadable{common::unknown_variant(cut_text(*word, kMaxQuoted), kRejectWords)});
}

/// The fields each kind requires, to tell a duplicated listed field from a duplicated extra key.
std::span<const std::string_view> listed_fields(std::string_view kind) {
  static constexpr std::string_view kChallenge[] = {"nonce"};
  static constexpr std::string_view kWelcome[] = {"account", "device_name"};
  static constexpr std::string_view kRejected[] = {"reason", "message"};
  static constexpr std::string_view kToolCall[] = {"call_id", "name", "arguments"};
  static constexpr std::string_view kCancel[] = {"call_id"};
  static constexpr std::string_view kDecision[] = {"approval_id", "approved"};
  if (kind == "challenge") return kChallenge;
  if (kind == "welcome") return kWelcome;
  if (kind == "rejected") return kRejected;
  if (kind == "tool_call") return kToolCall;
  if (kind == "cancel") return kCancel;
  if (kind == "approval_decision") return kDecision;
  return {};
}

Expected<RelayMessage, Unreadable> to_message(json& object, KeyWatch& watch) {
  if (!object.is_object()) {
    return unexpected(
        Unreadable{common::invalid_type_described(describe_value(object), "internally tagged enum RelayMessage")});
  }
  // A duplicated "type" is refused whatever the kind.
  if (std::find(watch.top_duplicates.begin(), watch.top_duplicates.end(), "type") != watch.top_duplicates.end()) {
    return unexpected(Unreadable{common::duplicate_field("type")});
  }
  auto kind = string_field(object, "type");
  if (!kind) return unexpected(kind.error());
  if (std::find(kRelayKinds.begin(), kRelayKinds.end(), *kind) == kRelayKinds.end()) {
    return unexpected(Unreadable{common::unknown_variant(cut_text(*kind, kMaxQuoted), kRelayKinds)});
  }
  const auto listed = listed_fields(*kind);
  for (const auto& duplicate : watch.top_duplicates) {
    if (std::find(listed.begin(), listed.end(), duplicate) != listed.end()) {
      return unexpected(Unreadable{common::duplicate_field(duplicate)});
    }
  }

  if (*kind == "challenge") {
    auto nonce = string_field(object, "nonce");
    if (!nonce) return unexpected(nonce.error());
    return Challenge{std::move(*nonce)};
  }
  if (*kind == "welcome") {
    auto account = string_field(object, "account");
    if (!account) return unexpected(account.error());
    auto device_name = string_field(object, "device_name");
    if (!device_name) return unexpected(device_name.error());
    return Welcome{std::move(*account), std::move(*device_name)};
  }
  if (*kind == "rejected") {
    auto reason = reason_field(object);
    if (!reason) return unexpected(reason.error());
    auto message = string_field(object, "message");
    if (!message) return unexpected(message.error());
    return Rejected{*reason, std::move(*message)};
  }
  if (*kind == "tool_call") {
    auto call_id = call_id_field(object);
    if (!call_id) return unexpected(call_id.error());
    auto name = string_field(object, "name");
    if (!name) return unexpected(name.error());
    auto arguments = object.find("arguments");
    if (arguments == object.end()) return unexpected(Unreadable{common::missing_field("arguments")});
    return ToolCall{*call_id, std::move(*name), std::move(*arguments), std::move(watch.duplicate_argument)};
  }
  if (*kind == "cancel") {
    auto call_id = call_id_field(object);
    if (!call_id) return unexpected(call_id.error());
    return Cancel{*call_id};
  }
  if (*kind == "approval_decision") {
    auto approval_id = string_field(object, "approval_id");
    if (!approval_id) return unexpected(approval_id.error());
    auto approved = bool_field(object, "approved");
    if (!approved) return unexpected(approved.error());
    return ApprovalDecision{std::move(*approval_id), *approved};
  }
  return Ping{};
}

/// The JSON library's description of a syntax error, without its prefix and without the quoted
/// input ("last read: '…'"), which may be long.
std::string syntax_detail(const char* what) {
  std::string_view text = what;
  if (const auto column = text.find(", column "); column != std::string_view::npos) {
    if (const auto colon = text.find(": ", column); colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  if (text.find("; expected end of input") != std::string_view::npos) return "trailing characters";
  std::string detail(text);
  if (const auto last_read = detail.find("; last read: "); last_read != std::string::npos) {
    // The quoted input ends with "'", optionally followed by "; expected …".
    const auto expected = detail.find("'; expected ", last_read);
    if (expected != std::string::npos) {
      detail.erase(last_read, expected + 1 - last_read);
    } else {
      detail.erase(last_read);
    }
  }
  return cut_text(detail, kMaxSyntaxDetail);
}

}  // namespace

std::string_view reject_reason_word(RejectReason reason) { return kRejectWords[static_cast<std::size_t>(reason)]; }

std::string_view reject_reason_name(RejectReason reason) {
  switch (reason) {
    case RejectReason::Unpaired: return "Unpaired";
    case RejectReason::BadSignature: return "BadSignature";
    case RejectReason::UnsupportedVersion: return "UnsupportedVersion";
    case RejectReason::ProtocolError: return "ProtocolError";
  }
  return "ProtocolError";
}

namespace {

/// Reads the frame's JSON value through the JSON library, with its exact messages for errors.
Expected<json, std::string> read_with_library(std::string_view frame, KeyWatch& watch) {
  FrameBuilder builder(watch);
  try {
    json::sax_parse(frame.begin(), frame.end(), &builder);
  } catch (const TooDeep&) {
    return unexpected(
        fmt::format("recursion limit exceeded{}", position_text(frame, too_deep_position(frame, kMaxFrameDepth))));
  } catch (const json::parse_error& error) {
    return unexpected(syntax_detail(error.what()) + position_text(frame, error.byte));
  } catch (const json::exception&) {
    // A number too large even for a double ("1e999").
    return unexpected(fmt::format("number out of range{}", position_text(frame, frame.size())));
  }
  return std::move(builder.value());
}

Expected<RelayMessage, std::string> read_frame(std::string_view frame, bool plain_reader) {
  // The JSON library would skip a byte-order mark; a frame is a JSON text, which has none.
  if (frame.starts_with("\xEF\xBB\xBF")) return unexpected(std::string("expected value at line 1 column 1"));

  KeyWatch watch;
  std::optional<json> plain;
  if (plain_reader) plain = PlainFrameReader(frame, watch).read();
  Expected<json, std::string> document = json();
  if (plain) {
    document = std::move(*plain);
  } else {
    watch = KeyWatch{};
    document = read_with_library(frame, watch);
    if (!document) return unexpected(std::move(document.error()));
  }

  // Checks of the fields are reported where the frame's value ends, as a streaming reader that
  // collects the object first would report them.
  const std::size_t end = frame.find_last_not_of(" \t\n\r") + 1;
  auto message = to_message(*document, watch);
  if (!message) return unexpected(message.error().message + position_text(frame, end));
  return std::move(*message);
}

}  // namespace

Expected<RelayMessage, std::string> read_relay_message(std::string_view frame) { return read_frame(frame, true); }

namespace detail {
Expected<RelayMessage, std::string> read_relay_message_with_library(std::string_view frame) {
  return read_frame(frame, false);
}
}  // namespace detail

std::optional<RelayMessage> decode_relay_message(std::string_view frame) {
  auto message = read_relay_message(frame);
  if (!message) {
    common::log::warn("quorvel_agent::link", "ignoring an unreadable frame", {{"error", message.error()}});
    return std::nullopt;
  }
  return std::move(*message);
}

std::string encode_agent_message(const AgentMessage& message) {
  std::string out;
  out.reserve(512);
  std::visit(MessageWriter{out}, message);
  return out;
}

}  // namespace quorvel::agent
