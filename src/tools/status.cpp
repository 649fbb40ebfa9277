#include "tools/status.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>

namespace quorvel::tools {

namespace {

constexpr std::string_view kTitle = "Quorvel status";
constexpr std::string_view kDescription =
    "Show this device's Quorvel version, permission profile, workspace roots and output limits. Call it first "
    "to learn where you can work. Only the user can change these settings, from the Quorvel app.";

/// The length of the well-formed UTF-8 sequence starting at `at`, or 0 when there is none.
std::size_t utf8_sequence_length(const std::string& bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (at + length > bytes.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

/// A root as shown to the assistant: its bytes, with each byte that does not belong to
/// well-formed UTF-8 shown as U+FFFD, so that the text can go into JSON.
std::string root_text(const std::filesystem::path& root) {
  const std::string& bytes = root.native();
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, at);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      at += 1;
    } else {
      text.append(bytes, at, length);
      at += length;
    }
  }
  return text;
}

ToolOutput status_output(const ToolContext& context) {
  static const PolicySnapshot kNoPolicy;
  const PolicySnapshot& policy = context.policy ? *context.policy : kNoPolicy;
  const std::string_view profile = policy::profile_text(policy.profile);

  std::string text = fmt::format("{} {}\nProfile: {}\n", kProductName, kProductVersion, profile);
  json roots = json::array();
  if (policy.roots.empty()) {
    text += "Workspace roots: none (every path is outside the workspace)\n";
  } else {
    text += "Workspace roots:\n";
    for (const auto& root : policy.roots) {
      std::string shown = root_text(root);
      text += fmt::format("  {}\n", shown);
      roots.push_back(std::move(shown));
    }
  }
  text += fmt::format("Output limit: {} bytes per call", context.max_output_bytes);

  json structured = {
      {"limits",
       {{"max_entries", context.max_entries},
        {"max_file_bytes", context.max_file_bytes},
        {"max_output_bytes", context.max_output_bytes}}},
      {"profile", profile},
      {"version", kProductVersion},
      {"workspace_roots", std::move(roots)},
  };
  return ToolOutput{std::move(text), {}, std::move(structured)};
}

}  // namespace

asio::awaitable<ToolCallResult> quorvel_status(const ToolContext& context, json arguments) {
  auto args = parse_args<StatusArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  co_return status_output(context);
}

void quorvel_status_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      std::string(kStatusToolName),
      std::string(kTitle),
      std::string(kDescription),
      std::make_shared<const json>(input_schema_for<StatusArgs>()),
      ToolAnnotations{.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
      &quorvel_status,
  });
}

}  // namespace quorvel::tools
