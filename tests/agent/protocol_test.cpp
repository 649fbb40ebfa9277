#include "agent/protocol.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace quorvel::agent {
namespace {

// ---------------------------------------------------------------------------------------------
// Reading relay frames

struct ReadableFrame {
  const char* name;
  std::string frame;
  RelayMessage expected;
};

std::string nested_arguments(int levels) {
  std::string open(static_cast<std::size_t>(levels), '[');
  std::string close(static_cast<std::size_t>(levels), ']');
  return R"({"type":"tool_call","call_id":1,"name":"t","arguments":)" + open + close + "}";
}

json nested_value(int levels) {
  json value = json::array();
  for (int i = 1; i < levels; ++i) value = json::array({value});
  return value;
}

TEST(ReadRelayMessage, ReadsEveryKind) {
  const ReadableFrame cases[] = {
      {"challenge", R"({"type":"challenge","nonce":"abc"})", Challenge{"abc"}},
      {"welcome with an extra key", R"({"trace":"x-1","type":"welcome","account":"a@b.c","device_name":"Laptop"})",
       Welcome{"a@b.c", "Laptop"}},
      {"rejected unpaired", R"({"type":"rejected","reason":"unpaired","message":"gone"})",
       Rejected{RejectReason::Unpaired, "gone"}},
      {"rejected bad_signature", R"({"type":"rejected","reason":"bad_signature","message":""})",
       Rejected{RejectReason::BadSignature, ""}},
      {"rejected unsupported_version", R"({"type":"rejected","reason":"unsupported_version","message":"m"})",
       Rejected{RejectReason::UnsupportedVersion, "m"}},
      {"rejected protocol_error", R"({"type":"rejected","reason":"protocol_error","message":"m"})",
       Rejected{RejectReason::ProtocolError, "m"}},
      {"tool_call", R"({"type":"tool_call","call_id":7,"name":"fs_read","arguments":{"path":"a","n":[1,{"x":null}]}})",
       ToolCall{7, "fs_read", json{{"path", "a"}, {"n", json::array({1, json{{"x", nullptr}}})}}, std::nullopt}},
      {"tool_call with null arguments", R"({"type":"tool_call","call_id":0,"name":"t","arguments":null})",
       ToolCall{0, "t", nullptr, std::nullopt}},
      {"tool_call with the largest call_id",
       R"({"type":"tool_call","call_id":18446744073709551615,"name":"t","arguments":"s"})",
       ToolCall{std::numeric_limits<std::uint64_t>::max(), "t", "s", std::nullopt}},
      {"tool_call with duplicated argument keys: the first in frame order, at any depth",
       R"({"type":"tool_call","call_id":1,"name":"t","arguments":{"a":1,"b":{"c":1,"c":2},"b":3,"a":4}})",
       ToolCall{1, "t", json{{"a", 4}, {"b", 3}}, std::string("c")}},
      {"tool_call with a key twice in a record inside a list",
       R"({"type":"tool_call","call_id":1,"name":"t","arguments":{"edits":[{"old_text":"a","old_text":"b"}]}})",
       ToolCall{1, "t", json{{"edits", json::array({json{{"old_text", "b"}}})}}, std::string("old_text")}},
      {"tool_call with arguments nested to the limit", nested_arguments(kMaxFrameDepth - 1),
       ToolCall{1, "t", nested_value(kMaxFrameDepth - 1), std::nullopt}},
      {"cancel", R"({"type":"cancel","call_id":42})", Cancel{42}},
      {"approval_decision approved", R"({"type":"approval_decision","approval_id":"id-1","approved":true})",
       ApprovalDecision{"id-1", true}},
      {"approval_decision refused", R"({"approved":false,"approval_id":"id-2","type":"approval_decision"})",
       ApprovalDecision{"id-2", false}},
      {"ping with other keys", R"({"type":"ping","nonce":5,"extra":[1],"extra":{}})", Ping{}},
      {"white space around the document", " \t\r\n{ \"type\" : \"ping\" }\r\n\t ", Ping{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = read_relay_message(c.frame);
    ASSERT_TRUE(message.has_value()) << message.error();
    EXPECT_TRUE(*message == c.expected);
  }
}

struct UnreadableFrame {
  const char* name;
  std::string frame;
  std::string error;
};

TEST(ReadRelayMessage, RefusesUnreadableFrames) {
  const std::string kinds =
      "one of `challenge`, `welcome`, `rejected`, `tool_call`, `cancel`, `approval_decision`, `ping`";
  const UnreadableFrame cases[] = {
      {"missing field", R"({"type":"challenge"})", "missing field `nonce` at line 1 column 20"},
      {"missing arguments", R"({"type":"tool_call","call_id":1,"name":"t"})",
       "missing field `arguments` at line 1 column 43"},
      {"missing type", R"({"nonce":"n"})", "missing field `type` at line 1 column 13"},
      {"duplicated field", R"({"type":"cancel","call_id":1,"call_id":2})",
       "duplicate field `call_id` at line 1 column 41"},
      {"duplicated type", R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 29"},
      {"string field of another type", R"({"type":"challenge","nonce":5})",
       "invalid type: integer `5`, expected a string at line 1 column 30"},
      {"boolean field of another type", R"({"type":"approval_decision","approval_id":"i","approved":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 63"},
      {"float call_id", R"({"type":"cancel","call_id":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 31"},
      {"negative call_id", R"({"type":"cancel","call_id":-1})",
       "invalid type: integer `-1`, expected u64 at line 1 column 30"},
      {"call_id beyond 64 bits", R"({"type":"cancel","call_id":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 48"},
      {"call_id as text", R"({"type":"cancel","call_id":"7"})",
       "invalid type: string \"7\", expected u64 at line 1 column 31"},
      {"unknown type", R"({"type":"hello"})", "unknown variant `hello`, expected " + kinds + " at line 1 column 16"},
      {"type of another type", R"({"type":null})", "invalid type: null, expected a string at line 1 column 13"},
      {"unknown reason", R"({"type":"rejected","reason":"banned","message":"m"})",
       "unknown variant `banned`, expected one of `unpaired`, `bad_signature`, `unsupported_version`, "
       "`protocol_error` at line 1 column 51"},
      {"not an object", "[1]",
       "invalid type: sequence, expected internally tagged enum RelayMessage at line 1 column 3"},
      {"trailing document", R"({"type":"ping"} {"type":"ping"})", "trailing characters at line 1 column 17"},
      {"trailing garbage on the next line", "{\"type\":\"ping\"}\n}", "trailing characters at line 2 column 1"},
      {"too deep", nested_arguments(kMaxFrameDepth), "recursion limit exceeded at line 1 column 183"},
      {"too deep after a string holding brackets",
       "{\"x\":\"[[{\\\"\",\n\"y\":" + std::string(kMaxFrameDepth, '[') + "}",
       "recursion limit exceeded at line 2 column 132"},
      {"position on a later line", "{\n\"type\": \"challenge\"\n}", "missing field `nonce` at line 3 column 1"},
      {"byte-order mark", "\xEF\xBB\xBF{\"type\":\"ping\"}", "expected value at line 1 column 1"},
      {"huge number", R"({"type":"ping","x":1e999})", "number out of range at line 1 column 25"},
      {"empty frame", "",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 1"},
      {"unfinished object", R"({"type":"ping",)",
       "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 16"},
      {"invalid UTF-8 in a string", "{\"type\":\"ping\",\"x\":\"\xff\"}",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = read_relay_message(c.frame);
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error(), c.error);

    // Decoding skips the frame with one warning.
    const auto mark = test::LogCapture::instance().mark();
    EXPECT_FALSE(decode_relay_message(c.frame).has_value());
    const auto lines = test::LogCapture::instance().lines_since(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("WARN quorvel_agent::link: ignoring an unreadable frame error=")) << lines[0];
  }

  const auto mark = test::LogCapture::instance().mark();
  (void)decode_relay_message(R"({"type":"challenge"})");
  EXPECT_EQ(test::LogCapture::instance().lines_since(mark),
            std::vector<std::string>{"WARN quorvel_agent::link: ignoring an unreadable frame error=\"missing field "
                                     "`nonce` at line 1 column 20\""});
}

/// Equal values with equal types all the way down (json's own == takes 1 and 1u as equal).
bool same_value(const json& a, const json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !same_value(*i, *j)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

TEST(ReadRelayMessage, PlainFramesReadAsTheJsonLibraryReadsThem) {
  // Frames on either side of what the fast road for plain frames takes: each must give the very
  // message or error the JSON library's road gives.
  const std::string call = R"({"type":"tool_call","call_id":1,"name":"t","arguments":)";
  const std::vector<std::string> frames = {
      call + R"({"a":"x","n":-0,"m":0,"b":[true,false,null,{}],"c":[]}})",
      call + R"({"big":999999999999999999,"bigger":9999999999999999999,"huge":99999999999999999999}})",
      call + R"({"neg":-999999999999999999,"more":-9999999999999999999,"f":1.5,"e":1e3,"E":2E-2}})",
      call + R"({"a":1,"b":2,"a":3}})",
      call + R"({"x":{"a":1,"a":2}}})",
      call + R"([{"a":1,"a":2}]})",
      R"({"type":"tool_call","arguments":{"a":1},"call_id":2,"name":"t","arguments":{"b":1,"b":2}})",
      R"({"type":"cancel","call_id":1,"call_id":2})",
      call + R"({"s":"q\"b\\s\/f\bn\nr\rt\tf\f","d":""}})",
      call + R"({"u":"\u00e9\ud83d\ude00"}})",
      call + "{\"t\":\"caf\xC3\xA9\",\"bad\":\"\xC3\"}}",
      call + "{\"c\":\"a\tb\"}}",
      call + R"({"x":"\q"}})",
      call + R"({"n":01}})",
      call + R"({"n":-}})",
      call + R"({"n":1.}})",
      call + R"({"t":tru}})",
      call + R"({"t":truex}})",
      call + R"({"a":1,}})",
      call + R"({"a" 1}})",
      call + "{}} ",
      call + "{}}x",
      call + "{}",
      " \t\r\n{\"type\" : \"ping\" } \n",
      "",
      "[]",
      R"("ping")",
      nested_arguments(30),
      nested_arguments(31),
      nested_arguments(32),
      nested_arguments(127),
      nested_arguments(128),
  };
  for (const std::string& frame : frames) {
    SCOPED_TRACE(frame);
    const auto fast = read_relay_message(frame);
    const auto library = detail::read_relay_message_with_library(frame);
    ASSERT_EQ(fast.has_value(), library.has_value());
    if (!fast) {
      EXPECT_EQ(fast.error(), library.error());
      continue;
    }
    EXPECT_EQ(*fast, *library);
    if (const auto* tool_call = std::get_if<ToolCall>(&*fast)) {
      EXPECT_TRUE(same_value(tool_call->arguments, std::get<ToolCall>(*library).arguments));
    }
  }
}

TEST(ReadRelayMessage, QuotesOnlyAShortValidPieceOfTheFrame) {
  // A huge or broken value in the frame must not end up whole in the log.
  const std::string long_text(100000, 'x');
  auto wrong_type = read_relay_message(R"({"type":"cancel","call_id":")" + long_text + "\"}");
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_LT(wrong_type.error().size(), 200u);
  EXPECT_TRUE(wrong_type.error().starts_with("invalid type: string \"xxxx"));

  auto broken = read_relay_message("{\"type\":\"ping\",\"x\":tru" + long_text + "\xff}");
  ASSERT_FALSE(broken.has_value());
  EXPECT_LT(broken.error().size(), 200u);
  EXPECT_NO_THROW((void)json(broken.error()).dump());
}

// ---------------------------------------------------------------------------------------------
// Writing agent messages

tools::ToolDescriptor descriptor(std::string name, json schema, tools::ToolAnnotations annotations) {
  return tools::ToolDescriptor{std::move(name), "Title of " + std::string("it"), "Does things.", std::move(schema),
                               annotations};
}

TEST(EncodeAgentMessage, WritesGoldenFrames) {
  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = json{{"path", json{{"type", "string"}}}, {"limit", json{{"minimum", 1}, {"type", "integer"}}}};
  schema["additionalProperties"] = false;

  Hello hello{"d-7",
              "c2ln",
              1,
              "0.1.0",
              "linux",
              {descriptor("fs_list", schema, {true, false, true, false}),
               descriptor("fs_write", json::object(), {false, true, false, true})}};

  tools::ToolResult plain;
  plain.content = {tools::TextContent{"done"}};

  tools::ToolResult structured;
  structured.content = {tools::TextContent{"2 items"}};
  structured.structured = json{{"zeta", 1.5}, {"alpha", json::array({1, -2, "x"})}, {"Mid", nullptr}};

  tools::ToolResult image;
  image.content = {tools::ImageContent{"iVBORw0KGgo=", "image/png"}};

  const struct {
    const char* name;
    AgentMessage message;
    std::string frame;
  } cases[] = {
      {"hello with two tools", hello,
       R"({"type":"hello","device_id":"d-7","signature":"c2ln","protocol":1,"agent_version":"0.1.0","platform":"linux",)"
       R"("tools":[{"name":"fs_list","title":"Title of it","description":"Does things.","input_schema":)"
       R"({"additionalProperties":false,"properties":{"limit":{"minimum":1,"type":"integer"},"path":{"type":"string"}},)"
       R"("type":"object"},"read_only":true,"destructive":false,"idempotent":true,"open_world":false},)"
       R"({"name":"fs_write","title":"Title of it","description":"Does things.","input_schema":{},)"
       R"("read_only":false,"destructive":true,"idempotent":false,"open_world":true}]})"},
      {"result without structured", ToolResultMessage{7, plain},
       R"({"type":"tool_result","call_id":7,"result":{"content":[{"type":"text","text":"done"}],"is_error":false}})"},
      {"result with structured", ToolResultMessage{18446744073709551615u, structured},
       R"({"type":"tool_result","call_id":18446744073709551615,"result":{"content":[{"type":"text","text":"2 items"}],)"
       R"("structured":{"Mid":null,"alpha":[1,-2,"x"],"zeta":1.5},"is_error":false}})"},
      {"error result", ToolResultMessage{3, tools::to_result(tools::ToolError::unknown_tool("fs_raed"))},
       R"({"type":"tool_result","call_id":3,"result":{"content":[{"type":"text","text":"unknown tool `fs_raed`"}],)"
       R"("is_error":true}})"},
      {"image item", ToolResultMessage{4, image},
       R"({"type":"tool_result","call_id":4,"result":{"content":[{"type":"image","data":"iVBORw0KGgo=",)"
       R"("mime_type":"image/png"}],"is_error":false}})"},
      {"empty content", ToolResultMessage{5, tools::ToolResult{}},
       R"({"type":"tool_result","call_id":5,"result":{"content":[],"is_error":false}})"},
      {"approval request", ApprovalRequestMessage{"0b6c-id", "fs_delete", "Delete old", policy::Risk::High},
       R"({"type":"approval_request","approval_id":"0b6c-id","tool":"fs_delete","summary":"Delete old","risk":"high"})"},
      {"approval settled", ApprovalSettled{"0b6c-id"}, R"({"type":"approval_settled","approval_id":"0b6c-id"})"},
      {"pong", Pong{}, R"({"type":"pong"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_agent_message(c.message), c.frame);
  }
}

TEST(EncodeAgentMessage, EscapesControlCharactersAndRepairsInvalidUtf8) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string text;
    std::string written;  // between the quotation marks
  } cases[] = {
      {"short escapes", "q\"b\\s\b\f\n\r\t", R"(q\"b\\s\b\f\n\r\t)"},
      {"other control characters", std::string("\x00\x01\x1f\x7f", 4),
       R"(\u0000\u0001\u001f)"
       "\x7f"},
      {"solidus and non-ASCII unchanged", "a/b é ✓ 😀", "a/b é ✓ 😀"},
      {"stray bytes",
       "a\xff"
       "b\x80",
       "a" + kReplacement + "b" + kReplacement},
      {"truncated sequence before ASCII",
       "\xE2\x82"
       "x",
       kReplacement + "x"},
      {"truncated four-byte sequence at the end", "\xF0\x9F\x98", kReplacement},
      {"surrogate code point", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
      {"overlong form", "\xC0\xAF", kReplacement + kReplacement},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string frame = encode_agent_message(ApprovalSettled{c.text});
    EXPECT_EQ(frame, R"({"type":"approval_settled","approval_id":")" + c.written + "\"}");
    // The frame is always a JSON text that another reader accepts.
    EXPECT_TRUE(json::accept(frame));
  }

  // Text inside JSON values is repaired the same way.
  tools::ToolResult result;
  result.structured = json{{"k", std::string("bad\xC3")}};
  EXPECT_EQ(encode_agent_message(ToolResultMessage{1, result}),
            R"({"type":"tool_result","call_id":1,"result":{"content":[],"structured":{"k":"bad)" + kReplacement +
                R"("},"is_error":false}})");
}

}  // namespace
}  // namespace quorvel::agent
