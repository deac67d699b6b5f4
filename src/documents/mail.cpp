#include "mail.h"

#include <algorithm>
#include <cctype>

#include <glib.h>

#include "fichiers.h"

namespace kavelo {

fs::path fichierTemporaireMail() {
    gchar* brut = g_uuid_string_random();
    std::string uuid(brut);
    g_free(brut);
    std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return fs::path(g_get_tmp_dir()) / ("kavelo-mail-" + uuid + ".pdf");
}

std::optional<std::string> ligneMailTropLourd(std::uint64_t taillePdf, std::uint64_t tailleHtml) {
    const std::uint64_t total = sommeBornee(taillePdf, tailleHtml);
    if (total <= limiteMail) return std::nullopt;
    return "mail au-dessus de 10 Mo : " + std::to_string(total) + " octets";
}

void ServiceMail::mail(const Valeur& demande) {
    if (p_.pdf.impressionEnCours()) return;
    const std::string nom = nomDocument(demande);
    const fs::path& dossier = dossiers_.dossierPdf();
    auto final = fichierLibre(dossier, nom, "pdf", horloge_);
    if (!final) return;
    p_.pdf.poserImpressionEnCours();

    auto envoi = std::make_shared<Envoi>();
    envoi->nom = nom;
    const std::string* a = demande.texteDe("a");
    const std::string* objet = demande.texteDe("objet");
    const std::string* corps = demande.texteDe("corps");
    envoi->a = a ? *a : "";
    envoi->objet = objet ? *objet : nom;
    envoi->corps = corps ? *corps : "";
    envoi->pieces.push_back(*final);

    // The HTML version is written now and stays in the PDF folder whatever happens next;
    // when it cannot be, the PDF travels alone, without a word.
    const std::string* html = demande.texteDe("html");
    if (html && !html->empty() && html->size() <= tailleMaxHtml) {
        if (auto vers = fichierLibre(dossier, nom + " · version animée", "html", horloge_)) {
            if (ecrireAtomique(*vers, *html, modeOrdinaire(), NomProvisoire::cache).ok()) {
                envoi->pieces.push_back(*vers);
                envoi->tailleHtml = html->size();
            }
        }
    }
    envoi->temporaire = fichierTemporaireMail();
    envoi->budget = limiteMail - envoi->tailleHtml;
    p_.pdf.apresPdf = [this, envoi] { suite(envoi); };
    p_.pdf.ecrirePdf(envoi->temporaire, papier(demande));
}

void ServiceMail::suite(std::shared_ptr<Envoi> envoi) {
    enAttente_.push_back(std::move(envoi));
    if (!courant_) prochain();
}

// One lightening at a time: each may hold a large PDF's images in memory, and two mails of
// the same name must not both take the one free name.
void ServiceMail::prochain() {
    if (enAttente_.empty()) {
        p_.avis.avis("");
        return;
    }
    auto envoi = enAttente_.front();
    enAttente_.pop_front();

    // The name was free when the mail was asked for; a file that took it meanwhile is
    // never replaced.
    std::error_code ec;
    if (fs::exists(envoi->pieces.front(), ec) || ec) {
        if (auto autre = fichierLibre(dossiers_.dossierPdf(), envoi->nom, "pdf", horloge_))
            envoi->pieces.front() = *autre;
    }
    p_.avis.avis("Préparation du PDF pour le mail…");
    courant_ = envoi;
    p_.fond.lancer(
        // The worker touches nothing of this object but the port it posts through.
        [this, envoi, &fond = p_.fond] {
            envoi->taillePdf = alleger(envoi->temporaire, envoi->pieces.front(), envoi->budget, [&](int etape) {
                // Shown only while this mail is still the one under way: the news of a step
                // may reach the main thread after the end of the work.
                fond.principal([this, envoi, etape] {
                    if (courant_ == envoi)
                        p_.avis.avis("Allègement du PDF pour le mail… (étape " + std::to_string(etape) + " sur 8)");
                });
            });
            std::error_code e;
            fs::remove(envoi->temporaire, e);
        },
        [this, envoi] {
            courant_.reset();
            // The PDF could not be written in its folder (a full or read-only disk): no draft
            // without its attachment, but the failure of a PDF.
            std::error_code e;
            if (!fs::is_regular_file(envoi->pieces.front(), e)) {
                p_.pdf.signalerEchec();
                prochain();
                return;
            }
            if (auto ligne = ligneMailTropLourd(envoi->taillePdf, envoi->tailleHtml)) journal_.journal(*ligne);
            ouvrirMail(envoi->a, envoi->objet, envoi->corps, envoi->pieces);
            prochain();
        });
}

void ServiceMail::ouvrirMail(const std::string& a, const std::string& objet, const std::string& corps,
                             std::vector<fs::path> pieces) {
    const fs::path premiere = pieces.front();
    p_.lanceur.ouvrir(Brouillon{a, objet, corps + "\n\n", std::move(pieces)},
                      [this, premiere](const std::optional<std::string>& erreur) { mailEchec(erreur, premiere); });
}

void ServiceMail::mailEchec(const std::optional<std::string>& erreur, const fs::path& piece) {
    if (!erreur) return;
    journal_.journal("brouillon Mail impossible : " + *erreur);
    p_.feuilles.question({"Mail n'a pas pu préparer le brouillon.",
                          "Le PDF est enregistré ici : " + piece.string() + "\nGlissez-le dans un nouveau message.",
                          {"Montrer le PDF", "D'accord"}},
                         [reveler = p_.reveler, piece](int reponse) {
                             if (reponse == 1000 && reveler) reveler(piece);
                         });
}

} // namespace kavelo
