// The memory benchmark's reference: the least a GTK 3 tray program is, one AppIndicator icon with
// a one-item menu, idle in the main loop until killed.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  // As Quorvel does: no GL stack for a program that only shows an icon and a menu.
  g_setenv("GDK_GL", "disable", FALSE);
  gtk_init(&argc, &argv);
  AppIndicator* indicator =
      app_indicator_new("quorvel-reference", "dialog-information", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  g_signal_connect(quit, "activate", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_title(indicator, "Quorvel reference");
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  gtk_main();
  return 0;
}
