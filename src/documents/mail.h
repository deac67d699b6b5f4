#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "allegement.h"
#include "brouillon.h"
#include "dossiers.h"
#include "export.h"
#include "journal.h"
#include "pdf.h"
#include "ports.h"
#include "valeur.h"

namespace kavelo {

// An HTML version of the document travels with the mail only when it is not empty and
// under 4,000,000 bytes.
inline constexpr std::size_t tailleMaxHtml = 3'999'999;

// "kavelo-mail-" followed by a new random UUID in upper case and ".pdf", in the system's
// temporary folder.
fs::path fichierTemporaireMail();

// The log line of a mail over the limit, or nothing when PDF and HTML together fit. An
// unreadable size counts as the largest integer.
std::optional<std::string> ligneMailTropLourd(std::uint64_t taillePdf, std::uint64_t tailleHtml);

// Shows, on the window, what long work is under way; an empty text takes it away.
class AvisTravail {
public:
    virtual ~AvisTravail() = default;
    virtual void avis(const std::string& texte) = 0;
};

// The message "mail": the page's document rendered to PDF, kept in the PDF folder, made
// light enough to travel, with its HTML version when the page gives one, and opened as a
// draft in the user's mail program. Main thread; the lightening runs on a worker thread,
// one mail at a time, while the window says so.
class ServiceMail {
public:
    struct Ports {
        ServicePdf& pdf;
        Fond& fond;
        LanceurMail& lanceur;
        Feuilles& feuilles;
        AvisTravail& avis;
        std::function<void(const fs::path&)> reveler; // shows a file in the file manager
    };
    ServiceMail(Ports ports, const Journal& journal, const Dossiers& dossiers, const Horloge& horloge)
        : p_(std::move(ports)), journal_(journal), dossiers_(dossiers), horloge_(horloge) {}

    void mail(const Valeur& demande);
    // Opens the draft; a failure reaches mailEchec.
    void ouvrirMail(const std::string& a, const std::string& objet, const std::string& corps,
                    std::vector<fs::path> pieces);
    // Nothing when the draft is open; else the log line and the French sheet with the PDF's
    // path, whose first button shows the PDF in the file manager.
    void mailEchec(const std::optional<std::string>& erreur, const fs::path& piece);

private:
    struct Envoi {
        fs::path temporaire;
        std::string nom;
        std::uint64_t budget = limiteMail;
        std::uint64_t tailleHtml = 0;
        std::string a, objet, corps;
        std::vector<fs::path> pieces; // the final PDF first
        std::uint64_t taillePdf = 0;  // set by the lightening
    };
    void suite(std::shared_ptr<Envoi> envoi);
    void prochain();

    Ports p_;
    const Journal& journal_;
    const Dossiers& dossiers_;
    const Horloge& horloge_;
    std::deque<std::shared_ptr<Envoi>> enAttente_;
    std::shared_ptr<Envoi> courant_; // the mail being lightened, none between two; main thread only
};

} // namespace kavelo
