/*
 * Builds the tray picture for a state: it picks an embedded PNG mark, decodes it, shrinks it if
 * needed, then edits the pixels in place. Alpha is straight throughout, so averaging has to weight
 * colours by it, while the dot and the grey can set channels directly. A mark that cannot be
 * loaded becomes a transparent picture, on which the state's dot is still drawn.
 */
#include "agent/tray/art.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

// stb_image (libstb-dev) is a header-only decoder that builds for the Windows program as well;
// only its PNG reader from memory is compiled in.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#include <stb/stb_image.h>

namespace pelmor::tray {

// Asks the decoder for four channels, whatever the PNG holds. `Picture` stores only a width, so
// the height is returned separately for images that are not square.
bool decodePng(std::string_view bytes, Picture& out, int& height) {
  int w = 0, h = 0, channels = 0;
  stbi_uc* data = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                        static_cast<int>(bytes.size()), &w, &h, &channels, 4);
  if (data == nullptr) return false;
  out = Picture{w, std::vector<Pixel>(std::size_t(w) * std::size_t(h))};
  for (std::size_t i = 0; i < out.px.size(); ++i) {
    out.px[i] = Pixel{data[4 * i], data[4 * i + 1], data[4 * i + 2], data[4 * i + 3]};
  }
  height = h;
  stbi_image_free(data);
  return true;
}

Picture markFrom(std::span<const base::EmbeddedFile> marks, int px) {
  // Starts at the largest size, so a request above 48 falls through the loop and gets the 48-pixel
  // mark unenlarged. A request for 18 stops at 20, and 33 at 40.
  int z = kMarkSizes.back();
  for (int size : kMarkSizes) {
    if (size >= px) {
      z = size;
      break;
    }
  }
  const std::string name = fmt::format("mark-{}.png", z);
  auto file = std::find_if(marks.begin(), marks.end(),
                           [&](const base::EmbeddedFile& f) { return f.name == name; });
  Picture decoded;
  int height = 0;
  if (file == marks.end() || !decodePng(file->data, decoded, height)) return Picture::Blank(px);
  // The image's own pixels replace the picture's from the top-left corner.
  Picture p = Picture::Blank(z);
  // Bounded by both pictures: an oversized image is cropped, and an undersized one leaves
  // transparent edges.
  for (int y = 0; y < std::min(z, height); ++y) {
    for (int x = 0; x < std::min(z, decoded.w); ++x) {
      p.at(x, y) = decoded.px[std::size_t(y) * decoded.w + x];
    }
  }
  if (px < z) return shrink(p, px);
  return p;
}

Picture mark(int px) { return markFrom(internal::marks(), px); }

Picture shrink(const Picture& p, int n) {
  const int m = p.w;
  const double k = double(m) / double(n);
  Picture out = Picture::Blank(n);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const double x0 = x * k, x1 = (x + 1) * k, y0 = y * k, y1 = (y + 1) * k;
      double sw = 0, sr = 0, sg = 0, sb = 0;
      for (int sy = int(y0); sy < m && sy < y1; ++sy) {
        const double oy = std::min(sy + 1.0, y1) - std::max(double(sy), y0);
        for (int sx = int(x0); sx < m && sx < x1; ++sx) {
          const double ox = std::min(sx + 1.0, x1) - std::max(double(sx), x0);
          const Pixel& s = p.at(sx, sy);
          const double w = ox * oy * s.a;
          sw += w;
          sr += s.r * w;
          sg += s.g * w;
          sb += s.b * w;
        }
      }
      // Nothing visible lies underneath: the pixel stays transparent black, and the divisions by
      // `sw` are avoided.
      if (sw == 0) continue;
      Pixel& d = out.at(x, y);
      d.r = static_cast<std::uint8_t>(sr / sw + 0.5);
      d.g = static_cast<std::uint8_t>(sg / sw + 0.5);
      d.b = static_cast<std::uint8_t>(sb / sw + 0.5);
      // Colours were divided by the visible weight, but alpha is divided by the whole footprint,
      // so transparent parts thin it. Adding 0.5 rounds to nearest.
      d.a = static_cast<std::uint8_t>(sw / (k * k) + 0.5);
    }
  }
  return out;
}

// Turns a signed distance from an edge into coverage: -0.5 gives 0, 0 gives one half, 0.5 gives 1.
double clamp(double v) { return std::max(0.0, std::min(1.0, v + 0.5)); }

void badge(Picture& p, Pixel colour) {
  const double n = p.w;
  const double c = 0.75 * n, r = 0.22 * n, g = 0.29 * n;
  for (int y = 0; y < p.w; ++y) {
    for (int x = 0; x < p.w; ++x) {
      const double d = std::hypot(x + 0.5 - c, y + 0.5 - c);
      Pixel& q = p.at(x, y);
      // The ring is cut before the dot is laid: alpha drops to zero inside radius g, then the dot
      // fills radius r. At 32 pixels r is 7.04 and g is 9.28.
      const double a = clamp(d - g);
      if (a < 1) q.a = static_cast<std::uint8_t>(a * q.a);
      const double b = clamp(r - d);
      if (b > 0) {
        q.r = colour.r;
        q.g = colour.g;
        q.b = colour.b;
        // Below about 15 pixels the soft edges of dot and ring overlap, and the larger alpha wins.
        q.a = static_cast<std::uint8_t>(std::max(double(q.a), 255 * b));
      }
    }
  }
}

void grey(Picture& p) {
  for (Pixel& q : p.px) {
    // The weights add up to 1000, so white stays 255 and the result fits a byte.
    const auto v = static_cast<std::uint8_t>((299 * q.r + 587 * q.g + 114 * q.b) / 1000);
    q = Pixel{v, v, v, static_cast<std::uint8_t>(q.a / 2)};
  }
}

Picture art(IconState state, int px) {
  Picture p = mark(px);
  switch (state) {
    case IconState::kServing:
      break;
    case IconState::kDegraded:
      badge(p, kAmber);
      break;
    case IconState::kStopped:
      grey(p);
      break;
    case IconState::kWorking:
      badge(p, kBlue);
      break;
  }
  return p;
}

}  // namespace pelmor::tray
