// The page's messages: the bridge checks and routes them; the simple ones are handled here.

#include "delegue.h"

namespace kavelo {

void Delegue::recevoirMessage(Message message) { recevoir(std::move(message), ressources_, *this); }

void Delegue::plein(bool souhait) {
    if (!fenetre || souhait == fenetre->pleinEcran()) return;
    fenetre->poserPleinEcran(souhait);
}

void Delegue::windowDidExitFullScreen() { executer("window.__pleinFini && window.__pleinFini()"); }

void Delegue::ouvrir() {
    gchar* uri = g_filename_to_uri(dossiers_.dossierPdf().c_str(), nullptr, nullptr);
    if (!uri) return;
    // The outcome is not the page's business; the launch is asynchronous so that a slow
    // file manager never freezes the window.
    g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
    g_free(uri);
}

// Messages whose services arrive later: recognised, and dropped without a trace for now.
void Delegue::ia(const Valeur&, const std::string&) {}
void Delegue::matiere(const Valeur&, const std::string&, const std::string&) {}
void Delegue::agenda(const Valeur&) {}
void Delegue::icone(const Valeur&) {}
void Delegue::enregistrerFichier(const std::string&, const std::string&, bool) {}
void Delegue::pdf(const Valeur&) {}
void Delegue::mail(const Valeur&) {}

} // namespace kavelo
