// The floor of the PDF benchmark: a bare WebKitGTK web view that loads the same page, asks
// for the file in the same save dialog, and prints to it the cheapest way GTK offers (file
// printer, same paper, no margins), with no measuring, no zoom and no durable rename. It
// quits once WebKit reports the end, so that the benchmark times both the same way: from
// the key that answers the dialog to the file being complete.
// usage: impression-nue <page.html> <dossier>

#include <string>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

namespace {

const char* page = nullptr;
const char* dossier = nullptr;
std::string sortie;

void imprimer(WebKitWebView* web) {
    GtkPrintSettings* reglages = gtk_print_settings_new();
    gtk_print_settings_set_printer(reglages, g_dgettext("gtk40", "Print to File"));
    gtk_print_settings_set(reglages, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gchar* uri = g_filename_to_uri(sortie.c_str(), nullptr, nullptr);
    gtk_print_settings_set(reglages, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
    GtkPageSetup* mise = gtk_page_setup_new();
    GtkPaperSize* a4 = gtk_paper_size_new_custom("a4", "A4", 210, 297, GTK_UNIT_MM);
    gtk_page_setup_set_paper_size(mise, a4);
    gtk_paper_size_free(a4);
    for (auto f : {gtk_page_setup_set_top_margin, gtk_page_setup_set_bottom_margin, gtk_page_setup_set_left_margin,
                   gtk_page_setup_set_right_margin})
        f(mise, 0, GTK_UNIT_POINTS);
    WebKitPrintOperation* op = webkit_print_operation_new(web);
    webkit_print_operation_set_print_settings(op, reglages);
    webkit_print_operation_set_page_setup(op, mise);
    g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation*, gpointer) {
        g_application_quit(g_application_get_default());
    }), nullptr);
    webkit_print_operation_print(op);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    page = argv[1];
    dossier = argv[2];
    GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* a, gpointer) {
        GtkWidget* fenetre = gtk_application_window_new(a);
        gtk_window_set_default_size(GTK_WINDOW(fenetre), 1200, 800);
        auto* web = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_window_set_child(GTK_WINDOW(fenetre), GTK_WIDGET(web));
        g_signal_connect(web, "load-changed", G_CALLBACK(+[](WebKitWebView* w, WebKitLoadEvent e, gpointer) {
            if (e != WEBKIT_LOAD_FINISHED) return;
            GtkFileChooserNative* choix = gtk_file_chooser_native_new(
                nullptr, GTK_WINDOW(gtk_widget_get_root(GTK_WIDGET(w))), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
            GFile* f = g_file_new_for_path(dossier);
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(choix), f, nullptr);
            g_object_unref(f);
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(choix), "nue.pdf");
            g_signal_connect(choix, "response", G_CALLBACK(+[](GtkNativeDialog* d, int r, gpointer web) {
                GFile* choisi = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d));
                if (r != GTK_RESPONSE_ACCEPT || !choisi) {
                    g_application_quit(g_application_get_default());
                    return;
                }
                char* chemin = g_file_get_path(choisi);
                sortie = chemin;
                g_free(chemin);
                g_object_unref(choisi);
                imprimer(static_cast<WebKitWebView*>(web));
            }), w);
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(choix));
        }), nullptr);
        gchar* uri = g_filename_to_uri(page, nullptr, nullptr);
        webkit_web_view_load_uri(web, uri);
        g_free(uri);
        gtk_window_present(GTK_WINDOW(fenetre));
    }), nullptr);
    char* args[] = {argv[0], nullptr};
    return g_application_run(G_APPLICATION(app), 1, args);
}
