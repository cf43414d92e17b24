/*
 * Checks the icon drawing against the embedded marks and against small pictures whose results can
 * be worked out by hand. The size tests compare whole pictures, the shrink and grey tests compare
 * exact pixels, and the badge tests recompute the dot's geometry and sort pixels by their distance
 * from its centre.
 */
#include "agent/tray/art.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pelmor::tray {
namespace {

Picture uniform(int w, Pixel p) {
  Picture pic = Picture::Blank(w);
  for (Pixel& q : pic.px) q = p;
  return pic;
}

// Stricter than zero alpha: the colour channels must be zero too, as in a blank picture.
bool transparent(const Picture& p) {
  for (const Pixel& q : p.px) {
    if (q != Pixel{}) return false;
  }
  return true;
}

TEST(ArtTest, EachSizeStartsFromTheNearestMarkNotSmaller) {
  EXPECT_EQ(mark(16).w, 16);
  EXPECT_EQ(mark(18).w, 18);
  EXPECT_EQ(mark(33).w, 33);
  EXPECT_EQ(mark(64).w, 48);  // never enlarged

  // 16 is the 16-pixel file as it stands; 64 the 48-pixel one; 18 is the 20-pixel file shrunk;
  // 33 the 40-pixel one shrunk.
  EXPECT_EQ(mark(64).px, mark(48).px);
  EXPECT_EQ(mark(18).px, shrink(mark(20), 18).px);
  EXPECT_EQ(mark(33).px, shrink(mark(40), 33).px);
  // Together with the line above, this shows that the 40-pixel mark was the source, not merely
  // some larger one.
  EXPECT_NE(mark(33).px, shrink(mark(48), 33).px);
  for (int z : kMarkSizes) {
    Picture m = mark(z);
    EXPECT_FALSE(transparent(m)) << z;
    // A dark figure on a transparent ground.
    EXPECT_EQ(m.at(0, 0).a, 0) << z;
  }
}

TEST(ArtTest, EveryStateAtEverySize) {
  // Runs from far below the smallest mark to well above the largest, so it covers shrinking, exact
  // sizes and the cap at 48.
  for (int px = 1; px <= 72; ++px) {
    for (int s = 0; s < kIconStates; ++s) {
      Picture p = art(static_cast<IconState>(s), px);
      ASSERT_EQ(p.w, std::min(px, 48)) << px << " " << s;
      ASSERT_EQ(p.px.size(), std::size_t(p.w) * p.w);
    }
  }
}

TEST(ArtTest, AFileThatDoesNotDecodeIsTransparent) {
  // A request for 12 selects the 16-pixel mark, so this name is found and the failure comes from
  // decoding. The empty list below covers the missing file instead.
  const base::EmbeddedFile broken[] = {{"mark-16.png", "\x89PNG not really"}};
  Picture p = markFrom(broken, 12);
  EXPECT_EQ(p.w, 12);
  EXPECT_TRUE(transparent(p));
  EXPECT_TRUE(transparent(markFrom({}, 40)));
}

TEST(ShrinkTest, AUniformOpaquePictureKeepsItsColour) {
  // 48/17 is about 2.82, so footprints cut through source pixels; the colour must still come out
  // exact, as the weights cancel.
  Picture p = shrink(uniform(48, {10, 200, 30, 255}), 17);
  ASSERT_EQ(p.w, 17);
  for (const Pixel& q : p.px) EXPECT_EQ(q, (Pixel{10, 200, 30, 255}));
}

TEST(ShrinkTest, ByTwoAveragesEachBlockWeightedByAlpha) {
  Picture p = Picture::Blank(2);
  p.at(0, 0) = {255, 0, 0, 255};
  p.at(1, 0) = {0, 0, 255, 85};
  p.at(0, 1) = {0, 255, 0, 0};  // invisible: its colour does not count
  p.at(1, 1) = {0, 0, 0, 0};
  Picture s = shrink(p, 1);
  // Colour over the visible part: red 255*255/340 = 191.25, blue 255*85/340 = 63.75; alpha is
  // the area mean 340/4 = 85.
  EXPECT_EQ(s.at(0, 0), (Pixel{191, 0, 64, 85}));
}

TEST(ShrinkTest, AFullyTransparentFootprintStaysClear) {
  // The hidden 90s must not survive: a footprint with no alpha leaves all four channels at zero.
  Picture s = shrink(uniform(20, {90, 90, 90, 0}), 18);
  EXPECT_TRUE(transparent(s));
}

TEST(GreyTest, WashedOutGrey) {
  Picture p = Picture::Blank(2);
  p.at(0, 0) = {255, 0, 0, 255};
  p.at(1, 0) = {255, 255, 255, 255};
  p.at(0, 1) = {0, 0, 0, 0};
  p.at(1, 1) = {10, 20, 30, 3};
  grey(p);
  // 299*255/1000 is 76.2, cut to 76, and half of 255 is cut to 127.
  EXPECT_EQ(p.at(0, 0), (Pixel{76, 76, 76, 127}));
  EXPECT_EQ(p.at(1, 0), (Pixel{255, 255, 255, 127}));
  EXPECT_EQ(p.at(0, 1), (Pixel{0, 0, 0, 0}));
  EXPECT_EQ(p.at(1, 1), (Pixel{18, 18, 18, 1}));  // (2990+11740+3420)/1000 = 18
  // The stopped picture is the grey mark.
  Picture m = mark(24);
  grey(m);
  EXPECT_EQ(art(IconState::kStopped, 24).px, m.px);
}

TEST(BadgeTest, TheDotAndItsRingAtSixteenAndThirtyTwo) {
  for (int n : {16, 32}) {
    const double c = 0.75 * n, r = 0.22 * n, g = 0.29 * n;
    Picture p = uniform(n, {20, 20, 20, 255});
    badge(p, kAmber);
    int inside = 0, ring = 0, untouched = 0;
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        const double d = std::hypot(x + 0.5 - c, y + 0.5 - c);
        const Pixel& q = p.at(x, y);
        // Full coverage starts half a pixel inside an edge and ends half a pixel outside it, so
        // each band keeps that margin. At 16, r is 3.52 and g is 4.64: the solid dot reaches 3.02
        // and the mark is untouched from 5.14. Pixels on the ring's soft outer edge match no
        // branch and go unchecked.
        if (d <= r - 0.5) {
          EXPECT_EQ(q, (Pixel{232, 154, 31, 255})) << n << ": " << x << "," << y;
          ++inside;
        } else if (d >= r + 0.5 && d <= g - 0.5) {
          EXPECT_EQ(q.a, 0) << n << ": " << x << "," << y;
          ++ring;
        } else if (d >= g + 0.5) {
          EXPECT_EQ(q, (Pixel{20, 20, 20, 255})) << n << ": " << x << "," << y;
          ++untouched;
        } else if (d < r + 0.5) {
          // The dot's soft edge: its colour, partly covering.
          EXPECT_EQ(q.r, 232);
          EXPECT_GT(q.a, 0);
        }
      }
    }
    EXPECT_GT(inside, 0) << n;
    // At 16 the band between the dot and the ring's soft edge holds no pixel centre.
    if (n == 32) {
      EXPECT_GT(ring, 0);
    }
    EXPECT_GT(untouched, 0) << n;
  }
}

TEST(BadgeTest, TheColourIsTheSameAtEverySize) {
  for (int n : {16, 20, 24, 33, 48}) {
    Picture p = art(IconState::kWorking, n);
    // At 33 this is pixel 24, whose centre at 24.5 is close to the dot's 24.75. The pixel lies in
    // the solid part at each of these sizes, so none of the mark shows through.
    const int centre = static_cast<int>(0.75 * n);
    EXPECT_EQ(p.at(centre, centre), (Pixel{58, 123, 213, 255})) << n;
  }
  EXPECT_EQ(clamp(-0.5), 0.0);
  EXPECT_EQ(clamp(0.0), 0.5);
  EXPECT_EQ(clamp(0.7), 1.0);
}

}  // namespace
}  // namespace pelmor::tray
