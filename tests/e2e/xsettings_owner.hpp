#pragma once
// The desktop's settings manager as GNOME, Cinnamon and MATE run one on Xorg: it owns the
// screen's XSETTINGS selection and publishes integer settings (such as
// "Gdk/WindowScalingFactor") in its window's property, which toolkits read when they start.
// Start it before the programs that should see the settings.

#include <map>
#include <string>

namespace sorvel::testing {

class XSettingsOwner {
 public:
  explicit XSettingsOwner(const std::map<std::string, int>& settings);
  ~XSettingsOwner();
  XSettingsOwner(const XSettingsOwner&) = delete;
  XSettingsOwner& operator=(const XSettingsOwner&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace sorvel::testing
