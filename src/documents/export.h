#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "journal.h"
#include "ports.h"
#include "valeur.h"

namespace kavelo {

namespace fs = std::filesystem;

// Strict Base64: only the standard alphabet, length a multiple of four, padding only at
// the end. Nothing when the text is not that.
std::optional<std::string> base64Strict(std::string_view texte);
// Standard Base64 without line breaks.
std::string base64(std::string_view octets);

// The one file type an export may have, and the name the save dialog proposes: an
// extension outside the list becomes ".json".
struct TypeExport {
    std::string type;
    std::string nom;
};
TypeExport typeExport(std::string_view nomSur);

// The save dialog, shown on the main window; answers the chosen file, or nothing.
class ChoixEnregistrement {
public:
    virtual ~ChoixEnregistrement() = default;
    virtual void enregistrerSous(const TypeExport& demande, const fs::path& dossier,
                                 std::function<void(std::optional<fs::path>)> reponse) = 0;
};

// The page reached in the call form: a guarded body called with named arguments.
class PageAppel {
public:
    virtual ~PageAppel() = default;
    virtual void appeler(std::string_view corps, const Valeur::Dictionnaire& arguments) = 0;
};

// A French alert shown as a sheet on the main window, answered later.
class Feuilles {
public:
    virtual ~Feuilles() = default;
    virtual void feuille(const Alerte& alerte) = 0;
};

// Exports a file the page made: the save dialog, then a durable atomic write, then
// __fichierEnregistre(n) with the file's name; a failure is logged and shown.
void enregistrerFichier(const std::string& nom, const std::string& contenu, bool enBase64, const fs::path& dossierPdf,
                        ChoixEnregistrement& choix, PageAppel& page, Feuilles& feuilles, const Journal& journal);

} // namespace kavelo
