#pragma once

#include <vector>

#include "base/geometry_types.hpp"

namespace nimbrel {

// Rows [top, bottom) of a frame.
struct RowBand {
  int top = 0;
  int bottom = 0;

  bool operator==(const RowBand&) const = default;
};

// `bands` with the rows of `rects` added (clipped to a frame `height` rows high): sorted, and
// bands that overlap or touch merged into one.
std::vector<RowBand> addRows(std::vector<RowBand> bands, const std::vector<Rect>& rects,
                             int height);

// Whether copying these bands of a frame costs about as much as copying all of it: together more
// than half its rows, or so many bands that their requests' round trips add up.
bool wholeFrameCheaper(const std::vector<RowBand>& bands, int height);

}  // namespace nimbrel
