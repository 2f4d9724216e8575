#include "app/tray.h"

#include <iostream>
#include <thread>

#include "platform/browser.h"
#include "platform/tray.h"

namespace app {
namespace {

// Numbers `menu` from `next` on; `visit` sees every entry with its id (false stops the walk).
bool walk(std::vector<MenuEntry>& menu, int& next, const std::function<bool(MenuEntry&, int)>& visit) {
  for (auto& entry : menu) {
    if (!entry.submenu.empty() && !walk(entry.submenu, next, visit)) return false;
    if (!visit(entry, next++)) return false;
  }
  return true;
}

std::vector<platform::TrayItem> tray_items(std::vector<MenuEntry>& menu, int& next) {
  std::vector<platform::TrayItem> items;
  for (auto& entry : menu) {
    platform::TrayItem item;
    if (!entry.submenu.empty()) item.submenu = tray_items(entry.submenu, next);
    item.id = next++;
    item.text = entry.text;
    item.disabled = entry.disabled != 0;
    item.checked = entry.checked != 0;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

MenuEntry* menu_entry_by_id(std::vector<MenuEntry>& menu, int id) {
  MenuEntry* found = nullptr;
  int next = kFirstCommandId;
  walk(menu, next, [&](MenuEntry& e, int entry_id) {
    if (entry_id != id) return true;
    found = &e;
    return false;
  });
  return found;
}

bool tray_dispatch(std::vector<MenuEntry>& menu, int id) {
  if (id < kFirstCommandId) return false;
  MenuEntry* entry = menu_entry_by_id(menu, id);
  if (entry == nullptr || entry->disabled != 0 || entry->text == "-" || !entry->action) return false;
  entry->action(*entry);
  return true;
}

std::vector<MenuEntry> tray_menu(std::function<void()> open, std::function<void()> quit) {
  std::vector<MenuEntry> menu(4);
  menu[0].text = "Corvaltine Server Edition";
  menu[0].disabled = 1;
  menu[1].text = "-";
  menu[2].text = "Open";
  menu[2].action = [open = std::move(open)](MenuEntry&) { open(); };
  menu[3].text = "Quit";
  menu[3].action = [quit = std::move(quit)](MenuEntry&) { quit(); };
  return menu;
}

void start_tray(const std::string& url, std::function<void()> quit) {
  std::thread([url, quit = std::move(quit)] {
    std::vector<MenuEntry> menu = tray_menu(
        [url] {
          platform::open_in_browser(url);
          platform::tray_rebuild();
        },
        [quit] {
          std::cout << "quit cb" << std::endl;
          platform::tray_stop();
          quit();
        });
    platform::TrayCallbacks callbacks;
    callbacks.menu = [&menu] {
      int next = kFirstCommandId;
      return tray_items(menu, next);
    };
    callbacks.chosen = [&menu](int id) { tray_dispatch(menu, id); };
    if (!platform::tray_run(callbacks)) std::cout << "failed to create tray" << std::endl;
  }).detach();
}

}  // namespace app
