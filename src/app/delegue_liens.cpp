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
    switch (evaluerOuverture(url, hotes)) {
    case Ouverture::Refuser: return;
    case Ouverture::SansQuestion: lancer(url); return;
    case Ouverture::Demander: break;
    }
    if (!fenetre) return;
    Alerte alerte{"Ouvrir ce lien dans votre navigateur ?", texteConfirmation(url), {"Ouvrir", "Annuler"}};
    AlertesGtk::feuille(fenetre->fenetre(), alerte, GTK_MESSAGE_QUESTION, [url](int reponse) {
        if (reponse == 1000) lancer(url);
    });
}

} // namespace kavelo
