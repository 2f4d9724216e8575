// The configuration server's icon in the desktop's notification area, with its menu: a greyed title
// line, "Open" (the page in the browser) and "Quit" (ends the server).
//
// The menu is a list of entries; entries get command ids from 1000 on in menu order, a separator
// uses one up as well, and an entry with a submenu numbers the submenu's entries first and then takes
// the next id itself. The tray runs on a thread of its own, which alone touches its state.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace app {

struct MenuEntry {
  std::string text;  // "-": a separator line
  int disabled = 0;  // not 0: greyed, cannot be chosen
  int checked = 0;   // not 0: shows a check mark
  std::function<void(MenuEntry&)> action;
  void* context = nullptr;
  std::vector<MenuEntry> submenu;
};

constexpr int kFirstCommandId = 1000;

// The entry with command id `id` in `menu`, numbered as above; nullptr when none has it.
MenuEntry* menu_entry_by_id(std::vector<MenuEntry>& menu, int id);

// Runs the action of the entry with command id `id`, if it has one and may be chosen. Ids below 1000
// (0 is a dismissed menu) are no commands. True when an action ran.
bool tray_dispatch(std::vector<MenuEntry>& menu, int id);

// The tray's menu: "Corvaltine Server Edition" (greyed), "-", "Open", "Quit".
std::vector<MenuEntry> tray_menu(std::function<void()> open, std::function<void()> quit);

// Starts the tray thread and detaches it. "Open" opens `url` in the browser; "Quit" writes "quit cb",
// removes the icon and calls `quit`. Without a desktop the thread writes "failed to create tray" on
// standard output and ends; the server runs on without it.
void start_tray(const std::string& url, std::function<void()> quit);

}  // namespace app
