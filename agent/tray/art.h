// The icon's four pictures, drawn at the size the shell asks for from the mark the program
// carries at six sizes: the nearest mark that is not smaller, reduced by area with alpha
// weighting, then marked for the state (nothing, an amber dot, greyed, a blue dot). Pictures are
// straight (not premultiplied) RGBA, 8 bits a channel, rows top to bottom.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "agent/tray/view.h"
#include "base/embedded_file.h"

namespace pelmor::tray {

struct Pixel {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};

// A square picture of w × w pixels.
struct Picture {
  int w = 0;
  std::vector<Pixel> px;

  static Picture Blank(int w) { return Picture{w, std::vector<Pixel>(std::size_t(w) * w)}; }
  Pixel& at(int x, int y) { return px[std::size_t(y) * w + x]; }
  const Pixel& at(int x, int y) const { return px[std::size_t(y) * w + x]; }
};

// The marks' edges, ascending.
inline constexpr std::array<int, 6> kMarkSizes = {16, 20, 24, 32, 40, 48};
inline constexpr Pixel kAmber{232, 154, 31, 255};
inline constexpr Pixel kBlue{58, 123, 213, 255};

// The picture of `state` at edge `px`.
Picture art(IconState state, int px);
// The plain mark at edge `px`, or at 48 when px is larger.
Picture mark(int px);
// The same from the files `marks` (named "mark-%d.png"): a file that is missing or does not
// decode gives a fully transparent picture of px × px.
Picture markFrom(std::span<const base::EmbeddedFile> marks, int px);
// The area- and alpha-weighted reduction to n × n.
Picture shrink(const Picture& p, int n);
// The state dot of `colour` in the lower right, with a transparent ring cut around it.
void badge(Picture& p, Pixel colour);
// The stopped state's washed-out grey.
void grey(Picture& p);
double clamp(double v);
// A PNG's pixels as straight RGBA; false when it does not decode.
bool decodePng(std::string_view bytes, Picture& out, int& height);

namespace internal {
// The marks the program carries.
std::span<const base::EmbeddedFile> marks();
}  // namespace internal

}  // namespace pelmor::tray
