#include "menus.h"

#include <iterator>

#include "gobjet.h"

namespace kavelo {

namespace {

struct Libelle {
    const char* fr;
    const char* en;
    const char* de;
    const char* dans(Langue langue) const { return L(langue, fr, en, de); }
};

enum class Menu { application, fichier, edition, affichage };

// The menus' titles, in the order of the menu bar. The application menu has no title of
// its own: it bears the application's name in every language.
constexpr Libelle titres[] = {
    {"Kavelo", "Kavelo", "Kavelo"},
    {"Fichier", "File", "Ablage"},
    {"Édition", "Edit", "Bearbeiten"},
    {"Affichage", "View", "Darstellung"},
};

struct Ligne {
    Commande commande;
    Menu menu;
    bool apresSeparateur; // a separator sets it apart from the item above
    const char* action;   // the application's action is "app.<action>"
    Libelle libelle;
    const char* raccourci; // GTK accelerator, nullptr when the command has none
    bool bloquable;        // disabled while a required update blocks the application
};

using enum Commande;
using enum Menu;
static_assert(std::size(titres) == size_t(affichage) + 1, "one title per menu");

// Every command, in the order of the menu bar.
constexpr Ligne lignes[] = {
    {apropos, application, false, "apropos", {"À propos de Kavelo", "About Kavelo", "Über Kavelo"}, nullptr, false},
    {rechercher, application, false, "rechercher",
     {"Rechercher des mises à jour…", "Check for Updates…", "Nach Updates suchen…"}, nullptr, false},
    {accueil, application, true, "accueil", {"Revoir l’accueil…", "Welcome screen…", "Willkommen…"}, nullptr, true},
    {reglages, application, false, "reglages",
     {"Sauvegarde et réglages", "Backup and settings", "Sicherung und Einstellungen"}, "<Primary>comma", true},
    {masquer, application, true, "masquer", {"Masquer Kavelo", "Hide Kavelo", "Kavelo ausblenden"}, "<Primary>h",
     false},
    {quitter, application, false, "quitter", {"Quitter Kavelo", "Quit Kavelo", "Kavelo beenden"}, "<Primary>q",
     false},
    {enregistrer, fichier, false, "enregistrer",
     {"Sauvegarder mon bureau…", "Back up my desk…", "Schreibtisch sichern…"}, "<Primary>s", false},
    {imprimer, fichier, false, "imprimer", {"Enregistrer en PDF…", "Save as PDF…", "Als PDF sichern…"},
     "<Primary>p", true},
    {dossierDonnees, fichier, true, "dossier-donnees",
     {"Ouvrir le dossier de mes données", "Open my data folder", "Datenordner öffnen"}, nullptr, false},
    {dossierPdf, fichier, false, "dossier-pdf",
     {"Ouvrir le dossier des PDF envoyés", "Open the sent PDFs folder", "Ordner der gesendeten PDFs öffnen"},
     nullptr, false},
    {annuler, edition, false, "annuler", {"Annuler", "Undo", "Widerrufen"}, "<Primary>z", false},
    {couper, edition, true, "couper", {"Couper", "Cut", "Ausschneiden"}, "<Primary>x", false},
    {copier, edition, false, "copier", {"Copier", "Copy", "Kopieren"}, "<Primary>c", false},
    {coller, edition, false, "coller", {"Coller", "Paste", "Einsetzen"}, "<Primary>v", false},
    {toutSelectionner, edition, false, "tout-selectionner", {"Tout sélectionner", "Select All", "Alles auswählen"},
     "<Primary>a", false},
    {recharger, affichage, false, "recharger", {"Recharger", "Reload", "Neu laden"}, "<Primary>r", true},
    {pleinEcran, affichage, true, "plein-ecran", {"Plein écran", "Full Screen", "Vollbild"}, "<Primary>f", false},
};

// The table holds each command once, in the enumeration's order, so that a command is
// found by its value and none is left without a row.
constexpr bool uneLigneParCommande() {
    for (size_t i = 0; i < std::size(lignes); ++i)
        if (lignes[i].commande != Commande(i)) return false;
    return std::size(lignes) == size_t(pleinEcran) + 1;
}
static_assert(uneLigneParCommande(), "one row per command, in the order of enum Commande");

const Ligne* ligneDe(const std::string& action) {
    for (const Ligne& l : lignes)
        if (action == l.action) return &l;
    return nullptr;
}

} // namespace

GMenu* construireMenuBarre(Langue langue) {
    GMenu* barre = g_menu_new();
    for (size_t m = 0; m < std::size(titres); ++m) {
        Objet<GMenu> menu(g_menu_new());
        Objet<GMenu> section;
        for (const Ligne& l : lignes) {
            if (l.menu != Menu(m)) continue;
            // Items between separators live in sections of their own.
            if (!section || l.apresSeparateur) {
                section = Objet<GMenu>(g_menu_new());
                g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(section.get()));
            }
            std::string detail = std::string("app.") + l.action;
            g_menu_append(section.get(), l.libelle.dans(langue), detail.c_str());
        }
        g_menu_append_submenu(barre, titres[m].dans(langue), G_MENU_MODEL(menu.get()));
    }
    return barre;
}

const std::map<std::string, std::string>& raccourcis() {
    static const std::map<std::string, std::string> r = [] {
        std::map<std::string, std::string> m;
        for (const Ligne& l : lignes)
            if (l.raccourci) m.emplace(l.action, l.raccourci);
        return m;
    }();
    return r;
}

bool actionPermise(const std::string& action, bool bloque) {
    const Ligne* l = ligneDe(action);
    return !bloque || !l || !l->bloquable;
}

void installerActions(GActionMap* carte, const std::function<void(Commande)>& gestionnaire) {
    for (const Ligne& l : lignes) {
        Objet<GSimpleAction> action(g_simple_action_new(l.action, nullptr));
        auto* f = new std::function<void()>([gestionnaire, commande = l.commande] { gestionnaire(commande); });
        g_signal_connect_data(action.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
            (*static_cast<std::function<void()>*>(d))();
        }), f, detruireClosure<std::function<void()>>, GConnectFlags(0));
        g_action_map_add_action(carte, G_ACTION(action.get()));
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
