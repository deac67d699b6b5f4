// The page's messages: the bridge checks and routes them; the simple ones are handled here.

#include "delegue.h"
#include "enregistrement_gtk.h"
#include "export.h"
#include "gobjet.h"
#include "icone_gtk.h"
#include "images.h"
#include "pdf.h"

namespace kavelo {

void Delegue::recevoirMessage(Message message) { recevoir(std::move(message), ressources_, *this); }

void Delegue::plein(bool souhait) {
    if (!fenetre || souhait == fenetre->pleinEcran()) return;
    fenetre->poserPleinEcran(souhait);
}

void Delegue::windowDidExitFullScreen() { executer("window.__pleinFini && window.__pleinFini()"); }

void Delegue::ouvrir() {
    Chaine uri(g_filename_to_uri(dossiers_.dossierPdf().c_str(), nullptr, nullptr));
    if (!uri) return;
    // The outcome is not the page's business; the launch is asynchronous so that a slow
    // file manager never freezes the window.
    g_app_info_launch_default_for_uri_async(uri.get(), nullptr, nullptr, nullptr, nullptr);
}

void Delegue::enregistrerFichier(const std::string& nom, const std::string& contenu, bool base64) {
    if (!fenetre) return;
    kavelo::enregistrerFichier(nom, contenu, base64, dossiers_.dossierPdf(), *choixEnregistrement_, *fenetre, alertes_,
                               journal_);
}

void Delegue::icone(const Valeur& corps) {
    kavelo::icone(corps, dossiers_.dossierDonnees() / "icone.png");
    poserIcone();
}

void Delegue::poserIcone() { poserIconeGtk(dossiers_.dossierDonnees() / "icone.png"); }

void Delegue::matiere(const Valeur& corps, const std::string& id, const std::string& cle) {
    const Valeur* leger = corps.entree("leger");
    std::string b = kavelo::matiere(ressources_.empty() ? dossierRessources() : ressources_, cle,
                                    leger && leger->booleen() && *leger->booleen());
    if (fenetre)
        fenetre->appeler("window.__matRetour && window.__matRetour(id, b)", {{"id", Valeur{id}}, {"b", Valeur{std::move(b)}}});
}

void Delegue::pdf(const Valeur& corps) {
    if (fenetre && servicePdf_) servicePdf_->pdf(corps);
}

// The services of these messages live in their own objects; "ia" is in delegue_ia.cpp.
void Delegue::agenda(const Valeur& corps) {
    if (serviceAgenda_) serviceAgenda_->agenda(corps);
}
void Delegue::mail(const Valeur& corps) {
    if (serviceMail_) serviceMail_->mail(corps);
}

} // namespace kavelo
