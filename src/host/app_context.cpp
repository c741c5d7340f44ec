/*
 * Builds the application context from three JSON configuration texts and an icon. read_app checks
 * the app description's keys and fills in the names, version, package and plugins, read_windows
 * adds uniquely labelled windows, and Permissions::from_json reads the capability file. Each step
 * stops at its first error, which is returned prefixed with the file's name. The files are read in
 * a fixed order, so a broken app.json hides errors in the later ones. The icon is decoded with
 * GdkPixbuf into plain RGBA rows, and an icon that does not decode leaves no default icon rather
 * than causing an error.
 */
#include "host/app_context.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <regex>
#include <set>

namespace sorvel::host {
namespace {

Result<Json> read_config(std::string_view file, std::string_view text) {
  // Duplicate keys are refused rather than one of them silently winning.
  auto value = parse_json(text, /*refuse_duplicate_keys=*/true);
  if (!value) return fail(fmt::format("{} : {}", file, value.error()));
  return value;
}

Result<std::string> text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  // A member that is missing, not a string, or empty fails with the same message.
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return fail(fmt::format("« {} » doit être un texte non vide", key));
  }
  return it->get<std::string>();
}

Status read_app(const Json& app, AppContext& c) {
  if (!app.is_object()) return fail("doit être un objet");
  // Unknown keys are rejected before any required member is read.
  for (const auto& [key, _] : app.items()) {
    static const std::set<std::string> known = {"productName", "version", "identifier", "package",
                                                "plugins"};
    if (!known.contains(key)) return fail(fmt::format("clé inconnue « {} »", key));
  }
  auto name = text_member(app, "productName");
  auto version = text_member(app, "version");
  auto identifier = text_member(app, "identifier");
  // The first failing member, in this order, is the one reported.
  for (const auto* r : {&name, &version, &identifier}) {
    if (!*r) return fail(r->error());
  }
  // A release version: major.minor.patch, nothing more.
  static const std::regex semver(R"((0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))");
  // Leading zeros and suffixes are refused: "1.2.0" matches, while "1.02.0" and "1.2.0-rc" do not.
  if (!std::regex_match(*version, semver)) {
    return fail(fmt::format("version « {} » invalide", *version));
  }
  c.product_name = *name;
  c.version = *version;
  c.identifier = *identifier;

  auto package = app.find("package");
  if (package == app.end() || !package->is_object()) return fail("« package » doit être un objet");
  auto pname = text_member(*package, "name");
  auto ppackage = text_member(*package, "packageName");
  auto description = text_member(*package, "description");
  for (const auto* r : {&pname, &ppackage, &description}) {
    if (!*r) return fail("package : " + r->error());
  }
  // The empty braces start the author list, which is filled below only when authors are given.
  c.package = {*pname, *ppackage, *description, {}};
  // authors is optional, but when present it must be an array holding only strings.
  if (auto authors = package->find("authors"); authors != package->end()) {
    if (!authors->is_array()) return fail("package : « authors » doit être un tableau");
    for (const auto& a : *authors) {
      if (!a.is_string()) return fail("package : « authors » ne doit contenir que des textes");
      c.package.authors.push_back(a.get<std::string>());
    }
  }
  if (auto plugins = app.find("plugins"); plugins != app.end()) {
    if (!plugins->is_object()) return fail("« plugins » doit être un objet");
    // plugins is kept as raw JSON, without its contents being checked.
    c.plugins = *plugins;
  }
  return {};
}

Status read_windows(const Json& windows, AppContext& c) {
  if (!windows.is_array() || windows.empty()) return fail("doit être un tableau non vide");
  std::set<std::string> labels;
  for (const auto& w : windows) {
    auto config = read_window_config(w);
    if (!config) return fail(config.error());
    // insert reports a label already seen, so a second window with the same label fails.
    if (!labels.insert(config->label).second) {
      return fail(fmt::format("fenêtre « {} » définie deux fois", config->label));
    }
    c.windows.push_back(std::move(*config));
  }
  return {};
}

// The PNG as RGBA rows; nothing when it does not decode.
std::optional<RgbaImage> decode_icon(std::string_view png) {
  if (png.empty()) return std::nullopt;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return std::nullopt;
  std::optional<RgbaImage> image;
  bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                         png.size(), nullptr);
  // The loader is closed even after a failed write; both must succeed before the pixbuf is used.
  bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // Only 8-bit samples are accepted, so each channel is one byte.
  if (pixbuf != nullptr && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
    // add_alpha with FALSE yields four channels without making any colour transparent, whether or
    // not the source had alpha.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    if (rgba != nullptr) {
      RgbaImage out;
      out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
      out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
      const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
      int stride = gdk_pixbuf_get_rowstride(rgba);
      out.pixels.reserve(std::size_t(out.width) * out.height * 4);
      for (std::uint32_t y = 0; y < out.height; ++y) {
        const guchar* row = pixels + std::size_t(y) * stride;
        // Rows are copied one by one because the rowstride can include padding beyond width × 4
        // bytes.
        out.pixels.insert(out.pixels.end(), row, row + std::size_t(out.width) * 4);
      }
      image = std::move(out);
      g_object_unref(rgba);
    }
  }
  // The pixbuf returned by the loader belongs to the loader, so unreffing the loader releases it;
  // only the copy made by add_alpha is unreffed separately.
  g_object_unref(loader);
  return image;
}

}  // namespace

// Returns the first window with that label; the pointer stays valid only while windows is
// unchanged.
const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

Result<AppContext> build_app_context(const AssetTable& assets, const ConfigTexts& texts) {
  AppContext c;
  // Only a pointer is kept, so the asset table must outlive the context.
  c.assets = &assets;

  auto app = read_config("app.json", texts.app);
  if (!app) return fail(app.error());
  if (auto s = read_app(*app, c); !s) return fail("app.json : " + s.error());

  auto windows = read_config("windows.json", texts.windows);
  if (!windows) return fail(windows.error());
  if (auto s = read_windows(*windows, c); !s) return fail("windows.json : " + s.error());

  auto capability = read_config("permissions.json", texts.permissions);
  if (!capability) return fail(capability.error());
  auto permissions = Permissions::from_json(*capability);
  if (!permissions) return fail("permissions.json : " + permissions.error());
  c.permissions = std::move(*permissions);

  c.default_window_icon = decode_icon(texts.icon_png);
  return c;
}

}  // namespace sorvel::host
