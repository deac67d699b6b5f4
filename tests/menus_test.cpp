// The menu bar's model and the blocking rule.

#include <gtest/gtest.h>

#include "langue.h"
#include "menus.h"

using namespace kavelo;

namespace {

struct Element {
    std::string libelle, action;
};

// Flattens a menu: its items in order, sections opened in place, separators as "–".
void aplatir(GMenuModel* m, std::vector<Element>& sortie) {
    for (int i = 0; i < g_menu_model_get_n_items(m); ++i) {
        if (GMenuModel* section = g_menu_model_get_item_link(m, i, G_MENU_LINK_SECTION)) {
            if (!sortie.empty()) sortie.push_back({"–", ""});
            aplatir(section, sortie);
            g_object_unref(section);
            continue;
        }
        gchar *libelle = nullptr, *action = nullptr;
        g_menu_model_get_item_attribute(m, i, G_MENU_ATTRIBUTE_LABEL, "s", &libelle);
        g_menu_model_get_item_attribute(m, i, G_MENU_ATTRIBUTE_ACTION, "s", &action);
        sortie.push_back({libelle ? libelle : "", action ? action : ""});
        g_free(libelle);
        g_free(action);
    }
}

std::vector<std::pair<std::string, std::vector<Element>>> menus(Langue langue) {
    GMenu* barre = construireMenuBarre(langue);
    std::vector<std::pair<std::string, std::vector<Element>>> r;
    for (int i = 0; i < g_menu_model_get_n_items(G_MENU_MODEL(barre)); ++i) {
        gchar* titre = nullptr;
        g_menu_model_get_item_attribute(G_MENU_MODEL(barre), i, G_MENU_ATTRIBUTE_LABEL, "s", &titre);
        GMenuModel* sous = g_menu_model_get_item_link(G_MENU_MODEL(barre), i, G_MENU_LINK_SUBMENU);
        std::vector<Element> elements;
        aplatir(sous, elements);
        r.push_back({titre ? titre : "", elements});
        g_free(titre);
        g_object_unref(sous);
    }
    g_object_unref(barre);
    return r;
}

std::vector<std::string> libelles(const std::vector<Element>& e) {
    std::vector<std::string> r;
    for (const auto& x : e) r.push_back(x.libelle);
    return r;
}

} // namespace

TEST(Menus, TitresEtOrdreParLangue) {
    auto de = menus(langueDepuis("de_CH"));
    ASSERT_EQ(de.size(), 4u);
    EXPECT_EQ(de[0].first, "Kavelo");
    EXPECT_EQ(libelles(de[0].second),
              (std::vector<std::string>{"Über Kavelo", "Nach Updates suchen…", "–", "Willkommen…",
                                        "Sicherung und Einstellungen", "–", "Kavelo ausblenden", "Kavelo beenden"}));
    EXPECT_EQ(de[1].first, "Ablage");
    EXPECT_EQ(de[2].first, "Bearbeiten");
    EXPECT_EQ(de[3].first, "Darstellung");

    auto it = menus(langueDepuis("it"));
    EXPECT_EQ(it[1].first, "File");
    EXPECT_EQ(libelles(it[1].second), (std::vector<std::string>{"Back up my desk…", "Save as PDF…", "–",
                                                                "Open my data folder", "Open the sent PDFs folder"}));
    EXPECT_EQ(libelles(it[2].second),
              (std::vector<std::string>{"Undo", "–", "Cut", "Copy", "Paste", "Select All"}));

    auto fr = menus(Langue::fr);
    EXPECT_EQ(fr[0].second[3].libelle, "Revoir l’accueil…");
    EXPECT_EQ(libelles(fr[3].second), (std::vector<std::string>{"Recharger", "–", "Plein écran"}));
    EXPECT_EQ(fr[3].first, "Affichage");
    EXPECT_EQ(fr[3].second[0].action, "app.recharger");
    EXPECT_EQ(fr[0].second[4].action, "app.reglages");
    EXPECT_EQ(raccourcis().at("reglages"), "<Primary>comma");
    EXPECT_EQ(raccourcis().size(), 12u);
    EXPECT_FALSE(raccourcis().contains("accueil"));
}

TEST(Menus, UnBlocageDesactiveQuatreCommandes) {
    GSimpleActionGroup* groupe = g_simple_action_group_new();
    int enregistre = 0;
    installerActions(G_ACTION_MAP(groupe), [&](Commande c) { enregistre += c == Commande::enregistrer; });
    appliquerBlocage(G_ACTION_MAP(groupe), true);
    std::vector<std::string> desactivees;
    gchar** noms = g_action_group_list_actions(G_ACTION_GROUP(groupe));
    for (gchar** n = noms; *n; ++n)
        if (!g_action_group_get_action_enabled(G_ACTION_GROUP(groupe), *n)) desactivees.push_back(*n);
    g_strfreev(noms);
    std::sort(desactivees.begin(), desactivees.end());
    EXPECT_EQ(desactivees, (std::vector<std::string>{"accueil", "imprimer", "recharger", "reglages"}));
    g_action_group_activate_action(G_ACTION_GROUP(groupe), "enregistrer", nullptr);
    g_action_group_activate_action(G_ACTION_GROUP(groupe), "imprimer", nullptr);
    EXPECT_EQ(enregistre, 1);
    appliquerBlocage(G_ACTION_MAP(groupe), false);
    EXPECT_TRUE(g_action_group_get_action_enabled(G_ACTION_GROUP(groupe), "recharger"));
    g_object_unref(groupe);
}
