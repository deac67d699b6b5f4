// The platform's floor: a bare GTK 4 + WebKitGTK 6.0 window loading a page, nothing else.
// Prints "charge" when the page has finished loading. Usage: fenetre-nue <file URI>

#include <cstdio>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

static void surChargement(WebKitWebView*, WebKitLoadEvent e, gpointer) {
    if (e != WEBKIT_LOAD_FINISHED) return;
    std::printf("charge\n");
    std::fflush(stdout);
}

static void surActivation(GtkApplication* app, gpointer uri) {
    GtkWidget* w = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(w), 1500, 960);
    GtkWidget* web = webkit_web_view_new();
    g_signal_connect(web, "load-changed", G_CALLBACK(surChargement), nullptr);
    gtk_window_set_child(GTK_WINDOW(w), web);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web), static_cast<const char*>(uri));
    gtk_window_present(GTK_WINDOW(w));
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    GtkApplication* app = gtk_application_new("app.kavelo.FenetreNue", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(surActivation), argv[1]);
    int r = g_application_run(G_APPLICATION(app), 0, nullptr);
    g_object_unref(app);
    return r;
}
