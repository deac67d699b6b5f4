#include "icone_gtk.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <gtk/gtk.h>

#include "fenetre.h"
#include "gobjet.h"
#include "images.h"
#include "kavelo/config.h"

namespace kavelo {

namespace fs = std::filesystem;

namespace {

// The sizes handed to the window manager, smallest first. X11 keeps the list only as far as
// it fits in one property of about 1 MB, which ends after the 256-pixel picture.
constexpr std::array<int, 6> kCotes{16, 32, 48, 64, 128, 256};

// A list of textures that owns one reference to each.
class Icones {
public:
    Icones() = default;
    ~Icones() { vider(); }
    Icones(const Icones&) = delete;
    Icones& operator=(const Icones&) = delete;
    Icones& operator=(Icones&& autre) noexcept {
        if (this != &autre) {
            vider();
            textures_ = std::exchange(autre.textures_, nullptr);
        }
        return *this;
    }
    Icones(Icones&& autre) noexcept : textures_(std::exchange(autre.textures_, nullptr)) {}

    void ajouter(Objet<GdkPixbuf> image) {
        if (!image) return;
        GdkPixbuf* p = image.get();
        // The texture holds the pixels through the bytes, which keep the image alive.
        GBytes* pixels = gdk_pixbuf_read_pixel_bytes(p);
        GdkTexture* texture =
            gdk_memory_texture_new(gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p),
                                   gdk_pixbuf_get_has_alpha(p) ? GDK_MEMORY_R8G8B8A8 : GDK_MEMORY_R8G8B8, pixels,
                                   static_cast<gsize>(gdk_pixbuf_get_rowstride(p)));
        g_bytes_unref(pixels);
        textures_ = g_list_append(textures_, texture);
    }
    bool vide() const { return textures_ == nullptr; }
    GList* liste() const { return textures_; }

private:
    void vider() { g_list_free_full(std::exchange(textures_, nullptr), g_object_unref); }
    GList* textures_ = nullptr;
};

// The user's picture in the sizes of the list that are smaller than it, and at its own size
// when that is not larger than the largest. Nothing when the file is missing, is not an
// image, or declares more than kCoteIconeMax pixels either way (only its header is read then).
Icones iconesDuFichier(const fs::path& fichier) {
    Icones icones;
    int largeur = 0, hauteur = 0;
    if (!gdk_pixbuf_get_file_info(fichier.c_str(), &largeur, &hauteur) || largeur <= 0 || hauteur <= 0 ||
        static_cast<std::uint32_t>(largeur) > kCoteIconeMax || static_cast<std::uint32_t>(hauteur) > kCoteIconeMax)
        return icones;
    Objet<GdkPixbuf> image(gdk_pixbuf_new_from_file(fichier.c_str(), nullptr));
    if (!image) return icones;
    largeur = gdk_pixbuf_get_width(image.get());
    hauteur = gdk_pixbuf_get_height(image.get());
    const int cote = std::max(largeur, hauteur);
    for (int c : kCotes) {
        if (c >= cote) break;
        // The longer side becomes c; the picture keeps its proportions.
        icones.ajouter(Objet<GdkPixbuf>(gdk_pixbuf_scale_simple(
            image.get(), std::max(1, largeur * c / cote), std::max(1, hauteur * c / cote), GDK_INTERP_BILINEAR)));
    }
    if (cote <= kCotes.back()) icones.ajouter(std::move(image));
    return icones;
}

// The application's own icon, rendered at build time beside the page in an icon theme's
// layout. Read once: it does not change while the application runs.
const Icones& iconesParDefaut() {
    static const Icones icones = [] {
        Icones r;
        const fs::path ressources = dossierRessources();
        if (ressources.empty()) return r;
        for (int c : kCotes) {
            const std::string taille = std::to_string(c) + "x" + std::to_string(c);
            const fs::path png = ressources / "icones" / "hicolor" / taille / "apps" / (KAVELO_APP_ID ".png");
            r.ajouter(Objet<GdkPixbuf>(gdk_pixbuf_new_from_file(png.c_str(), nullptr)));
        }
        return r;
    }();
    return icones;
}

Icones personnalisees;

GList* iconesCourantes() { return personnalisees.vide() ? iconesParDefaut().liste() : personnalisees.liste(); }

void appliquer(GtkWindow* fenetre) {
    if (!gtk_widget_get_realized(GTK_WIDGET(fenetre))) return; // done when it is realized
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(fenetre));
    if (surface && GDK_IS_TOPLEVEL(surface)) gdk_toplevel_set_icon_list(GDK_TOPLEVEL(surface), iconesCourantes());
}

// GtkWindow gives its surface the icon named in the icon theme (none here) while it is
// realized; ours is set right after, and GtkWindow never touches it again since it uses
// no named icon.
void suivre(GtkWindow* fenetre) {
    static const GQuark suivie = g_quark_from_static_string("kavelo-icone-suivie");
    if (g_object_get_qdata(G_OBJECT(fenetre), suivie)) return;
    g_object_set_qdata(G_OBJECT(fenetre), suivie, GINT_TO_POINTER(1));
    g_signal_connect_after(fenetre, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) { appliquer(GTK_WINDOW(w)); }),
                           nullptr);
}

void surFenetres(GListModel* fenetres, guint position, guint, guint ajoutees, gpointer) {
    for (guint i = position; i < position + ajoutees; ++i) {
        Objet<GtkWindow> w(static_cast<GtkWindow*>(g_list_model_get_item(fenetres, i)));
        suivre(w.get());
    }
}

} // namespace

void poserIconeGtk(const fs::path& fichier) {
    if (!gdk_display_get_default()) return;
    personnalisees = iconesDuFichier(fichier);

    GListModel* fenetres = gtk_window_get_toplevels();
    static const bool ecoute = [fenetres] {
        g_signal_connect(fenetres, "items-changed", G_CALLBACK(surFenetres), nullptr);
        return true;
    }();
    (void)ecoute;
    for (guint i = 0; i < g_list_model_get_n_items(fenetres); ++i) {
        Objet<GtkWindow> w(static_cast<GtkWindow*>(g_list_model_get_item(fenetres, i)));
        suivre(w.get());
        appliquer(w.get());
    }
}

} // namespace kavelo
