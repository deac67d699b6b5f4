// The update veil on a real window under the test session's display: its texts in German,
// Return that installs, and keys and the wheel that never reach the page beneath.

#include <gtest/gtest.h>

#include <gdk/x11/gdkx.h>

#include <chrono>
#include <string>
#include <vector>

#include "mises_a_jour.h"
#include "mises_a_jour_gtk.h"
#include "support.h"
#include "tourner.h"

using namespace kavelo;
using namespace std::chrono_literals;
using kavelo::test::tourner;

namespace {

// Runs xdotool while the main loop keeps turning, so that this very process answers the
// window manager meanwhile.
bool xdotool(const std::string& arguments) {
    gchar** argv = nullptr;
    const std::string ligne = "xdotool " + arguments;
    if (!g_shell_parse_argv(ligne.c_str(), nullptr, &argv, nullptr)) return false;
    GPid pid = 0;
    const bool lance = g_spawn_async(nullptr, argv, nullptr,
                                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                                     &pid, nullptr);
    g_strfreev(argv);
    if (!lance) return false;
    bool fini = false;
    g_child_watch_add(pid, +[](GPid p, gint, gpointer d) {
        *static_cast<bool*>(d) = true;
        g_spawn_close_pid(p);
    }, &fini);
    return tourner([&] { return fini; });
}

// The labels of a widget tree (the buttons' titles too), in order, with whether each shows.
void textes(GtkWidget* w, std::vector<std::string>& sortie) {
    if (GTK_IS_LABEL(w)) {
        sortie.push_back(std::string(gtk_widget_is_visible(w) ? "" : "(caché) ") + gtk_label_get_text(GTK_LABEL(w)));
        return;
    }
    for (GtkWidget* e = gtk_widget_get_first_child(w); e; e = gtk_widget_get_next_sibling(e)) textes(e, sortie);
}

int superposes(GtkOverlay* o) {
    int n = 0;
    for (GtkWidget* e = gtk_widget_get_first_child(GTK_WIDGET(o)); e; e = gtk_widget_get_next_sibling(e)) ++n;
    return n;
}

TEST(Voile, EnAllemandRetourInstalleEtLaPageNeRecoitRien) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run the tests under Xvfb";
    gtk_init();
    // A window laid out as the main window is: an overlay whose child is the page, here a
    // text field above a long scrolled text.
    GtkWindow* fenetre = GTK_WINDOW(gtk_window_new());
    gtk_window_set_default_size(fenetre, 1000, 640);
    GtkWidget* superpose = gtk_overlay_new();
    GtkWidget* contenu = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* champ = gtk_entry_new();
    GtkWidget* defilement = gtk_scrolled_window_new();
    gtk_widget_set_vexpand(defilement, TRUE);
    std::string longue;
    for (int i = 0; i < 300; ++i) longue += "ligne " + std::to_string(i) + "\n";
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(defilement), gtk_label_new(longue.c_str()));
    gtk_box_append(GTK_BOX(contenu), champ);
    gtk_box_append(GTK_BOX(contenu), defilement);
    gtk_overlay_set_child(GTK_OVERLAY(superpose), contenu);
    gtk_window_set_child(fenetre, superpose);
    gtk_window_present(fenetre);
    ASSERT_TRUE(tourner([&] { return gtk_widget_get_mapped(GTK_WIDGET(fenetre)); }));
    const std::string id = std::to_string(gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(fenetre))));
    gtk_widget_grab_focus(champ);
    auto texte = [&] { return std::string(gtk_editable_get_text(GTK_EDITABLE(champ))); };
    GtkAdjustment* vertical = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(defilement));

    // Without the veil, typing and the wheel do reach the page. Keys typed after the wheel
    // tell when the wheel's events have all been handled.
    ASSERT_TRUE(xdotool("windowactivate --sync " + id));
    ASSERT_TRUE(xdotool("type --delay 20 abc"));
    ASSERT_TRUE(tourner([&] { return texte() == "abc"; })) << "the page never got the keys: " << texte();
    ASSERT_TRUE(xdotool("mousemove --window " + id + " 500 320 click --repeat 3 5 type d"));
    ASSERT_TRUE(tourner([&] { return texte() == "abcd"; })) << texte();
    EXPECT_GT(gtk_adjustment_get_value(vertical), 0) << "the page never scrolled";
    // A fresh adjustment at the top, away from any scrolling animation of the old one.
    vertical = gtk_adjustment_new(0, 0, 1, 1, 1, 1);
    gtk_scrolled_window_set_vadjustment(GTK_SCROLLED_WINDOW(defilement), vertical);

    VoileGtk voile(fenetre, Langue::de, "https://kavelo.app/telecharger", "kavelo.app");
    ASSERT_TRUE(voile.presente());
    int installations = 0, sauvegardes = 0;
    voile.poserVoile([&] { ++installations; }, [&] { ++sauvegardes; });
    ASSERT_NE(voile.widget(), nullptr);
    const int avecVoile = superposes(GTK_OVERLAY(superpose));
    // Title, explanation, the buttons left to right, the hidden link.
    std::vector<std::string> t;
    textes(voile.widget(), t);
    EXPECT_EQ(t, (std::vector<std::string>{
                     "Ein Kavelo-Update ist nötig",
                     "Installiere es, um weiterzumachen: Für den Download brauchst du eine Internetverbindung. "
                     "Deine Daten bleiben auf deinem Computer, nichts wird gelöscht.",
                     "Beenden", "Schreibtisch sichern…", "Update installieren",
                     "(caché) Die Installation klappt nicht? Lade Kavelo erneut von kavelo.app"}));
    // Placed twice, it stays one veil.
    voile.poserVoile([&] { installations += 100; }, {});
    EXPECT_EQ(superposes(GTK_OVERLAY(superpose)), avecVoile);
    EXPECT_FALSE(gtk_widget_get_sensitive(contenu));

    // Typing, the wheel, a right click: nothing reaches the page. Return installs, and since
    // events come in order, once it has, the earlier ones have been handled.
    ASSERT_TRUE(xdotool("type --delay 20 xyz"));
    ASSERT_TRUE(xdotool("mousemove --window " + id + " 500 320 click --repeat 3 5 click 3"));
    ASSERT_TRUE(xdotool("key Return"));
    ASSERT_TRUE(tourner([&] { return installations > 0; })) << "Return never installed";
    EXPECT_EQ(installations, 1);
    EXPECT_EQ(texte(), "abcd");
    EXPECT_EQ(gtk_adjustment_get_value(vertical), 0);
    EXPECT_EQ(sauvegardes, 0);

    // The backup button, then the fallback link revealed.
    g_signal_emit_by_name(gtk_widget_get_prev_sibling(voile.boutonInstaller()), "clicked");
    EXPECT_EQ(sauvegardes, 1);
    voile.montrerSecours();
    t.clear();
    textes(voile.widget(), t);
    EXPECT_EQ(t.back(), "Die Installation klappt nicht? Lade Kavelo erneut von kavelo.app");

    // Taken away: the page works again.
    voile.retirerVoile();
    EXPECT_EQ(voile.widget(), nullptr);
    EXPECT_EQ(superposes(GTK_OVERLAY(superpose)), avecVoile - 1);
    EXPECT_TRUE(gtk_widget_get_sensitive(contenu));
    gtk_window_destroy(fenetre);
}

} // namespace
