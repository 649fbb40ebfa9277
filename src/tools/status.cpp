/*
 * Reports the program's version, permission profile, workspace roots and output limits, both as
 * text and as structured JSON, all taken from the call's context. The handler only checks that no
 * arguments were given and then returns at once; nothing is awaited. A context without a policy is
 * shown through a default PolicySnapshot.
 */
#include "tools/status.hpp"

#include "common/product.hpp"
#include "common/utf.hpp"
#include "tools/args.hpp"

#include <memory>
#include <string>

namespace quorvel::tools {

/// quorvel_status takes no arguments; any key is refused.
struct StatusArgs {};

template <>
struct RecordSpec<StatusArgs> {
  static constexpr std::string_view name = "Args";
  static constexpr std::string_view description = "";
  static auto fields() { return std::make_tuple(); }
};

namespace {

constexpr std::string_view kName = "quorvel_status";
constexpr std::string_view kTitle = "Quorvel status";
constexpr std::string_view kDescription =
    "Show this device's Quorvel version, permission profile, workspace roots and output limits. Call it first "
    "to learn where you can work. Only the user can change these settings, from the Quorvel app.";

/// A root as shown to the assistant: its bytes, made valid UTF-8 (lossy) so it can go into JSON.
std::string root_text(const std::filesystem::path& root) { return common::utf8_lossy(root.native()); }

ToolOutput status_output(const ToolContext& context) {
  // A static default keeps the reference below valid when context.policy is null.
  static const PolicySnapshot kNoPolicy;
  const PolicySnapshot& policy = context.policy ? *context.policy : kNoPolicy;
  const std::string_view profile = policy::profile_text(policy.profile);

  // Every relay round trip may ask for this: written with plain appends, not the formatter.
  std::string text;
  text.reserve(160);
  text.append(common::kProductName)
      .append(" ")
      .append(common::kProductVersion)
      .append("\nProfile: ")
      .append(profile)
      .append("\n");
  // Filled in the same loop as the text, so both show identical lossy root strings.
  json roots = json::array();
  // An empty root list is stated outright rather than printed as an empty heading.
  if (policy.roots.empty()) {
    text += "Workspace roots: none (every path is outside the workspace)\n";
  } else {
    text += "Workspace roots:\n";
    for (const auto& root : policy.roots) {
      std::string shown = root_text(root);
      text.append("  ").append(shown).append("\n");
      roots.push_back(std::move(shown));
    }
  }
  // The last line has no trailing newline.
  text.append("Output limit: ").append(std::to_string(context.max_output_bytes)).append(" bytes per call");

  // Built member by member: a nested initializer list copies every value once more.
  json limits = json::object();
  limits["max_entries"] = context.max_entries;
  limits["max_file_bytes"] = context.max_file_bytes;
  // This is the same number that the last line of the text shows.
  limits["max_output_bytes"] = context.max_output_bytes;
  json structured = json::object();
  structured["limits"] = std::move(limits);
  structured["profile"] = profile;
  structured["version"] = common::kProductVersion;
  structured["workspace_roots"] = std::move(roots);
  // Both the text and the JSON go out; the structured part carries the roots array built above.
  return ToolOutput{std::move(text), {}, std::move(structured)};
}

}  // namespace

// parse_args against the empty field table rejects any given key before the status is built.
asio::awaitable<ToolCallResult> quorvel_status_call(const ToolContext& context, json arguments) {
  auto args = parse_args<StatusArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));
  co_return status_output(context);
}

// Marked answers_at_once, unlike the search and clipboard tools registered in these files.
void quorvel_status_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = std::string(kTitle),
      .description = std::string(kDescription),
      .input_schema = std::make_shared<const json>(input_schema_for<StatusArgs>()),
      .annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false},
      .handler = &quorvel_status_call,
      .answers_at_once = true,
  });
}

}  // namespace quorvel::tools
