#include "host/card_surround.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace sorvel::host {
namespace {

// The card's two shadows, as the page's style sheet gives them (.verre in ui/src/styles.css):
// offset down, blur, spread, and opacity, all of one dark blue.
struct Shadow {
  double down, blur, spread, opacity;
};
constexpr Shadow kShadows[] = {{18, 36, -14, 0x61 / 255.0}, {2, 6, 0, 0x0f / 255.0}};
constexpr double kRed = 0x14 / 255.0, kGreen = 0x18 / 255.0, kBlue = 0x2a / 255.0;

// How much of a blurred span [from, to] covers the point `at`: a blur of `blur` pixels is a
// normal spread of half as much, which is separable, so a blurred rectangle is the product of
// its two sides' spans. (The wide shadow's spread takes its corners' rounding off entirely;
// the narrow one's rounding is left out, at a few hundredths of opacity.)
double blurred_span(double at, double from, double to, double blur) {
  if (blur <= 0) return at >= from && at < to ? 1.0 : 0.0;
  const double scale = 1.0 / (blur / 2 * std::numbers::sqrt2);
  return 0.5 * (std::erf((to - at) * scale) - std::erf((from - at) * scale));
}

std::vector<double> spans(int pixels, int scale, double from, double to, double blur) {
  std::vector<double> out(static_cast<std::size_t>(pixels));
  for (int i = 0; i < pixels; ++i) out[static_cast<std::size_t>(i)] = blurred_span((i + 0.5) / scale, from, to, blur);
  return out;
}

void rounded_card(cairo_t* cr, const CardPlace& card) {
  const double x0 = card.inset, y0 = card.inset;
  const double x1 = card.width - card.inset, y1 = card.height - card.inset;
  const double r = std::clamp(card.radius, 0.0, std::min(x1 - x0, y1 - y0) / 2);
  const double quarter = std::numbers::pi / 2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x1 - r, y0 + r, r, -quarter, 0);
  cairo_arc(cr, x1 - r, y1 - r, r, 0, quarter);
  cairo_arc(cr, x0 + r, y1 - r, r, quarter, 2 * quarter);
  cairo_arc(cr, x0 + r, y0 + r, r, 2 * quarter, 3 * quarter);
  cairo_close_path(cr);
}

}  // namespace

cairo_surface_t* card_shadow(const CardPlace& card, int scale) {
  scale = std::max(1, scale);
  const int width = std::max(1, card.width * scale), height = std::max(1, card.height * scale);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_surface_flush(surface);
  const double left = card.inset, right = card.width - card.inset;
  const double top = card.inset, bottom = card.height - card.inset;
  std::vector<std::vector<double>> across, down;
  for (const Shadow& s : kShadows) {
    across.push_back(spans(width, scale, left - s.spread, right + s.spread, s.blur));
    down.push_back(spans(height, scale, top - s.spread + s.down, bottom + s.spread + s.down, s.blur));
  }
  // Only what lies outside the card is ever shown; its inside, within the corners' reach, is
  // left clear (the surface starts so).
  const double reach = card.inset + card.radius + 1;
  const int inner_left = static_cast<int>(reach * scale), inner_right = width - inner_left;
  const int inner_top = inner_left, inner_bottom = height - inner_left;
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    const bool inner_row = y >= inner_top && y < inner_bottom;
    for (int x = 0; x < width; ++x) {
      if (inner_row && x == inner_left && inner_right > inner_left) x = inner_right;
      double clear = 1;  // the shadows laid over each other
      for (std::size_t i = 0; i < std::size(kShadows); ++i) {
        clear *= 1 - kShadows[i].opacity * across[i][static_cast<std::size_t>(x)] * down[i][static_cast<std::size_t>(y)];
      }
      const double alpha = 1 - clear;
      auto channel = [alpha](double c) { return static_cast<std::uint32_t>(std::lround(c * alpha * 255)); };
      row[x] = channel(1) << 24 | channel(kRed) << 16 | channel(kGreen) << 8 | channel(kBlue);  // premultiplied
    }
  }
  cairo_surface_mark_dirty(surface);
  cairo_surface_set_device_scale(surface, scale, scale);
  return surface;
}

void paint_around_card(cairo_t* cr, const CardPlace& card, cairo_surface_t* shadow) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_rectangle(cr, 0, 0, card.width, card.height);
  rounded_card(cr, card);
  cairo_set_source_surface(cr, shadow, 0, 0);
  cairo_fill(cr);
  cairo_restore(cr);
}

}  // namespace sorvel::host
