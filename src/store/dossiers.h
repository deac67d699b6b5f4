#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports.h"

namespace kavelo {

namespace fs = std::filesystem;

// Where the shell keeps its files. The roots are given by the caller (the system's
// folders in the application, temporary folders in tests); the two fixed folders are
// decided at their first use and never change while the process runs.
class Dossiers {
public:
    // support: the per-user application data folder; documents: the user's documents folder.
    Dossiers(fs::path support, fs::path documents);

    // The system's folders: $XDG_DATA_HOME (else ~/.local/share) and the documents folder.
    static Dossiers systeme();

    Dossiers(const Dossiers&) = delete;
    Dossiers& operator=(const Dossiers&) = delete;

    // "Kavelo" (or an existing "Kavelo Beta") in the data root, created with mode 0700.
    // Safe to call from several threads.
    const fs::path& dossierDonnees() const;
    // "anciennes" in the data folder, created (0700) when missing at each call.
    fs::path dossierAnciennes() const;
    // "page" in the data folder, created (0700) when missing at each call: the one folder
    // the page's process may read, where a large state is handed to it.
    // The shell's own folder: anything else under that name (a link to the user's folder,
    // a file) is renamed aside first, as "page-mis-de-cote", "page-mis-de-cote-2", …, and
    // its new name kept for prendrePagesEcartees().
    fs::path dossierPage() const;
    std::vector<std::string> prendrePagesEcartees() const;
    // "Kavelo" in the documents folder, created at first use.
    const fs::path& dossierPdf() const;
    // Where dossierPdf is, without creating it.
    fs::path emplacementPdf() const { return documents_ / "Kavelo"; }
    fs::path fichierEtat() const { return dossierDonnees() / "etat.json"; }

private:
    fs::path support_;
    fs::path documents_;
    mutable std::once_flag donneesFait_;
    mutable std::once_flag pdfFait_;
    mutable fs::path donnees_;
    mutable fs::path pdf_;
    mutable std::mutex ecartesVerrou_;
    mutable std::vector<std::string> pagesEcartees_;
};

// Removes temporary files of interrupted atomic writes older than an hour: the state
// file's and the safety copies' in the data folder, and the hidden ones of exports and
// PDFs in the PDF folder (when that folder exists; it is not created for this).
void nettoyerTemporaires(const Dossiers& dossiers, const Horloge& horloge);
// The temporary file of a safety copy being written ("etat-….json.sb-…"), or left by an
// interrupted one: the sweep above takes it once an hour old, and nothing else does.
bool estProvisoireDeCopie(std::string_view nom);

// A free name in a folder that never overwrites anything: "nom.ext", else
// "nom yyyyMMdd-HHmmss.ext", then "-2", "-3"… Nothing when the name leads outside the folder.
std::optional<fs::path> fichierLibre(const fs::path& dans, std::string_view nom, std::string_view ext,
                                     const Horloge& horloge);

} // namespace kavelo
