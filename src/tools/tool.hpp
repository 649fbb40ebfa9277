#pragma once
// The records every tool shares: the catalogue entry, the handler, what a handler returns or
// fails with, the result sent back to the relay, the per-link context and the approval interface.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/expected.hpp"
#include "policy/path_error.hpp"
#include "policy/risk.hpp"

namespace quorvel::tools {

namespace asio = boost::asio;
using nlohmann::json;
using policy::PermissionProfile;
using policy::Risk;

namespace fs {
class CheckpointStore;
}

/// What the user is asked to approve.
struct ApprovalRequest {
  std::string tool;
  std::string summary;
  Risk risk = Risk::Read;
};

enum class ApprovalOutcome : std::uint8_t { Approved = 0, Rejected = 1, TimedOut = 2, Unavailable = 3 };

/// The approval interface held by the context; the link's approval broker implements it.
class Approver {
 public:
  virtual ~Approver() = default;
  /// Completes with the user's answer; never fails otherwise.
  virtual asio::awaitable<ApprovalOutcome> request_approval(ApprovalRequest request) = 0;
};

/// The workspace roots (canonical, in settings order) and the profile, fixed for one link.
struct PolicySnapshot {
  std::vector<std::filesystem::path> roots;
  PermissionProfile profile = PermissionProfile::ReadOnly;
};

inline constexpr std::size_t kMaxOutputBytes = 49152;
inline constexpr std::uint64_t kMaxFileBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxEntries = 1000;

/// The per-link context every tool call receives by reference; read-only once built.
struct ToolContext {
  std::shared_ptr<const PolicySnapshot> policy;
  std::shared_ptr<Approver> approver;
  std::shared_ptr<fs::CheckpointStore> checkpoints;
  std::size_t max_output_bytes = kMaxOutputBytes;
  std::uint64_t max_file_bytes = kMaxFileBytes;
  std::size_t max_entries = kMaxEntries;
};

/// One element of a result.
struct TextContent {
  std::string text;
  friend bool operator==(const TextContent&, const TextContent&) = default;
};
struct ImageContent {
  std::string data;  // standard base64 with padding
  std::string mime_type;
  friend bool operator==(const ImageContent&, const ImageContent&) = default;
};
using ContentItem = std::variant<TextContent, ImageContent>;

/// A handler's success value.
struct ToolOutput {
  std::string text;
  std::vector<ContentItem> content;
  std::optional<json> structured;
};

/// The result of one call as it is sent to the relay.
struct ToolResult {
  std::vector<ContentItem> content;
  std::optional<json> structured;
  bool is_error = false;
};

/// A tool's failure; text() is what the assistant reads.
class ToolError {
 public:
  enum class Kind { InvalidArguments, UnknownTool, Path, Refused, Rejected, TimedOut, Unavailable, Message, Io };

  static ToolError invalid_arguments(std::string message);
  static ToolError unknown_tool(std::string name);
  static ToolError path(policy::PathError error);
  /// The read-only profile's refusal.
  static ToolError refused();
  static ToolError rejected();
  static ToolError timed_out();
  static ToolError unavailable();
  static ToolError message(std::string text);
  /// A failed I/O operation: "{context}: {system error text}".
  static ToolError io(std::string context, common::IoError source);

  Kind kind() const noexcept { return kind_; }
  /// The display text.
  std::string text() const;
  /// The path-policy error of a Path error, else null.
  const policy::PathError* path_error() const noexcept;
  /// The system error of an Io error, else null.
  const common::IoError* io_error() const noexcept;
  /// The payload text: the message, the context of an Io error, the name of UnknownTool.
  const std::string& detail() const noexcept { return detail_; }

 private:
  ToolError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::variant<std::monostate, policy::PathError, common::IoError> source_;
};

inline constexpr std::string_view kReadOnlyRefusal =
    "The device is in the Read-only profile. The user can switch to the Developer profile from the "
    "Quorvel tray menu.";

using ToolCallResult = Expected<ToolOutput, ToolError>;

/// A tool's one operation. Handlers are plain functions (or small objects forwarding to one);
/// the context is only borrowed for the call, the arguments are owned.
using ToolHandler = std::function<asio::awaitable<ToolCallResult>(const ToolContext&, json)>;

struct ToolAnnotations {
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
  bool open_world = false;
};

/// One catalogue entry, immutable once built.
struct ToolDefinition {
  std::string name;
  std::string title;
  std::string description;
  std::shared_ptr<const json> input_schema;
  ToolAnnotations annotations;
  ToolHandler handler;
  /// The handler never waits: it answers from what the process already holds, touching no file,
  /// process or network. The relay link serves such a call in its reader, before reading on.
  bool answers_at_once = false;
};

/// The catalogue, ordered by name in byte order. Inserting an existing name replaces it.
class ToolRegistry {
 public:
  void insert(ToolDefinition definition);
  /// Lookup by exact name; null when absent.
  const ToolDefinition* find(std::string_view name) const;
  std::size_t size() const noexcept { return tools_.size(); }
  auto begin() const { return tools_.begin(); }
  auto end() const { return tools_.end(); }

 private:
  std::map<std::string, ToolDefinition, std::less<>> tools_;
};

/// The public part of a definition, sent in the hello.
struct ToolDescriptor {
  std::string name;
  std::string title;
  std::string description;
  json input_schema;
  ToolAnnotations annotations;
};

/// One descriptor per registry entry, in registry order.
std::vector<ToolDescriptor> describe(const ToolRegistry& registry);

/// The wire result of a handler's success value: the text (when not empty) as the first item.
ToolResult to_result(ToolOutput output);
/// The wire result of a failure: exactly one text item holding the display text.
ToolResult to_result(const ToolError& error);

/// Every tool of the catalogue. Called once at start-up.
std::shared_ptr<const ToolRegistry> build_registry();

}  // namespace quorvel::tools
