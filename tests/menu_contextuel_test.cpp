// The web view's own right-click menu, as WebKit builds it for a text field, a link, an
// image and the page's background, after the shell's filter: real right clicks on a real
// web view under the test session's display.

#include <gtest/gtest.h>

#include <gdk/x11/gdkx.h>

#include <chrono>
#include <string>
#include <vector>

#include "fenetre.h"
#include "support.h"
#include "tourner.h"

using namespace kavelo;
using namespace std::chrono_literals;
using kavelo::test::tourner;

namespace {

constexpr int kSeparateur = -1;

struct Menus {
    std::vector<int> avant, apres;
    bool vu = false;
};

std::vector<int> actions(WebKitContextMenu* menu) {
    std::vector<int> r;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
        r.push_back(webkit_context_menu_item_is_separator(item) ? kSeparateur
                                                                : int(webkit_context_menu_item_get_stock_action(item)));
    }
    return r;
}

gboolean surMenu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer d) {
    auto* m = static_cast<Menus*>(d);
    m->avant = actions(menu);
    filtrerMenuContextuel(menu);
    m->apres = actions(menu);
    m->vu = true;
    return TRUE; // never shown: the test only reads it
}

TEST(MenuContextuel, SeulsLesOutilsDuTexteRestent) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run the tests under Xvfb";
    gtk_init();
    GtkWindow* fenetre = GTK_WINDOW(gtk_window_new());
    gtk_window_set_default_size(fenetre, 800, 600);
    auto* web = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_window_set_child(fenetre, GTK_WIDGET(web));
    Menus menus;
    g_signal_connect(web, "context-menu", G_CALLBACK(surMenu), &menus);
    bool charge = false;
    g_signal_connect(web, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
        if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
    }), &charge);
    const std::string html = std::string(R"(<!doctype html><meta charset="utf-8"><style>
body { margin: 0; } #champ, #lien, #image { position: absolute; left: 50px; }
#champ { top: 100px; width: 300px; height: 40px; }
#lien { top: 200px; font-size: 40px; }
#image { top: 300px; width: 100px; height: 100px; }
</style><input id="champ" value="Atelier Dupont"><a id="lien" href="https://exemple.org/">lien</a>
<img id="image" src="data:image/png;base64,)") + test::kPngBase64 + R"(">)";
    webkit_web_view_load_html(web, html.c_str(), "file:///");
    gtk_window_present(fenetre);
    ASSERT_TRUE(tourner([&] { return charge && gtk_widget_get_mapped(GTK_WIDGET(fenetre)); }));
    tourner([] { return false; }, 500ms); // the first frame is drawn
    auto xid = gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(fenetre)));

    // Page coordinates to the X window's: the web view lies below the window's title bar,
    // inside the margin GTK draws its shadow in.
    graphene_point_t origine = GRAPHENE_POINT_INIT(0, 0), dansFenetre;
    ASSERT_TRUE(gtk_widget_compute_point(GTK_WIDGET(web), GTK_WIDGET(fenetre), &origine, &dansFenetre));
    double ombreX = 0, ombreY = 0;
    gtk_native_get_surface_transform(GTK_NATIVE(fenetre), &ombreX, &ombreY);
    auto clicDroit = [&](int x, int y) {
        menus = {};
        std::string commande = "xdotool mousemove --window " + std::to_string(xid) + " " +
                               std::to_string(x + int(dansFenetre.x + ombreX)) + " " +
                               std::to_string(y + int(dansFenetre.y + ombreY)) + " click 3";
        g_spawn_command_line_async(commande.c_str(), nullptr);
        return tourner([&] { return menus.vu; });
    };
    const int C = WEBKIT_CONTEXT_MENU_ACTION_COPY;
    struct Cas {
        const char* ou;
        int x, y;
        std::vector<int> attendu;
    } cas[] = {
        {"lien", 70, 220, {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD}},
        {"image", 100, 350, {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD}},
        {"fond", 600, 500, {}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.ou);
        ASSERT_TRUE(clicDroit(c.x, c.y));
        EXPECT_GT(menus.avant.size(), menus.apres.size()) << "WebKit's menu had items to drop";
        EXPECT_EQ(menus.apres, c.attendu) << testing::PrintToString(menus.avant);
    }

    // A text field keeps its editing tools, with separators only between groups.
    ASSERT_TRUE(clicDroit(100, 120));
    const auto& a = menus.apres;
    for (int x : {int(WEBKIT_CONTEXT_MENU_ACTION_CUT), C, int(WEBKIT_CONTEXT_MENU_ACTION_PASTE),
                  int(WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL)})
        EXPECT_NE(std::find(a.begin(), a.end(), x), a.end()) << x;
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a.front(), kSeparateur);
    EXPECT_NE(a.back(), kSeparateur);
    for (size_t i = 1; i < a.size(); ++i) EXPECT_FALSE(a[i] == kSeparateur && a[i - 1] == kSeparateur);
    for (int x : {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                  WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
                  WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT})
        EXPECT_EQ(std::find(a.begin(), a.end(), int(x)), a.end()) << x;
    gtk_window_destroy(fenetre);
}

} // namespace
