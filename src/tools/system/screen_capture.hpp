#pragma once
// screen_capture: a picture of one display, scaled down to a maximum width and returned as a PNG
// image item after a one-line summary. Every capture is high risk: asked outside full access.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "tools/tool.hpp"

namespace quorvel::tools::system {

/// The blocking work's result: the PNG file and the summary line.
struct Capture {
  std::string png;
  std::string summary;
};

/// Lists the installed screen source's displays, picks `display` (absent: the first primary one,
/// else 0), captures it, scales it down to at most `max_width` keeping its aspect ratio, and
/// encodes it. Blocking.
Expected<Capture, ToolError> capture_display(std::optional<std::uint64_t> display, std::uint32_t max_width);

/// The handler of screen_capture.
asio::awaitable<ToolCallResult> screen_capture_call(const ToolContext& ctx, json arguments);

/// Adds the screen_capture definition to the registry.
void screen_capture_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::system
