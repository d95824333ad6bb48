/*
 * Draws the dry run's frames in memory: a gradient background with a white square, which either
 * follows the pointer or slides along. The gradient is built once and copied into every frame.
 * latest() keeps the last square and frame so that an unmoved pointer returns the previous frame
 * with no damage, and a moved square damages both its old and new place. lock_ guards all drawing
 * state, and cursorMoved() calls the listener outside it.
 */
#include "capture/synthetic_screen_source.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace nimbrel {
namespace {

// The square's corner from a pointer coordinate: truncated, clamped into the frame (NaN and
// values beyond the integer range included).
int clampedCorner(double value, int limit) {
  // `!(value > 0)` also sends NaN to 0, and values at or beyond the limit stop there before any
  // cast could overflow.
  if (!(value > 0)) return 0;
  if (value >= limit) return limit;
  return std::min(static_cast<int>(value), limit);
}

}  // namespace

SyntheticScreenSource::SyntheticScreenSource(int width, int height, CursorProvider cursor)
    : width_(width), height_(height), cursor_(std::move(cursor)) {}

Monitor SyntheticScreenSource::monitor() const {
  // The only monitor sits at the origin, is primary, and has pixels equal to its bounds.
  return Monitor{0, 0, Rect{0, 0, static_cast<double>(width_), static_cast<double>(height_)},
                 width_, height_, true};
}

boost::asio::awaitable<std::vector<Monitor>> SyntheticScreenSource::monitors() {
  co_return std::vector<Monitor>{monitor()};
}

std::vector<std::uint8_t> SyntheticScreenSource::makeTemplate() const {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width_) * height_ * 4);
  // The spans are at least 1, so a one-pixel frame divides by 1, not 0.
  const int wSpan = std::max(width_ - 1, 1);
  const int hSpan = std::max(height_ - 1, 1);
  for (int y = 0; y < height_; ++y) {
    std::uint8_t* row = pixels.data() + static_cast<std::size_t>(y) * width_ * 4;
    // The bytes are in BGRx order: blue runs from 40 to 200 across, green from 30 to 120 down, red
    // stays 60.
    const auto green = static_cast<std::uint8_t>(30 + (y * 90) / hSpan);
    for (int x = 0; x < width_; ++x) {
      row[x * 4 + 0] = static_cast<std::uint8_t>(40 + (x * 160) / wSpan);
      row[x * 4 + 1] = green;
      row[x * 4 + 2] = 60;
      row[x * 4 + 3] = 255;
    }
  }
  return pixels;
}

void SyntheticScreenSource::setFrameListener(std::function<void()> listener) {
  std::lock_guard lock(lock_);
  frameListener_ = std::move(listener);
}

void SyntheticScreenSource::cursorMoved() {
  std::function<void()> listener;
  {
    std::lock_guard lock(lock_);
    // The listener is copied out so that it runs without the lock; a listener that calls latest()
    // would otherwise deadlock.
    listener = frameListener_;
  }
  if (listener) listener();
}

std::optional<FrameUpdate> SyntheticScreenSource::latest() {
  std::lock_guard lock(lock_);
  int x = 0;
  int y = 0;
  if (cursor_) {
    const Point p = cursor_();
    // The square is kept whole inside the frame; the outer max covers frames narrower than the
    // square, where the limit is negative.
    x = std::max(0, clampedCorner(p.x, width_ - kSquare));
    y = std::max(0, clampedCorner(p.y, height_ - kSquare));
    const Rect square{double(x), double(y), double(kSquare), double(kSquare)};
    // tick_ >= 1 makes the very first call always draw.
    if (tick_ >= 1 && lastSquare_ && lastFrame_ && square == *lastSquare_) {
      return FrameUpdate{*lastFrame_, {}};
    }
  } else {
    // Without a cursor, the square's x advances 12 pixels per call and wraps at width - 120: on a
    // 1920-wide frame, the sixth frame puts it at 72.
    x = static_cast<int>(((tick_ + 1) * 12) % static_cast<std::uint64_t>(std::max(width_ - kSquare, 1)));
    y = 400;
  }
  ++tick_;

  auto buffer = std::make_shared<PixelBuffer>(width_, height_);
  // The template is built on the first frame drawn, under the lock.
  if (template_.empty()) template_ = makeTemplate();
  const std::size_t rowBytes = static_cast<std::size_t>(width_) * 4;
  for (int row = 0; row < height_; ++row) {
    std::memcpy(buffer->row(row), template_.data() + row * rowBytes, rowBytes);
  }
  const Rect square{double(x), double(y), double(kSquare), double(kSquare)};
  // The square's edges are clipped again, for frames smaller than the square.
  const int bottom = std::min(static_cast<int>(square.maxY()), height_);
  const int right = std::min(static_cast<int>(square.maxX()), width_);
  for (int row = y; row < bottom; ++row) {
    std::uint8_t* p = buffer->row(row);
    for (int col = x; col < right; ++col) {
      p[col * 4 + 0] = p[col * 4 + 1] = p[col * 4 + 2] = 255;
    }
  }

  std::vector<Rect> dirty{square};
  // The old square's place is damaged too, because the gradient shows there again.
  if (lastSquare_) dirty.push_back(*lastSquare_);
  lastSquare_ = square;
  // The first frame damages everything, since the receiver has no earlier picture.
  if (tick_ == 1) dirty = {Rect{0, 0, double(width_), double(height_)}};
  CapturedFrame frame{std::move(buffer), width_, height_, tick_};
  // Kept so that an unmoved pointer can return this frame again without redrawing.
  lastFrame_ = frame;
  return FrameUpdate{std::move(frame), std::move(dirty)};
}

}  // namespace nimbrel
