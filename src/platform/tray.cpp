#include "platform/tray.h"

// GtkStatusIcon is the XEmbed tray icon; GTK 3 marks it deprecated in favour of desktop-specific
// services, yet it is the one that every system tray host shows.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <gtk/gtk.h>

#include <cmath>

namespace platform {
namespace {

// The tray's state; touched on the tray thread only.
struct TrayState {
  const TrayCallbacks* callbacks = nullptr;
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;
  GdkPixbuf* image = nullptr;
};
thread_local TrayState tray;

// The program's icon, drawn: a blue disc with a white ring, at the large size (64 pixels).
GdkPixbuf* make_image() {
  constexpr int kSize = 64;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize);
  if (pixbuf == nullptr) return nullptr;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const double c = (kSize - 1) / 2.0;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      guchar* p = pixels + y * stride + x * 4;
      const double r = std::hypot(x - c, y - c);
      const bool disc = r <= c;
      const bool ring = r >= c * 0.45 && r <= c * 0.7 && !(x > c && std::abs(y - c) < c * 0.2);
      p[0] = ring ? 255 : 0x2a;
      p[1] = ring ? 255 : 0x6f;
      p[2] = ring ? 255 : 0xdb;
      p[3] = disc ? 255 : 0;
    }
  }
  return pixbuf;
}

void on_item(GtkMenuItem* item, gpointer) {
  const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "corvaltine-id"));
  if (tray.callbacks != nullptr && tray.callbacks->chosen) tray.callbacks->chosen(id);
}

GtkWidget* build_menu(const std::vector<TrayItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* w = nullptr;
    if (item.text == "-") {
      w = gtk_separator_menu_item_new();
    } else {
      w = item.checked ? gtk_check_menu_item_new_with_label(item.text.c_str())
                       : gtk_menu_item_new_with_label(item.text.c_str());
      if (item.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), TRUE);
      gtk_widget_set_sensitive(w, !item.disabled);
      if (!item.submenu.empty()) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_menu(item.submenu));
      } else {
        g_object_set_data(G_OBJECT(w), "corvaltine-id", GINT_TO_POINTER(item.id));
        g_signal_connect(w, "activate", G_CALLBACK(on_item), nullptr);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  return menu;
}

gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer) {
  if (event->button != 1 && event->button != 3) return FALSE;
  if (tray.menu != nullptr) gtk_menu_popup_at_pointer(GTK_MENU(tray.menu), reinterpret_cast<GdkEvent*>(event));
  return TRUE;
}

void rebuild_now() {
  if (tray.icon == nullptr) return;
  GtkWidget* previous = tray.menu;
  tray.menu = build_menu(tray.callbacks->menu());
  g_object_ref_sink(tray.menu);
  GdkPixbuf* image = make_image();
  if (image != nullptr) {
    if (tray.image != nullptr) g_object_unref(tray.image);
    tray.image = image;
    gtk_status_icon_set_from_pixbuf(tray.icon, tray.image);
  }
  if (previous != nullptr) {
    gtk_widget_destroy(previous);
    g_object_unref(previous);
  }
}

gboolean rebuild_when_idle(gpointer) {
  rebuild_now();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool tray_run(const TrayCallbacks& callbacks) {
  g_set_prgname("corvaltine");
  if (!gtk_init_check(nullptr, nullptr)) return false;
  tray.callbacks = &callbacks;
  tray.icon = gtk_status_icon_new();
  g_signal_connect(tray.icon, "button-release-event", G_CALLBACK(on_button), nullptr);
  rebuild_now();
  gtk_main();
  g_object_unref(tray.icon);
  tray.icon = nullptr;
  if (tray.image != nullptr) g_object_unref(tray.image);
  tray.image = nullptr;
  if (tray.menu != nullptr) {
    gtk_widget_destroy(tray.menu);
    g_object_unref(tray.menu);
  }
  tray.menu = nullptr;
  tray.callbacks = nullptr;
  return true;
}

// Called from a menu item's own handler: the menu is replaced once that handler is done with it.
void tray_rebuild() { g_idle_add(rebuild_when_idle, nullptr); }

void tray_stop() {
  if (tray.icon != nullptr) gtk_status_icon_set_visible(tray.icon, FALSE);
  gtk_main_quit();
}

}  // namespace platform

#pragma GCC diagnostic pop
