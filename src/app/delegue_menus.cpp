// The menu bar and its commands.

#include "delegue.h"

namespace kavelo {

namespace {

void ouvrirDossier(const fs::path& dossier) {
    gchar* uri = g_filename_to_uri(dossier.c_str(), nullptr, nullptr);
    // The outcome is ignored; asynchronous so that a slow file manager never freezes the window.
    if (uri) g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
    g_free(uri);
}

} // namespace

void Delegue::ouvrirDossierDonnees() { ouvrirDossier(dossiers_.dossierDonnees()); }
void Delegue::ouvrirDossierPdf() { ouvrirDossier(dossiers_.dossierPdf()); }

void Delegue::poserMenu() {
    auto edition = [this](const char* commande) {
        return [this, commande] {
            if (fenetre) webkit_web_view_execute_editing_command(fenetre->web(), commande);
        };
    };
    const std::map<std::string, std::function<void()>> gestionnaires = {
        {"apropos",
         [this] {
             gtk_show_about_dialog(fenetre ? fenetre->fenetre() : nullptr, "program-name", "Kavelo", "version",
                                   versionApp().c_str(), "logo-icon-name", "kavelo", nullptr);
         }},
        {"rechercher", [] {}}, // the update controller takes it over
        {"accueil", [this] { executer("window.taVero && window.taVero.accueil()"); }},
        {"reglages", [this] { executer("window.taVero && window.taVero.reinitialiser()"); }},
        {"masquer", [this] { if (fenetre) gtk_window_minimize(fenetre->fenetre()); }},
        {"quitter", [this] { applicationShouldTerminate(); }},
        {"enregistrer", [this] { executer("window.taVero && window.taVero.enregistrer()"); }},
        {"imprimer", [this] { executer("window.taVero && window.taVero.imprimer()"); }},
        {"dossier-donnees", [this] { ouvrirDossierDonnees(); }},
        {"dossier-pdf", [this] { ouvrirDossierPdf(); }},
        {"annuler", edition(WEBKIT_EDITING_COMMAND_UNDO)},
        {"couper", edition(WEBKIT_EDITING_COMMAND_CUT)},
        {"copier", edition(WEBKIT_EDITING_COMMAND_COPY)},
        {"coller", edition(WEBKIT_EDITING_COMMAND_PASTE)},
        {"tout-selectionner", edition(WEBKIT_EDITING_COMMAND_SELECT_ALL)},
        {"recharger", [this] { recharger(); }},
        {"plein-ecran", [this] { if (fenetre) fenetre->poserPleinEcran(!fenetre->pleinEcran()); }},
    };
    installerActions(G_ACTION_MAP(app_), gestionnaires);
    for (const auto& [action, touche] : raccourcis()) {
        std::string detail = "app." + action;
        const char* touches[] = {touche.c_str(), nullptr};
        gtk_application_set_accels_for_action(app_, detail.c_str(), touches);
    }
    GMenu* barre = construireMenuBarre();
    gtk_application_set_menubar(app_, G_MENU_MODEL(barre));
    g_object_unref(barre);
    validerMenus();
}

void Delegue::validerMenus() { appliquerBlocage(G_ACTION_MAP(app_), blocage_ && blocage_->bloque()); }

} // namespace kavelo
