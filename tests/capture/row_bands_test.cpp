// Which rows of a frame a capture copies again: the rows of the rectangles that changed, merged
// into bands, and when copying the whole frame is as cheap.

#include <gtest/gtest.h>

#include "capture/row_bands.hpp"

namespace nimbrel {
namespace {

TEST(RowBands, RowsOfChangedRectanglesMergeIntoSortedBands) {
  struct Case {
    const char* name;
    std::vector<RowBand> before;
    std::vector<Rect> rects;
    std::vector<RowBand> after;
  };
  const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"one rectangle", {}, {{10, 20, 300, 13}}, {{20, 33}}},
      {"fractional edges take the whole rows they touch", {}, {{0, 20.5, 5, 2}}, {{20, 23}}},
      {"overlapping and touching merge", {{0, 10}}, {{0, 5, 1, 10}, {0, 15, 1, 5}}, {{0, 20}}},
      {"apart stay apart, sorted", {{50, 60}}, {{0, 70, 1, 5}, {0, 10, 1, 5}}, {{10, 15}, {50, 60}, {70, 75}}},
      {"one joins two", {{10, 20}, {30, 40}}, {{0, 18, 9, 14}}, {{10, 40}}},
      {"clipped to the frame", {}, {{0, -5, 9, 10}, {0, 95, 9, 10}}, {{0, 5}, {95, 100}}},
      {"empty and outside ignored", {}, {{0, 40, 0, 5}, {0, 40, 5, 0}, {0, 120, 5, 5}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(addRows(c.before, c.rects, 100), c.after) << c.name;
}

TEST(RowBands, TheWholeFrameWhenBandsCoverMostOfItOrAreMany) {
  EXPECT_FALSE(wholeFrameCheaper({}, 100));
  EXPECT_FALSE(wholeFrameCheaper({{0, 50}}, 100));
  EXPECT_TRUE(wholeFrameCheaper({{0, 51}}, 100));
  EXPECT_TRUE(wholeFrameCheaper({{0, 30}, {40, 61}}, 100));
  std::vector<RowBand> many;
  for (int i = 0; i < 8; ++i) many.push_back({i * 10, i * 10 + 1});
  EXPECT_FALSE(wholeFrameCheaper(many, 100));
  many.push_back({90, 91});
  EXPECT_TRUE(wholeFrameCheaper(many, 100));
}

}  // namespace
}  // namespace nimbrel
