// Links that leave the application.

#include "delegue.h"
#include "kavelo/config.h"
#include "navigation.h"

namespace kavelo {

namespace {

void lancer(const std::string& url) {
    // The failure of the desktop's launcher is ignored.
    g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, nullptr, nullptr);
}

} // namespace

void Delegue::ouvrirDehors(const std::string& url) {
    static const std::vector<std::string> hotes = hotesDeConfiance(KAVELO_SITE_HOST);
    // What leaves is the parser's serialisation, the URL that the decision was made on.
    LienDehors lien = evaluerOuverture(url, hotes);
    switch (lien.ouverture) {
    case Ouverture::Refuser: return;
    case Ouverture::SansQuestion: lancer(lien.url); return;
    case Ouverture::Demander: break;
    }
    if (!fenetre) return;
    Alerte alerte{"Ouvrir ce lien dans votre navigateur ?", texteConfirmation(lien.url), {"Ouvrir", "Annuler"}};
    AlertesGtk::feuille(fenetre->fenetre(), alerte, GTK_MESSAGE_QUESTION, [url = lien.url](int reponse) {
        if (reponse == 1000) lancer(url);
    });
}

} // namespace kavelo
