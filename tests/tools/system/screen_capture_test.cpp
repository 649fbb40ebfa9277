/*
 * Tests the screen_capture tool against FakeScreen, which the fixture installs as the global
 * screen source before each test and removes afterwards. Each capture comes back as a base64 PNG
 * that from_base64 and stb_image turn back into pixels, so sizes and colours can be checked. The
 * tests cover scaling to a width limit, averaging when shrinking, choosing a display, failures of
 * the source, the approval gate and refused arguments.
 */
#include "tools/system/screen_capture.hpp"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <mutex>

#include "common/runtime.hpp"
#include "support/recording_approver.hpp"
#include "support/tool_context.hpp"
#include "tools/desktop_services.hpp"

namespace quorvel::tools::system {
namespace {

// Displays in memory. A capture is the monitor's size in a pattern that `paint` chooses.
class FakeScreen : public ScreenSource {
 public:
  // Every listing is counted, so a test can prove a refusal came before any display was listed; a
  // set list_failure is returned in place of the monitors.
  Expected<std::vector<Monitor>, std::string> list_monitors() override {
    std::lock_guard lock(mutex);
    ++listings;
    if (list_failure) return unexpected(*list_failure);
    return monitors;
  }
  // The monitor's x is recorded before the failure check, so a failed capture still shows which
  // display was tried. The image starts fully white and opaque, four bytes per pixel.
  Expected<platform::RgbaImage, std::string> capture(const Monitor& monitor) override {
    std::lock_guard lock(mutex);
    captured.push_back(monitor.x);
    if (capture_failure) return unexpected(*capture_failure);
    platform::RgbaImage image{monitor.width, monitor.height, {}};
    image.pixels.resize(std::size_t{monitor.width} * monitor.height * 4, 0xFF);
    if (stripes) {
      // Alternate black and white columns.
      for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        // i / 4 is the pixel number and its remainder by width is the column, so even columns turn
        // black, odd ones stay white, and alpha is left at 255.
        const std::uint8_t value = (i / 4) % monitor.width % 2 == 0 ? 0 : 255;
        image.pixels[i] = image.pixels[i + 1] = image.pixels[i + 2] = value;
      }
    }
    return image;
  }

  // Each method holds this mutex while it reads or changes the fields below.
  std::mutex mutex;
  std::vector<Monitor> monitors;
  std::optional<std::string> list_failure;
  std::optional<std::string> capture_failure;
  bool stripes = false;
  int listings = 0;
  std::vector<std::int32_t> captured;  // the x of every monitor captured
};

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Standard base64 back to bytes (the tool's own encoder has its tests in common).
std::optional<std::string> from_base64(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const auto value = kAlphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return bytes;
}

// On bad base64, or a PNG that stb_image cannot read, width and height stay 0, so size checks fail
// without any pixels being read.
Decoded decode_png(const std::string& base64_text) {
  auto png = from_base64(base64_text);
  Decoded decoded;
  if (!png) return decoded;
  int channels = 0;
  unsigned char* pixels =
      stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png->data()), static_cast<int>(png->size()),
                            &decoded.width, &decoded.height, &channels, 4);
  if (pixels == nullptr) return decoded;
  // The pixels are requested as RGBA, and channels still reports what the PNG itself holds, which
  // must also be four.
  EXPECT_EQ(channels, 4) << "the PNG is RGBA";
  decoded.pixels.assign(pixels, pixels + std::size_t(decoded.width) * decoded.height * 4);
  stbi_image_free(pixels);
  return decoded;
}

class ScreenCapture : public ::testing::Test {
 protected:
  // The source is global: SetUp installs this fixture's fake, and TearDown clears it so no later
  // test sees it.
  void SetUp() override { set_screen_source(screen_); }
  void TearDown() override { set_screen_source(nullptr); }

  static ToolCallResult call(const ToolContext& ctx, json arguments) {
    common::Runtime runtime(1);
    return runtime.block_on(screen_capture_call(ctx, std::move(arguments)));
  }

  std::shared_ptr<FakeScreen> screen_ = std::make_shared<FakeScreen>();
  // Full access captures without asking anybody.
  ToolContext full_ = test::make_tool_context(PermissionProfile::FullAccess);
};

