/*
 * Tracks which frame rows need copying as sorted, merged half-open bands built from changed
 * rectangles, and decides when copying the whole frame is simpler. addRows is meant to be fed
 * again with its own result, and wholeFrameCheaper judges the outcome.
 */
#include "capture/row_bands.hpp"

#include <algorithm>
#include <cmath>

namespace nimbrel {

namespace {

// More bands than this count as whole-frame work, whatever their height.
constexpr std::size_t kMostBands = 8;

}  // namespace

std::vector<RowBand> addRows(std::vector<RowBand> bands, const std::vector<Rect>& rects,
                             int height) {
  for (const Rect& r : rects) {
    // Whole rows that hold any part of the rectangle.
    const int top = std::max(0, static_cast<int>(std::floor(r.y)));
    const int bottom = std::min(height, static_cast<int>(std::ceil(r.y + r.height)));
    // Rectangles of zero width or lying fully outside the frame add no rows.
    if (top < bottom && r.width > 0) bands.push_back({top, bottom});
  }
  std::sort(bands.begin(), bands.end(),
            [](const RowBand& a, const RowBand& b) { return a.top < b.top; });
  std::vector<RowBand> merged;
  for (const RowBand& band : bands) {
    // `<=` merges touching bands too: {0,10} and {10,20} become {0,20}.
    if (!merged.empty() && band.top <= merged.back().bottom) {
      merged.back().bottom = std::max(merged.back().bottom, band.bottom);
    } else {
      merged.push_back(band);
    }
  }
  return merged;
}

bool wholeFrameCheaper(const std::vector<RowBand>& bands, int height) {
  if (bands.size() > kMostBands) return true;
  int rows = 0;
  for (const RowBand& band : bands) rows += band.bottom - band.top;
  // With height 1080, 541 changed rows or more make the whole frame cheaper.
  return rows * 2 > height;
}

}  // namespace nimbrel
