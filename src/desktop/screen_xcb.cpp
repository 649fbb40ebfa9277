#include "desktop/screen_xcb.hpp"

#include <poll.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace quorvel::desktop {

namespace {

struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// One connection, closed on every way out.
class Connection {
 public:
  explicit Connection(const std::string& display)
      : connection_(xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number_)) {}
  ~Connection() { xcb_disconnect(connection_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return connection_; }
  bool failed() const { return xcb_connection_has_error(connection_) != 0; }

  xcb_screen_t* screen() const {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
      if (i == screen_number_) return it.data;
    }
    return nullptr;
  }

 private:
  int screen_number_ = 0;
  xcb_connection_t* connection_;
};

std::string no_connection(const std::string& display) {
  const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
  if (name == nullptr || name[0] == '\0') return "no X display is set (DISPLAY is empty)";
  return fmt::format("cannot connect to the X display {}", name);
}

// The reply to request `sequence`, waited for at most `limit`: XCB's own wait would block for as
// long as the server keeps silent.
template <class T>
Expected<Reply<T>, std::string> await_reply(xcb_connection_t* connection, unsigned int sequence,
                                            std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  xcb_flush(connection);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(connection, sequence, &reply, &error) != 0) {
      if (error != nullptr) {
        const int code = error->error_code;
        std::free(error);
        std::free(reply);
        return unexpected(fmt::format("the X server refused the request (error {})", code));
      }
      if (reply == nullptr) return unexpected(std::string("the X server sent no reply"));
      return Reply<T>(static_cast<T*>(reply));
    }
    if (xcb_connection_has_error(connection) != 0) return unexpected(std::string("the display connection was lost"));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return unexpected(std::string("the X server did not answer in time"));
    pollfd wait{xcb_get_file_descriptor(connection), POLLIN, 0};
    ::poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
  }
}

tools::Monitor whole_screen(const xcb_screen_t& screen) {
  return tools::Monitor{0, 0, screen.width_in_pixels, screen.height_in_pixels, true};
}

// Where red, green and blue sit in a 32-bit pixel as the server sends it.
struct PixelLayout {
  int red = 0;
  int green = 0;
  int blue = 0;
};

Expected<PixelLayout, std::string> pixel_layout(xcb_connection_t* connection, const xcb_screen_t& screen,
                                                std::uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  int bits_per_pixel = 0;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == depth) bits_per_pixel = it.data->bits_per_pixel;
  }
  const xcb_visualtype_t* visual = nullptr;
  for (auto depths = xcb_screen_allowed_depths_iterator(&screen); depths.rem > 0 && visual == nullptr;
       xcb_depth_next(&depths)) {
    for (auto it = xcb_depth_visuals_iterator(depths.data); it.rem > 0; xcb_visualtype_next(&it)) {
      if (it.data->visual_id == screen.root_visual) visual = it.data;
    }
  }
  if (bits_per_pixel != 32 || visual == nullptr || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
      visual->blue_mask != 0xFF) {
    return unexpected(
        fmt::format("the display's pixel format is not supported (depth {}, {} bits a pixel)", depth, bits_per_pixel));
  }
  // The masks name bits of the pixel value; the byte order says where that value's bytes lie.
  if (setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) return PixelLayout{2, 1, 0};
  return PixelLayout{1, 2, 3};
}

}  // namespace

Expected<std::vector<tools::Monitor>, std::string> ScreenXcb::list_monitors() {
  Connection connection(display_);
  if (connection.failed()) return unexpected(no_connection(display_));
  const xcb_screen_t* screen = connection.screen();
  if (screen == nullptr) return unexpected(std::string("the X display has no screen"));

  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection.get(), &xcb_randr_id);
  if (randr == nullptr || randr->present == 0) return std::vector<tools::Monitor>{whole_screen(*screen)};
  auto version = await_reply<xcb_randr_query_version_reply_t>(
      connection.get(), xcb_randr_query_version(connection.get(), 1, 5).sequence, reply_limit_);
  if (!version) return unexpected(std::move(version.error()));
  const auto& v = **version;
  if (v.major_version < 1 || (v.major_version == 1 && v.minor_version < 5)) {
    return std::vector<tools::Monitor>{whole_screen(*screen)};
  }

  auto reply = await_reply<xcb_randr_get_monitors_reply_t>(
      connection.get(), xcb_randr_get_monitors(connection.get(), screen->root, 1).sequence, reply_limit_);
  if (!reply) return unexpected(std::move(reply.error()));
  std::vector<tools::Monitor> monitors;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply->get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t& info = *it.data;
    monitors.push_back(tools::Monitor{info.x, info.y, info.width, info.height, info.primary != 0});
  }
  return monitors;
}

Expected<platform::RgbaImage, std::string> ScreenXcb::capture(const tools::Monitor& monitor) {
  Connection connection(display_);
  if (connection.failed()) return unexpected(no_connection(display_));
  const xcb_screen_t* screen = connection.screen();
  if (screen == nullptr) return unexpected(std::string("the X display has no screen"));

  // The part of the monitor that lies on the screen: GetImage refuses anything outside it.
  const std::int64_t left = std::max<std::int64_t>(monitor.x, 0);
  const std::int64_t top = std::max<std::int64_t>(monitor.y, 0);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{monitor.x} + monitor.width, screen->width_in_pixels);
  const std::int64_t bottom =
      std::min<std::int64_t>(std::int64_t{monitor.y} + monitor.height, screen->height_in_pixels);
  if (right <= left || bottom <= top) return unexpected(std::string("the display lies outside the screen"));
  const auto width = static_cast<std::uint16_t>(right - left);
  const auto height = static_cast<std::uint16_t>(bottom - top);

  auto layout = pixel_layout(connection.get(), *screen, screen->root_depth);
  if (!layout) return unexpected(std::move(layout.error()));
  auto reply = await_reply<xcb_get_image_reply_t>(
      connection.get(),
      xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(left),
                    static_cast<std::int16_t>(top), width, height, ~0u)
          .sequence,
      reply_limit_);
  if (!reply) return unexpected(std::move(reply.error()));

  const std::size_t count = std::size_t{width} * height;
  const std::uint8_t* data = xcb_get_image_data(reply->get());
  const auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply->get()));
  if (data == nullptr || length < count * 4) return unexpected(std::string("the X server sent a short picture"));
  platform::RgbaImage image{width, height, std::vector<std::uint8_t>(count * 4)};
  std::uint8_t* out = image.pixels.data();
  for (std::size_t i = 0; i < count; ++i, data += 4, out += 4) {
    out[0] = data[layout->red];
    out[1] = data[layout->green];
    out[2] = data[layout->blue];
    out[3] = 0xFF;
  }
  return image;
}

}  // namespace quorvel::desktop