TEST_F(ScreenCapture, ScalesToTheEffectiveWidth) {
  struct Row {
    std::uint32_t width;
    std::uint32_t height;
    json arguments;
    const char* text;
  };
  // With no limit, a wide capture comes back 1600 wide, and a smaller one is never enlarged. A
  // limit below 320 is raised to 320, so 0 and 100 both give 320, and a limit of 5000 still
  // returns 3840. Height follows the ratio, 4000x1 staying one row high, and the width can fall
  // just under the limit: 1601 under 1600 returns 1599.
  const Row rows[] = {
      {1920, 1080, nullptr, "Display 0 of 1 (1920x1080, returned at 1600x900)"},
      {1920, 1080, {{"max_width", 100}}, "Display 0 of 1 (1920x1080, returned at 320x180)"},
      {1920, 1080, {{"max_width", 0}}, "Display 0 of 1 (1920x1080, returned at 320x180)"},
      {1920, 1080, {{"max_width", 10000}}, "Display 0 of 1 (1920x1080, returned at 1920x1080)"},
      {5000, 1000, {{"max_width", 5000}}, "Display 0 of 1 (5000x1000, returned at 3840x768)"},
      {1600, 900, {{"max_width", 1600}}, "Display 0 of 1 (1600x900, returned at 1600x900)"},
      {1601, 900, {{"max_width", 1600}}, "Display 0 of 1 (1601x900, returned at 1599x899)"},
      {1280, 1024, json::object(), "Display 0 of 1 (1280x1024, returned at 1280x1024)"},
      {3440, 1440, {{"display", nullptr}, {"max_width", nullptr}}, "Display 0 of 1 (3440x1440, returned at 1598x669)"},
      {1366, 768, {{"max_width", 320}}, "Display 0 of 1 (1366x768, returned at 318x179)"},
      {4000, 1, json::object(), "Display 0 of 1 (4000x1, returned at 1600x1)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    screen_->monitors = {Monitor{0, 0, row.width, row.height, true}};
    auto result = call(full_, row.arguments);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->text, row.text);
    ASSERT_EQ(result->content.size(), 1u);
    const auto* image = std::get_if<ImageContent>(&result->content[0]);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->mime_type, "image/png");
    const Decoded decoded = decode_png(image->data);
    // The decoded PNG's size must equal the size the summary claims.
    const std::string size = fmt::format("{}x{})", decoded.width, decoded.height);
    EXPECT_TRUE(std::string_view(row.text).ends_with(size)) << size;
  }
}

// Every output pixel averages all the source pixels it covers: halving black and white columns
// gives an even grey, where a filter of fixed width would pick columns and keep the stripes.
TEST_F(ScreenCapture, DownscalingAveragesWhatItCovers) {
  // Shrinking 1280 striped columns to 320 puts four columns into each output pixel and the four
  // rows into one, two black and two white per row, which averages to a grey near 128.
  screen_->monitors = {Monitor{0, 0, 1280, 4, true}};
  screen_->stripes = true;
  auto result = call(full_, {{"max_width", 320}});
  ASSERT_TRUE(result) << result.error().text();
  const Decoded decoded = decode_png(std::get<ImageContent>(result->content[0]).data);
  ASSERT_EQ(decoded.width, 320);
  ASSERT_EQ(decoded.height, 1);
  for (int x = 1; x < 319; ++x) {
    const int red = decoded.pixels[std::size_t(x) * 4];
    EXPECT_NEAR(red, 128, 3) << x;
    EXPECT_EQ(decoded.pixels[std::size_t(x) * 4 + 3], 255) << x;
  }
}

