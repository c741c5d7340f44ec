#pragma once
// The scale GTK draws each monitor's windows at, as the toolkit itself takes it (GDK_SCALE, or
// else the desktop's own setting, which GNOME, Cinnamon and MATE publish over XSETTINGS).
// Windows are sized by the toolkit at that scale, so they are placed by it too. Read from the
// toolkit on the thread that runs its loop, as the monitors or their scale change, and kept
// under a lock for the threads that place windows.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/desktop_windows.hpp"

namespace sorvel::platform {

class ToolkitScales {
 public:
  // On the toolkit's thread, once it has opened its display; without one every scale is 1.
  ToolkitScales();
  ~ToolkitScales();  // on the toolkit's thread
  ToolkitScales(const ToolkitScales&) = delete;
  ToolkitScales& operator=(const ToolkitScales&) = delete;

  // The scale of the monitor that holds the centre of `area` (physical pixels), else of the
  // first monitor; any thread.
  int scale_of(const Rect& area) const;

  struct Watch;

 private:
  struct Scaled {
    Rect area;  // physical pixels
    int scale = 1;
  };
  friend struct Watch;
  void refresh();

  std::unique_ptr<Watch> watch_;
  mutable std::mutex mutex_;  // guards `monitors_`
  std::vector<Scaled> monitors_;
};

}  // namespace sorvel::platform
