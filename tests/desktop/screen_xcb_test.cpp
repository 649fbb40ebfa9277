/*
 * Tests ScreenXcb against an Xvfb of the fixture's own, both directly (list_monitors, capture) and
 * through the screen_capture tool once set_screen_source has installed it. SetUp requires the
 * server to have reported a display, and TearDown uninstalls the source so later tests never reach
 * a source whose server is gone. Monitors are made with xrandr commands run through OwnXvfb::run,
 * and the root window is painted in two colours, so the pixels show which part of the screen each
 * capture came from.
 */
#include "desktop/screen_xcb.hpp"

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "desktop/own_xvfb.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_context.hpp"
#include "tools/system/screen_capture.hpp"

namespace quorvel::desktop {
namespace {

using nlohmann::json;
using tools::Monitor;

// Each call builds its own Runtime and a full-access tool context, then blocks until the tool's
// coroutine produces its result.
tools::ToolCallResult capture(json arguments) {
  common::Runtime runtime(1);
  const auto ctx = test::make_tool_context(tools::PermissionProfile::FullAccess);
  return runtime.block_on(tools::system::screen_capture_call(ctx, std::move(arguments)));
}

// The screen tool on a server of its own, with this source installed for the test.
class ScreenOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.display().empty()) << "Xvfb did not start";
    source_ = std::make_shared<ScreenXcb>(server_.display());
    tools::set_screen_source(source_);
  }
  void TearDown() override { tools::set_screen_source(nullptr); }

  // Declared before source_, so the server exists with its display when SetUp runs and is
  // destroyed after the source, its destructor stopping Xvfb.
  test::OwnXvfb server_;
  std::shared_ptr<ScreenXcb> source_;
};

TEST_F(ScreenOnXvfb, OneScreenAtTheToolsSizes) {
  struct Row {
    json arguments;
    const char* outcome;
  };
  // The default size limit turns 1920x1080 into 1600x900; a max_width of 100 still gives 320x180,
  // so narrower requests are raised to 320; 3840 returns the native size without upscaling.
  // Display 1 is past the only monitor.
  const Row rows[] = {
      {nullptr, "Display 0 of 1 (1920x1080, returned at 1600x900)"},
      {{{"max_width", 100}}, "Display 0 of 1 (1920x1080, returned at 320x180)"},
      {{{"max_width", 3840}}, "Display 0 of 1 (1920x1080, returned at 1920x1080)"},
      {{{"display", 1}}, "invalid arguments: display 1 does not exist; there are 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.outcome);
    auto result = capture(row.arguments);
    // A success is compared by its text and a failure by its error text, against the same outcome
    // column.
    EXPECT_EQ(result ? result->text : result.error().text(), row.outcome);
    if (result) {
      EXPECT_EQ(result->content.size(), 1u);
    }
  }
}

// RandR's own order is kept (the server lists its primary monitor first), each monitor is cut
// from its own part of the screen, and the default is the primary one.
TEST_F(ScreenOnXvfb, TwoMonitorsKeepTheServersOrder) {
  test::TempDir scratch;
  const auto halves = scratch / "halves.png";
  // Builds a 1920x1080 image, red on the left half and blue on the right half.
  ASSERT_EQ(
      server_.run(fmt::format("convert -size 960x1080 xc:red -size 960x1080 xc:blue +append '{}'", halves.native())),
      0);
  // Puts the image on the root window so that captures see the two colours.
  server_.run(fmt::format("display -window root '{}' >/dev/null 2>&1", halves.native()));
  // The geometry reads width/millimetres x height/millimetres +x +y; the leading '*' in "*right"
  // makes that monitor primary.
  ASSERT_EQ(server_.run("xrandr --setmonitor left 960/254x1080/286+0+0 screen >/dev/null"), 0);
  ASSERT_EQ(server_.run("xrandr --setmonitor '*right' 960/254x1080/286+960+0 none >/dev/null"), 0);

  auto monitors = source_->list_monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  // The primary right monitor at x 960 comes first and the left one at x 0 second, in the server's
  // order.
  const Monitor expected[] = {{960, 0, 960, 1080, true}, {0, 0, 960, 1080, false}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*monitors)[i].x, expected[i].x);
    EXPECT_EQ((*monitors)[i].width, expected[i].width);
    EXPECT_EQ((*monitors)[i].height, expected[i].height);
    EXPECT_EQ((*monitors)[i].primary, expected[i].primary);
  }

  // Right is blue, left is red: each picture comes from its monitor's area.
  struct Colour {
    std::size_t index;
    std::uint8_t red;
    std::uint8_t blue;
  };
  // Index 0 is the right monitor, so it is expected blue; index 1 is the left one, expected red.
  for (const Colour& c : {Colour{0, 0, 255}, Colour{1, 255, 0}}) {
    auto image = source_->capture((*monitors)[c.index]);
    ASSERT_TRUE(image) << image.error();
    ASSERT_EQ(image->width, 960u);
    ASSERT_EQ(image->height, 1080u);
    // Samples the first pixel, the centre (row 540, column 480 of a 960-wide image) and the last
    // pixel; each pixel is 4 bytes read as red, green, blue, alpha.
    for (const std::size_t pixel : {std::size_t{0}, std::size_t{960 * 540 + 480}, std::size_t{960 * 1080 - 1}}) {
      EXPECT_EQ(image->pixels[pixel * 4], c.red) << c.index;
      EXPECT_EQ(image->pixels[pixel * 4 + 1], 0) << c.index;
      EXPECT_EQ(image->pixels[pixel * 4 + 2], c.blue) << c.index;
      EXPECT_EQ(image->pixels[pixel * 4 + 3], 255) << c.index;
    }
  }

  // An empty argument object takes display 0, which is the primary right monitor here.
  auto chosen = capture(json::object());
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ(chosen->text, "Display 0 of 2 (960x1080, returned at 960x1080)");
  auto second = capture({{"display", 1}});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->text, "Display 1 of 2 (960x1080, returned at 960x1080)");
  auto past = capture({{"display", 2}});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text(), "invalid arguments: display 2 does not exist; there are 2");
}

TEST_F(ScreenOnXvfb, ADisplayThatWentAwayFailsTheCall) {
  auto monitors = source_->list_monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  // stop ends Xvfb but keeps display_, so the expected message can still name the display that
  // went away.
  server_.stop();
  const std::string expected = "cannot connect to the X display " + server_.display();
  auto listed = source_->list_monitors();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), expected);
  // A Monitor listed while the server ran now fails with the same connection error.
  auto image = source_->capture(monitors->front());
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error(), expected);
  auto result = capture(nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "screen capture failed: " + expected);
}

}  // namespace
}  // namespace quorvel::desktop
