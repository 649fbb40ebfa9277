/*
 * Implements the screen_capture tool. The handler parses the arguments, asks for approval at high
 * risk and clamps the width. It then runs capture_display through run_blocking: that picks a
 * monitor from the installed screen source, captures it, scales it down when it is wider than the
 * limit, and encodes a PNG. The result is a summary text plus one base64 PNG image item, and the
 * definition at the end registers the handler under kName.
 */
#include "tools/system/screen_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/base64.hpp"
#include "platform/image.hpp"
#include "tools/args.hpp"
#include "tools/authorize.hpp"
#include "tools/desktop_services.hpp"
#include "tools/run_blocking.hpp"

namespace quorvel::tools::system {

namespace {

// Absent display means the first monitor that reports itself primary, else 0. Absent max_width
// means kDefaultWidth.
struct CaptureArgs {
  std::optional<std::uint64_t> display;
  std::optional<std::uint32_t> max_width;
};

}  // namespace

}  // namespace quorvel::tools::system

namespace quorvel::tools {

// Describes CaptureArgs for parse_args and input_schema_for, so these field names are the JSON
// argument names.
template <>
struct RecordSpec<system::CaptureArgs> {
  static constexpr std::string_view name = "CaptureArgs";
  static constexpr std::string_view description = "";
  static auto fields() {
    using A = system::CaptureArgs;
    return std::make_tuple(
        field("display", &A::display, "Display to capture, numbered from 0. Defaults to the primary display.")
            .usize()
            .with_default(),
        field("max_width", &A::max_width, "Maximum width of the returned image in pixels. Defaults to 1600.")
            .with_default());
  }
};

}  // namespace quorvel::tools

