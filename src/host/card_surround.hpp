#pragma once
// What a transparent window shows around the card its page draws, when the host paints that
// part itself: clear, but for the card's shadow. A web view that does not composite paints
// each changed area over its earlier paint, so where its page is clear or translucent (the
// margin round the card, the shadow) whatever it drew there before stays; the host covers
// that part with its own paint after the page's, and only the card comes from the page.

#include <cairo.h>

namespace sorvel::host {

// The card `inset` logical pixels inside the edges of a window of `width` × `height` logical
// pixels, with corners of `radius`.
struct CardPlace {
  int width = 0;
  int height = 0;
  double inset = 0;
  double radius = 0;
  bool operator==(const CardPlace&) const = default;
};

// The shadow of the card as the page draws it, on a clear image the size of the window
// (`scale` device pixels to a logical one), made once for each size.
cairo_surface_t* card_shadow(const CardPlace& card, int scale);

// Replaces what `cr` (in the window's logical pixels) holds outside the card by `shadow`, the
// card's edge blended with it.
void paint_around_card(cairo_t* cr, const CardPlace& card, cairo_surface_t* shadow);

}  // namespace sorvel::host
