#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "dossiers.h"
#include "export.h"
#include "journal.h"
#include "valeur.h"

namespace kavelo {

// A paper size in points (1/72 inch), width then height.
struct Papier {
    double largeur = 595;
    double hauteur = 842;
    bool operator==(const Papier&) const = default;
};

// The paper of a PDF request: "mm" when it holds exactly two numbers from 50 to 1000,
// else A4, landscape (842 × 595) when "sens" is "paysage".
Papier papier(const Valeur& demande);
bool paysage(const Valeur& demande);
// The print-only zoom that makes the page come out at its true size on this paper, given
// the width in CSS pixels its content needs when laid out at the paper's width.
//
// WebKit lays a printed page out on a width of 1.25 × the paper's width in points, taken
// as CSS pixels, then scales that width down onto the paper: left alone, everything would
// print at 16/15 of its size. The zoom brings one CSS pixel back to 0.75 point; it is a
// shade smaller where WebKit's whole-pixel page height would otherwise leave a block as
// tall as the paper a sliver too tall for one page. Content wider than the paper is
// zoomed further down so that it fits the paper's width rather than being cut.
double zoomImpression(Papier papier, double largeurContenu);
// The paper's width in CSS pixels (96 per inch).
double largeurCss(Papier papier);

// Renders the page's current content into a PDF file of exactly that paper size, no
// margins, fitted to the paper's width and cut into as many pages as it needs. The file
// appears complete under its name or not at all. `fin` runs exactly once, on the main
// thread, with whether the file was written; a rendering that has not ended within the
// renderer's time limit ends as a failure, and whatever it does later is discarded.
class RenduPdf {
public:
    virtual ~RenduPdf() = default;
    virtual void rendre(const std::filesystem::path& vers, Papier papier, std::function<void(bool)> fin) = 0;
};

// The document's name made safe, "Document" by default.
std::string nomDocument(const Valeur& demande);

// PDF output, one rendering at a time: the message "pdf" asks where to save, then renders;
// a mail draft renders into a file of its own and continues in `apresPdf`. Every request
// that comes while a rendering is asked for or under way is dropped without a trace.
class ServicePdf {
public:
    ServicePdf(ChoixEnregistrement& choix, RenduPdf& rendu, Feuilles& feuilles, const Journal& journal,
               const Dossiers& dossiers)
        : choix_(choix), rendu_(rendu), feuilles_(feuilles), journal_(journal), dossiers_(dossiers) {}

    // The message "pdf": the save dialog proposes the document's name in the PDF folder.
    void pdf(const Valeur& demande);
    // Renders into that file at once; the caller has set `impressionEnCours` when it must.
    void ecrirePdf(const fs::path& vers, Papier papier);
    bool impressionEnCours() const { return impressionEnCours_; }
    void poserImpressionEnCours() { impressionEnCours_ = true; }

    // Run once after the next successful rendering; emptied when any rendering ends.
    std::function<void()> apresPdf;

    // A PDF that could not be written: the log line and the sheet of a failed rendering.
    void signalerEchec();

private:
    void pdfFini(bool reussi);

    ChoixEnregistrement& choix_;
    RenduPdf& rendu_;
    Feuilles& feuilles_;
    const Journal& journal_;
    const Dossiers& dossiers_;
    bool impressionEnCours_ = false;
};

} // namespace kavelo
