#include "enregistrement_gtk.h"

#include <memory>

namespace kavelo {

void ChoixEnregistrementGtk::enregistrerSous(const TypeExport& demande, const fs::path& dossier,
                                             std::function<void(std::optional<fs::path>)> reponse) {
    GtkFileChooserNative* choix =
        gtk_file_chooser_native_new(nullptr, parent_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(choix), TRUE);
    GtkFileFilter* filtre = gtk_file_filter_new();
    std::string ext = demande.type;
    for (auto& c : ext) c = static_cast<char>(g_ascii_toupper(c));
    gtk_file_filter_set_name(filtre, ext.c_str());
    gtk_file_filter_add_suffix(filtre, demande.type.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(choix), filtre);
    gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(choix), filtre);
    g_object_unref(filtre);
    GFile* depart = g_file_new_for_path(dossier.c_str());
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(choix), depart, nullptr);
    g_object_unref(depart);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(choix), demande.nom.c_str());

    auto* suite = new std::function<void(std::optional<fs::path>)>(std::move(reponse));
    g_signal_connect(choix, "response", G_CALLBACK(+[](GtkNativeDialog* d, int r, gpointer p) {
        std::unique_ptr<std::function<void(std::optional<fs::path>)>> f(
            static_cast<std::function<void(std::optional<fs::path>)>*>(p));
        std::optional<fs::path> chemin;
        if (r == GTK_RESPONSE_ACCEPT) {
            if (GFile* fichier = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d))) {
                if (char* c = g_file_get_path(fichier)) {
                    chemin = fs::path(c);
                    g_free(c);
                }
                g_object_unref(fichier);
            }
        }
        g_object_unref(d);
        (*f)(chemin);
    }), suite);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(choix));
}

} // namespace kavelo
