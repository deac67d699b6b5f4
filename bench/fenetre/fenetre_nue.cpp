// The platform's floor: a bare GTK 4 + WebKitGTK 6.0 window loading a page, nothing else.
// The page reports its load event through a script message handler named "journal", the
// way the application's pages do, and the window prints what it posts, one line a message.
// With --fichiers, the page may read files beside it (the cheapest way for a page to read
// a state from disk by itself). Usage: fenetre-nue <file URI> [--fichiers]

#include <cstdio>
#include <cstring>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

namespace {

const char* gUri = nullptr;
bool gFichiers = false;

void surMessage(WebKitUserContentManager*, JSCValue* valeur, gpointer) {
    char* texte = jsc_value_to_string(valeur);
    std::printf("%s\n", texte);
    std::fflush(stdout);
    g_free(texte);
}

void surActivation(GtkApplication* app, gpointer) {
    GtkWidget* w = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(w), 1500, 960);
    WebKitUserContentManager* contenu = webkit_user_content_manager_new();
    g_signal_connect(contenu, "script-message-received::journal", G_CALLBACK(surMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler(contenu, "journal", nullptr);
    WebKitSettings* reglages = webkit_settings_new();
    if (gFichiers) webkit_settings_set_allow_file_access_from_file_urls(reglages, TRUE);
    GtkWidget* web = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", contenu, "settings", reglages, nullptr));
    g_object_unref(contenu);
    g_object_unref(reglages);
    gtk_window_set_child(GTK_WINDOW(w), web);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web), gUri);
    gtk_window_present(GTK_WINDOW(w));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    gUri = argv[1];
    gFichiers = argc > 2 && std::strcmp(argv[2], "--fichiers") == 0;
    GtkApplication* app = gtk_application_new("app.kavelo.FenetreNue", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(surActivation), nullptr);
    int r = g_application_run(G_APPLICATION(app), 0, nullptr);
    g_object_unref(app);
    return r;
}