namespace quorvel::tools::system {

namespace {

constexpr std::string_view kName = "screen_capture";
// A requested max_width is clamped into [kMinWidth, kMaxWidth] in the handler, so 100 becomes 320
// and 5000 becomes 3840.
constexpr std::uint32_t kDefaultWidth = 1600;
constexpr std::uint32_t kMinWidth = 320;
constexpr std::uint32_t kMaxWidth = 3840;

// Wraps a platform failure as a Message error, so its text reads "screen capture failed: …" with
// no further prefix.
ToolError capture_failed(std::string_view reason) {
  return ToolError::message(fmt::format("screen capture failed: {}", reason));
}

// The final size of a w × h picture fitted into max_width: the height is rounded down first, so
// the width may fall a pixel or two short of max_width (3440 × 1440 at 1600 gives 1598 × 669).
std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t w, std::uint32_t h, std::uint32_t max_width) {
  // target is the height that exactly max_width would give, floored by integer division. Taking
  // the smaller ratio lets that floored height win, so the height never exceeds target. The max
  // with 1 keeps very flat pictures visible: 4000 × 1 at 1600 gives target 0, then 1, and a final
  // 1600 × 1. Division by w is only reached when w > max_width, so w is never 0.
  const std::uint64_t target = std::max<std::uint64_t>(1, std::uint64_t{h} * max_width / w);
  const double ratio = std::min(static_cast<double>(max_width) / w, static_cast<double>(target) / h);
  // llround and then max with 1 keep each side at least one pixel.
  const auto width = std::max<long long>(1, std::llround(w * ratio));
  const auto height = std::max<long long>(1, std::llround(h * ratio));
  return {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace

Expected<Capture, ToolError> capture_display(std::optional<std::uint64_t> display, std::uint32_t max_width) {
  const auto screen = installed_screen_source();
  if (!screen) return unexpected(capture_failed("no display is available"));
  auto listed = screen->list_monitors();
  if (!listed) return unexpected(capture_failed(listed.error()));
  const std::vector<Monitor> monitors = std::move(*listed);

  // Index 0 is also the fallback when no monitor reports primary as true. An absent primary value
  // counts as false.
  std::uint64_t index = 0;
  if (display) {
    index = *display;
  } else {
    const auto primary = std::find_if(monitors.begin(), monitors.end(),
                                      [](const Monitor& monitor) { return monitor.primary.value_or(false); });
    if (primary != monitors.end()) index = static_cast<std::uint64_t>(primary - monitors.begin());
  }
  // This one check covers both a requested index past the end and an empty monitor list (index 0
  // of 0). Either case is reported as invalid arguments rather than as a capture failure.
  if (index >= monitors.size()) {
    return unexpected(
        ToolError::invalid_arguments(fmt::format("display {} does not exist; there are {}", index, monitors.size())));
  }

  auto captured = screen->capture(monitors[index]);
  if (!captured) return unexpected(capture_failed(captured.error()));
  platform::RgbaImage image = std::move(*captured);
  // The captured size is kept here for the summary, because image may be replaced by the scaled
  // copy.
  const std::uint32_t width = image.width;
  const std::uint32_t height = image.height;
  // The buffer must hold exactly four bytes per pixel. The 64-bit product keeps large sizes from
  // overflowing: 1920 × 1080 needs 8294400 bytes.
  if (width == 0 || height == 0 || image.pixels.size() != std::uint64_t{width} * height * 4) {
    return unexpected(capture_failed("the display gave an empty or malformed picture"));
  }

  // Never enlarged: a picture at most max_width wide is returned as it is.
  if (width > max_width) {
    const auto [final_width, final_height] = fitted_size(width, height, max_width);
    auto scaled = platform::resize_triangle(image, final_width, final_height);
    if (!scaled) return unexpected(capture_failed(scaled.error().message()));
    image = std::move(*scaled);
  }
  auto png = platform::encode_png(image);
  if (!png)
    return unexpected(ToolError::message(fmt::format("cannot encode the screenshot: {}", png.error().message())));
  // Reads, for example, "Display 0 of 2 (3440x1440, returned at 1598x669)".
  return Capture{std::move(*png), fmt::format("Display {} of {} ({}x{}, returned at {}x{})", index, monitors.size(),
                                              width, height, image.width, image.height)};
}

asio::awaitable<ToolCallResult> screen_capture_call(const ToolContext& ctx, json arguments) {
  auto args = parse_args<CaptureArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));

  // Approval is asked before anything is captured, with Risk::High. If the gate fails, its error
  // is returned and no display is touched.
  auto gate = authorize_action(
      ctx, std::string(kName), [] { return std::string("Take a screenshot"); }, Risk::High, true);
  auto allowed = co_await std::move(gate);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  const std::uint32_t max_width = args->max_width ? std::clamp(*args->max_width, kMinWidth, kMaxWidth) : kDefaultWidth;
  // The lambda captures plain values only, so the blocking work needs nothing borrowed from args
  // or the coroutine frame.
  auto capture = [display = args->display, max_width] { return capture_display(display, max_width); };
  auto capturing = run_blocking(std::move(capture));
  auto captured = co_await std::move(capturing);
  if (!captured) co_return unexpected(std::move(captured.error()));
  // The image goes back whole: the output budget applies to texts, and the width bounds it.
  std::vector<ContentItem> content{ImageContent{common::base64(captured->png), "image/png"}};
  // The summary is the text, which to_result places before the image. There is no structured
  // value.
  co_return ToolOutput{std::move(captured->summary), std::move(content), std::nullopt};
}

// The schema is built once from CaptureArgs' spec and shared through a pointer. answers_at_once
// stays false, since the handler waits on approval and blocking work.
void screen_capture_definition(ToolRegistry& registry) {
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = "Screenshot",
      .description = "Take a screenshot of a display and return it as an image, scaled down to max_width. Useful to "
                     "see an app's UI or an error dialog.",
      .input_schema = std::make_shared<const json>(input_schema_for<CaptureArgs>()),
      .annotations = {.read_only = true, .destructive = false, .idempotent = false, .open_world = false},
      .handler = &screen_capture_call,
  });
}

}  // namespace quorvel::tools::system