TEST_F(ScreenCapture, ChoosesTheDisplay) {
  // The last field says whether the monitor is primary; nullopt stands for a flag that could not
  // be read.
  const Monitor left{0, 0, 800, 600, false};
  const Monitor right{800, 0, 640, 480, true};
  const Monitor unknown{1440, 0, 320, 200, std::nullopt};
  struct Row {
    const char* name;
    std::vector<Monitor> monitors;
    json arguments;
    std::string outcome;  // the summary, or the error
    std::vector<std::int32_t> captured;
  };
  // Without an index, the primary monitor is taken, and with none marked primary, the first. A
  // missing index is an invalid argument naming the count, even for the largest 64-bit value, and
  // the empty captured list shows that nothing was captured.
  const Row rows[] = {
      {"primary second", {left, right}, json::object(), "Display 1 of 2 (640x480, returned at 640x480)", {800}},
      {"given index", {left, right}, {{"display", 0}}, "Display 0 of 2 (800x600, returned at 800x600)", {0}},
      {"unreadable flag is not primary",
       {unknown, left},
       nullptr,
       "Display 0 of 2 (320x200, returned at 320x200)",
       {1440}},
      {"past the end", {left, right}, {{"display", 2}}, "invalid arguments: display 2 does not exist; there are 2", {}},
      {"huge index",
       {left},
       {{"display", 18446744073709551615ull}},
       "invalid arguments: display 18446744073709551615 does not exist; there are 1",
       {}},
      {"no displays", {}, json::object(), "invalid arguments: display 0 does not exist; there are 0", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    screen_->monitors = row.monitors;
    screen_->captured.clear();
    auto result = call(full_, row.arguments);
    EXPECT_EQ(result ? result->text : result.error().text(), row.outcome);
    if (!result) {
      EXPECT_EQ(result.error().kind(), ToolError::Kind::InvalidArguments);
    }
    EXPECT_EQ(screen_->captured, row.captured);
  }
}

TEST_F(ScreenCapture, FailuresAndTheGate) {
  screen_->monitors = {Monitor{0, 0, 640, 480, true}};
  // Failures from listing and from capturing are both passed on after the same prefix.
  screen_->list_failure = "the display connection was lost";
  auto listing = call(full_, nullptr);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().text(), "screen capture failed: the display connection was lost");
  screen_->list_failure.reset();
  screen_->capture_failure = "the X server refused the request";
  auto capturing = call(full_, nullptr);
  ASSERT_FALSE(capturing);
  EXPECT_EQ(capturing.error().text(), "screen capture failed: the X server refused the request");
  screen_->capture_failure.reset();

  // With no source installed, the tool reports that no display is available; the fake is put back
  // afterwards.
  set_screen_source(nullptr);
  auto nothing = call(full_, nullptr);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text(), "screen capture failed: no display is available");
  set_screen_source(screen_);

  // Developer asks every time; read-only refuses before any display is listed.
  auto approver = std::make_shared<test::RecordingApprover>(ApprovalOutcome::Rejected);
  // The listing count taken before the gated calls shows that the read-only refusal listed
  // nothing.
  const int listed = screen_->listings;
  auto rejected = call(test::make_tool_context(PermissionProfile::Developer, {}, approver), nullptr);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind(), ToolError::Kind::Rejected);
  ASSERT_EQ(approver->requests().size(), 1u);
  EXPECT_EQ(approver->requests()[0].tool, "screen_capture");
  EXPECT_EQ(approver->requests()[0].summary, "Take a screenshot");
  EXPECT_EQ(approver->requests()[0].risk, Risk::High);
  // Read-only is refused outright, with neither a question nor a listing.
  auto refused = call(test::make_tool_context(PermissionProfile::ReadOnly, {}, approver), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ToolError::Kind::Refused);
  EXPECT_EQ(screen_->listings, listed);
  EXPECT_EQ(approver->requests().size(), 1u);

  struct Row {
    json arguments;
    const char* error;
  };
  // Arguments must be an object holding only display and max_width; display is a non-negative
  // whole number, and max_width must fit 32 bits, so 4294967296 is one too large.
  const Row rows[] = {
      {"x", "invalid arguments: invalid type: string \"x\", expected struct CaptureArgs"},
      {{{"display", "1"}}, "invalid arguments: invalid type: string \"1\", expected usize"},
      {{{"display", -1}}, "invalid arguments: invalid value: integer `-1`, expected usize"},
      {{{"max_width", 4294967296}}, "invalid arguments: invalid value: integer `4294967296`, expected u32"},
      {{{"max_width", 1.5}}, "invalid arguments: invalid type: floating point `1.5`, expected u32"},
      {{{"screen", 1}}, "invalid arguments: unknown field `screen`, expected `display` or `max_width`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments.dump());
    auto result = call(full_, row.arguments);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), row.error);
  }
}

}  // namespace
}  // namespace quorvel::tools::system
