#include "pdf.h"

#include <cmath>

#include "texte.h"

namespace kavelo {

Papier papier(const Valeur& demande) {
    if (const Valeur* mm = demande.entree("mm")) {
        const auto* t = mm->tableau();
        if (t && t->size() == 2) {
            const double* l = (*t)[0].nombre();
            const double* h = (*t)[1].nombre();
            auto valide = [](const double* x) { return x && *x >= 50 && *x <= 1000; };
            if (valide(l) && valide(h)) return {*l * 72 / 25.4, *h * 72 / 25.4};
        }
    }
    return paysage(demande) ? Papier{842, 595} : Papier{595, 842};
}

bool paysage(const Valeur& demande) {
    const std::string* sens = demande.texteDe("sens");
    return sens && *sens == "paysage";
}

double largeurCss(Papier papier) { return papier.largeur * 96.0 / 72.0; }

double zoomImpression(Papier papier, double largeurContenu) {
    // WebKit's print layout: a whole number of pixels wide, pages a whole number tall.
    const double largeurMiseEnPage = std::floor(papier.largeur * 1.25);
    const double hauteurPage = std::floor(largeurMiseEnPage * papier.hauteur / papier.largeur);
    const double pointsParPixel = papier.largeur / largeurMiseEnPage;
    double zoom = std::min(0.75 / pointsParPixel, 0.75 * hauteurPage / papier.hauteur);
    // Half a pixel of room per page, for the rounding of the layout's own units.
    zoom *= 1 - 0.5 / hauteurPage;
    const double largeur = largeurCss(papier);
    if (largeurContenu > largeur + 1) zoom *= largeur / largeurContenu;
    return zoom;
}

std::string nomDocument(const Valeur& demande) {
    const std::string* nom = demande.texteDe("nom");
    return nomSur(nom ? *nom : "Document", "Document");
}

void ServicePdf::pdf(const Valeur& demande) {
    if (impressionEnCours_) return;
    impressionEnCours_ = true;
    const Papier p = papier(demande);
    choix_.enregistrerSous({"pdf", nomDocument(demande) + ".pdf"}, dossiers_.dossierPdf(),
                           [this, p](std::optional<fs::path> vers) {
                               if (!vers) {
                                   impressionEnCours_ = false;
                                   return;
                               }
                               ecrirePdf(*vers, p);
                           });
}

void ServicePdf::ecrirePdf(const fs::path& vers, Papier papier) {
    rendu_.rendre(vers, papier, [this](bool reussi) { pdfFini(reussi); });
}

void ServicePdf::pdfFini(bool reussi) {
    impressionEnCours_ = false;
    // Taken out of its slot before it runs: a continuation may set the next one, or start
    // another rendering, and that must not be emptied behind it.
    auto suite = std::move(apresPdf);
    apresPdf = nullptr;
    if (reussi) {
        if (suite) suite();
        return;
    }
    signalerEchec();
}

void ServicePdf::signalerEchec() {
    journal_.journal("PDF non écrit");
    feuilles_.feuille({"Le PDF n’a pas pu être écrit.", "Réessayez, ou choisissez un autre dossier.", {"D’accord"}});
}

} // namespace kavelo
