// x_painter: another X client that changes the screen on command, for the browser benchmark
// that times a change from the X server to a viewer's canvas (bench/canvas_bench.mjs).
//
//   x_painter [DISPLAY]          (DISPLAY from the environment when not given)
//
// On start it paints the whole root window a light grey, uploads its pictures to pixmaps (so
// that a change is one request the server carries out at once) and prints "ready WIDTH HEIGHT".
// Then it reads one command a line from standard input and answers each with one line:
//   clear      the whole screen light grey again
//   text N     a new 60-character line of dark text in the server's 6x13 "fixed" font, on row
//              N (of as many as fit the screen's height)
//   photo N    a 400x300 photograph-like picture (smooth colour with grain), one of two in turn,
//              near the middle of the screen
//   screen N   the same over the whole screen, one of two in turn
//   time       nothing drawn
// The answer is "done T AREA": T is when the change had reached the X server (a round trip
// after it was sent), CLOCK_REALTIME in milliseconds, and AREA "x y w h" what it covers.

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kBackground = 0xf0f0f0;
constexpr std::uint32_t kInk = 0x202020;
constexpr int kPhotoWidth = 400, kPhotoHeight = 300;

double realtimeMs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Area {
  int x, y, w, h;
};

class Painter {
 public:
  explicit Painter(const char* display) : c_(xcb_connect(display, nullptr)) {
    if (xcb_connection_has_error(c_)) {
      std::fprintf(stderr, "x_painter: cannot open display %s\n", display ? display : "(DISPLAY)");
      std::exit(1);
    }
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    width_ = screen_->width_in_pixels;
    height_ = screen_->height_in_pixels;
    gc_ = xcb_generate_id(c_);
    font_ = xcb_generate_id(c_);
    xcb_open_font(c_, font_, 5, "fixed");
    const std::uint32_t values[] = {kInk, kBackground, font_};
    xcb_create_gc(c_, gc_, screen_->root, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT,
                  values);
    fill_ = xcb_generate_id(c_);
    const std::uint32_t fillValues[] = {kBackground};
    xcb_create_gc(c_, fill_, screen_->root, XCB_GC_FOREGROUND, fillValues);
    for (int i = 0; i < 2; ++i) {
      photos_[i] = upload(kPhotoWidth, kPhotoHeight, i);
      screens_[i] = upload(width_, height_, i + 2);
    }
    clear();
    sync();
  }
  ~Painter() { xcb_disconnect(c_); }

  int width() const { return width_; }
  int height() const { return height_; }

  Area clear() {
    const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(width_),
                              static_cast<std::uint16_t>(height_)};
    xcb_poly_fill_rectangle(c_, screen_->root, fill_, 1, &all);
    return {0, 0, width_, height_};
  }

  Area text(int n) {
    std::string line = "The quick brown fox jumps over the lazy dog while 0123456789 ";
    std::rotate(line.begin(), line.begin() + n % 50, line.end());
    line.resize(60);
    const int rows = std::max(1, (height_ - 80) / 20);
    const int x = 120 + 40 * (n % 7), y = 60 + 20 * (n % rows);
    xcb_image_text_8(c_, static_cast<std::uint8_t>(line.size()), screen_->root, gc_,
                     static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), line.c_str());
    return {x, y - 11, 360, 13};
  }

  Area photo(int n) {
    const int x = width_ / 2 - kPhotoWidth / 2 + 20 * (n % 5) - 40, y = height_ / 2 - kPhotoHeight / 2;
    xcb_copy_area(c_, photos_[n % 2], screen_->root, gc_, 0, 0, static_cast<std::int16_t>(x),
                  static_cast<std::int16_t>(y), kPhotoWidth, kPhotoHeight);
    return {x, y, kPhotoWidth, kPhotoHeight};
  }

  Area screen(int n) {
    xcb_copy_area(c_, screens_[n % 2], screen_->root, gc_, 0, 0, 0, 0,
                  static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_));
    return {0, 0, width_, height_};
  }

  // A round trip: every request sent before it has been carried out.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  // A photograph-like picture: smooth colour fields with grain.
  xcb_pixmap_t upload(int width, int height, int seed) {
    const xcb_pixmap_t pixmap = xcb_generate_id(c_);
    xcb_create_pixmap(c_, screen_->root_depth, pixmap, screen_->root,
                      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
    std::mt19937 random(static_cast<unsigned>(seed));
    std::uniform_int_distribution<int> grain(-12, 12);
    const int rows = std::max(1, 60000 / width);  // each request under the core protocol's 256 KiB
    std::vector<std::uint8_t> strip(static_cast<std::size_t>(width) * rows * 4);
    for (int y0 = 0; y0 < height; y0 += rows) {
      const int n = std::min(rows, height - y0);
      for (int y = 0; y < n; ++y) {
        for (int x = 0; x < width; ++x) {
          std::uint8_t* p = &strip[(static_cast<std::size_t>(y) * width + x) * 4];
          const int gy = y0 + y;
          p[0] = static_cast<std::uint8_t>(std::clamp(90 + 80 * x / width + grain(random), 0, 255));
          p[1] = static_cast<std::uint8_t>(std::clamp(60 + 120 * gy / height + grain(random), 0, 255));
          p[2] = static_cast<std::uint8_t>(
              std::clamp(40 + 150 * ((x + gy + seed * 97) % 600) / 600 + grain(random), 0, 255));
          p[3] = 0;
        }
      }
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc_, static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(n), 0, static_cast<std::int16_t>(y0), 0,
                    screen_->root_depth, static_cast<std::uint32_t>(strip.size() / rows * n),
                    strip.data());
    }
    return pixmap;
  }

  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  int width_ = 0, height_ = 0;
  xcb_gcontext_t gc_, fill_;
  xcb_font_t font_;
  xcb_pixmap_t photos_[2];
  xcb_pixmap_t screens_[2];
};

}  // namespace

int main(int argc, char** argv) {
  Painter painter(argc > 1 ? argv[1] : nullptr);
  std::printf("ready %d %d\n", painter.width(), painter.height());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    int n = 0;
    words >> command >> n;
    Area area{0, 0, 0, 0};
    if (command == "clear") area = painter.clear();
    else if (command == "text") area = painter.text(n);
    else if (command == "photo") area = painter.photo(n);
    else if (command == "screen") area = painter.screen(n);
    else if (command != "time") {
      std::printf("error unknown command %s\n", command.c_str());
      std::fflush(stdout);
      continue;
    }
    painter.sync();
    std::printf("done %.3f %d %d %d %d\n", realtimeMs(), area.x, area.y, area.w, area.h);
    std::fflush(stdout);
  }
  return 0;
}
