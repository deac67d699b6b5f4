#include "icone_gtk.h"

#include <string>

#include <unistd.h>

#include <gtk/gtk.h>

namespace kavelo {

namespace fs = std::filesystem;

void poserIconeGtk(const fs::path& fichier) {
    GdkDisplay* affichage = gdk_display_get_default();
    if (!affichage) return;
    static const fs::path dossier = fs::path(g_get_user_runtime_dir()) / "kavelo-icones";
    static int numero = 0;
    std::error_code ec;
    if (numero == 0) {
        fs::create_directories(dossier, ec);
        fs::permissions(dossier, fs::perms::owner_all, ec);
        gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(affichage), dossier.c_str());
    }
    // Earlier copies of this process are no longer needed.
    for (const auto& e : fs::directory_iterator(dossier, ec))
        if (e.path().filename().string().starts_with("kavelo-icone-" + std::to_string(::getpid()) + "-"))
            fs::remove(e.path(), ec);

    std::string nom = "kavelo";
    if (GdkTexture* texture = fs::exists(fichier, ec) ? gdk_texture_new_from_filename(fichier.c_str(), nullptr) : nullptr) {
        g_object_unref(texture);
        std::string candidat = "kavelo-icone-" + std::to_string(::getpid()) + "-" + std::to_string(++numero);
        if (fs::copy_file(fichier, dossier / (candidat + ".png"), fs::copy_options::overwrite_existing, ec)) nom = candidat;
    } else if (numero == 0) {
        numero = 1;
    }
    gtk_window_set_default_icon_name(nom.c_str());
    GListModel* fenetres = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(fenetres); ++i) {
        auto* w = static_cast<GtkWindow*>(g_list_model_get_item(fenetres, i));
        gtk_window_set_icon_name(w, nom.c_str());
        g_object_unref(w);
    }
}

} // namespace kavelo
