#include "menus.h"

#include <set>

#include "langue.h"

namespace kavelo {

namespace {

void ajouter(GMenu* menu, const char* fr, const char* en, const char* de, const char* action) {
    std::string detail = std::string("app.") + action;
    g_menu_append(menu, L(fr, en, de), detail.c_str());
}

// Items between separators live in sections of their own.
GMenu* section(GMenu* menu) {
    GMenu* s = g_menu_new();
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(s));
    g_object_unref(s);
    return s;
}

void sousMenu(GMenu* barre, const char* titre, GMenu* menu) {
    g_menu_append_submenu(barre, titre, G_MENU_MODEL(menu));
    g_object_unref(menu);
}

} // namespace

GMenu* construireMenuBarre() {
    GMenu* barre = g_menu_new();

    GMenu* app = g_menu_new();
    GMenu* s = section(app);
    ajouter(s, "À propos de Kavelo", "About Kavelo", "Über Kavelo", "apropos");
    ajouter(s, "Rechercher des mises à jour…", "Check for Updates…", "Nach Updates suchen…", "rechercher");
    s = section(app);
    ajouter(s, "Revoir l’accueil…", "Welcome screen…", "Willkommen…", "accueil");
    ajouter(s, "Sauvegarde et réglages", "Backup and settings", "Sicherung und Einstellungen", "reglages");
    s = section(app);
    ajouter(s, "Masquer Kavelo", "Hide Kavelo", "Kavelo ausblenden", "masquer");
    ajouter(s, "Quitter Kavelo", "Quit Kavelo", "Kavelo beenden", "quitter");
    sousMenu(barre, "Kavelo", app);

    GMenu* fichier = g_menu_new();
    s = section(fichier);
    ajouter(s, "Sauvegarder mon bureau…", "Back up my desk…", "Schreibtisch sichern…", "enregistrer");
    ajouter(s, "Enregistrer en PDF…", "Save as PDF…", "Als PDF sichern…", "imprimer");
    s = section(fichier);
    ajouter(s, "Ouvrir le dossier de mes données", "Open my data folder", "Datenordner öffnen", "dossier-donnees");
    ajouter(s, "Ouvrir le dossier des PDF envoyés", "Open the sent PDFs folder", "Ordner der gesendeten PDFs öffnen",
            "dossier-pdf");
    sousMenu(barre, L("Fichier", "File", "Ablage"), fichier);

    GMenu* edition = g_menu_new();
    s = section(edition);
    ajouter(s, "Annuler", "Undo", "Widerrufen", "annuler");
    s = section(edition);
    ajouter(s, "Couper", "Cut", "Ausschneiden", "couper");
    ajouter(s, "Copier", "Copy", "Kopieren", "copier");
    ajouter(s, "Coller", "Paste", "Einsetzen", "coller");
    ajouter(s, "Tout sélectionner", "Select All", "Alles auswählen", "tout-selectionner");
    sousMenu(barre, L("Édition", "Edit", "Bearbeiten"), edition);

    GMenu* affichage = g_menu_new();
    s = section(affichage);
    ajouter(s, "Recharger", "Reload", "Neu laden", "recharger");
    s = section(affichage);
    ajouter(s, "Plein écran", "Full Screen", "Vollbild", "plein-ecran");
    sousMenu(barre, L("Affichage", "View", "Darstellung"), affichage);
    return barre;
}

const std::map<std::string, std::string>& raccourcis() {
    static const std::map<std::string, std::string> r = {
        {"reglages", "<Primary>comma"}, {"masquer", "<Primary>h"},  {"quitter", "<Primary>q"},
        {"enregistrer", "<Primary>s"},  {"imprimer", "<Primary>p"}, {"annuler", "<Primary>z"},
        {"couper", "<Primary>x"},       {"copier", "<Primary>c"},   {"coller", "<Primary>v"},
        {"tout-selectionner", "<Primary>a"}, {"recharger", "<Primary>r"}, {"plein-ecran", "<Primary>f"},
    };
    return r;
}

bool actionPermise(const std::string& action, bool bloque) {
    static const std::set<std::string> bloquables = {"accueil", "reglages", "imprimer", "recharger"};
    return !bloque || !bloquables.contains(action);
}

void installerActions(GActionMap* carte, const std::map<std::string, std::function<void()>>& gestionnaires) {
    for (const auto& [nom, gestionnaire] : gestionnaires) {
        GSimpleAction* action = g_simple_action_new(nom.c_str(), nullptr);
        auto* f = new std::function<void()>(gestionnaire);
        g_signal_connect_data(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
            (*static_cast<std::function<void()>*>(d))();
        }), f, [](gpointer d, GClosure*) { delete static_cast<std::function<void()>*>(d); }, GConnectFlags(0));
        g_action_map_add_action(carte, G_ACTION(action));
        g_object_unref(action);
    }
}

void appliquerBlocage(GActionMap* carte, bool bloque) {
    gchar** noms = g_action_group_list_actions(G_ACTION_GROUP(carte));
    for (gchar** n = noms; n && *n; ++n) {
        GAction* a = g_action_map_lookup_action(carte, *n);
        if (G_IS_SIMPLE_ACTION(a)) g_simple_action_set_enabled(G_SIMPLE_ACTION(a), actionPermise(*n, bloque));
    }
    g_strfreev(noms);
}

} // namespace kavelo
