// A status icon in the desktop's notification area (XEmbed system tray, through GTK 3), with a popup
// menu that a left or a right click opens.
//
// Everything runs on the thread that calls `tray_run`: GTK is set up there and used nowhere else. The
// callbacks are called on that thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

// One line of the popup menu, already numbered.
struct TrayItem {
  int id = 0;
  std::string text;  // "-": a separator line
  bool disabled = false;
  bool checked = false;
  std::vector<TrayItem> submenu;
};

struct TrayCallbacks {
  // The menu to show at the next click; asked again after every `tray_rebuild`.
  std::function<std::vector<TrayItem>()> menu;
  // An item was chosen (never called when the menu is dismissed).
  std::function<void(int id)> chosen;
};

// Shows the icon and serves clicks until `tray_stop`. False at once when there is no desktop to show
// it on (no display).
bool tray_run(const TrayCallbacks& callbacks);
// Rebuilds the menu and the icon. On the tray thread only.
void tray_rebuild();
// Removes the icon and makes `tray_run` return. On the tray thread only.
void tray_stop();

}  // namespace platform
