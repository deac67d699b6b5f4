// The menu bar and its commands.

#include "delegue.h"
#include "gobjet.h"
#include "langue.h"
#include "mises_a_jour.h"

namespace kavelo {

namespace {

void ouvrirDossier(const fs::path& dossier) {
    Chaine uri(g_filename_to_uri(dossier.c_str(), nullptr, nullptr));
    // The outcome is ignored; asynchronous so that a slow file manager never freezes the window.
    if (uri) g_app_info_launch_default_for_uri_async(uri.get(), nullptr, nullptr, nullptr, nullptr);
}

} // namespace

void Delegue::ouvrirDossierDonnees() { ouvrirDossier(dossiers_.dossierDonnees()); }
void Delegue::ouvrirDossierPdf() { ouvrirDossier(dossiers_.dossierPdf()); }

void Delegue::poserMenu() {
    auto editer = [this](const char* commande) {
        if (fenetre) webkit_web_view_execute_editing_command(fenetre->web(), commande);
    };
    // A switch without a default: a command added to the table without a handler here
    // stops the build.
    installerActions(G_ACTION_MAP(app_), [this, editer](Commande commande) {
        switch (commande) {
        case Commande::apropos:
            gtk_show_about_dialog(fenetre ? fenetre->fenetre() : nullptr, "program-name", "Kavelo", "version",
                                  versionApp().c_str(), "logo-icon-name", "kavelo", nullptr);
            return;
        case Commande::rechercher: MisesAJour::partage().rechercher(); return;
        case Commande::accueil: executer("window.taVero && window.taVero.accueil()"); return;
        case Commande::reglages: executer("window.taVero && window.taVero.reinitialiser()"); return;
        case Commande::masquer:
            if (fenetre) gtk_window_minimize(fenetre->fenetre());
            return;
        case Commande::quitter: applicationShouldTerminate(); return;
        case Commande::enregistrer: executer("window.taVero && window.taVero.enregistrer()"); return;
        case Commande::imprimer: executer("window.taVero && window.taVero.imprimer()"); return;
        case Commande::dossierDonnees: ouvrirDossierDonnees(); return;
        case Commande::dossierPdf: ouvrirDossierPdf(); return;
        case Commande::annuler: editer(WEBKIT_EDITING_COMMAND_UNDO); return;
        case Commande::couper: editer(WEBKIT_EDITING_COMMAND_CUT); return;
        case Commande::copier: editer(WEBKIT_EDITING_COMMAND_COPY); return;
        case Commande::coller: editer(WEBKIT_EDITING_COMMAND_PASTE); return;
        case Commande::toutSelectionner: editer(WEBKIT_EDITING_COMMAND_SELECT_ALL); return;
        case Commande::recharger: recharger(); return;
        case Commande::pleinEcran:
            if (fenetre) fenetre->poserPleinEcran(!fenetre->pleinEcran());
            return;
        }
    });
    for (const auto& [action, touche] : raccourcis()) {
        std::string detail = "app." + action;
        const char* touches[] = {touche.c_str(), nullptr};
        gtk_application_set_accels_for_action(app_, detail.c_str(), touches);
    }
    Objet<GMenu> barre(construireMenuBarre(langueMac));
    gtk_application_set_menubar(app_, G_MENU_MODEL(barre.get()));
    validerMenus();
}

void Delegue::validerMenus() { appliquerBlocage(G_ACTION_MAP(app_), blocage_ && blocage_->bloque()); }

} // namespace kavelo
