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

// The name a file chosen in the save dialog gets for the dialog's one file type (an
// extension without the dot), as a native save panel gives it: a name that already ends
// with that extension, in any case ("Devis.PDF"), stays; a name ending with the extension
// of another common file type has it replaced ("photo.jpg" becomes "photo.json"); any other
// name gets the extension appended ("devis" becomes "devis.pdf", "Devis v1.2" becomes
// "Devis v1.2.pdf"), since what follows its last period is part of the user's name rather
// than a type. The result is cut, between user-perceived characters, before the extension
// so that it never exceeds the 255 bytes a file name may have.
std::string nomPourType(std::string_view nom, std::string_view type);

// The save dialog, shown on the main window; answers the chosen file, or nothing. The file
// always has the export's type as its extension (see nomPourType).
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
    // The same, with the button the user chose given to `reponse` (1000 for the first…).
    virtual void question(const Alerte& alerte, std::function<void(int)> reponse) = 0;
};

// Exports a file the page made: the save dialog, then a durable atomic write, then
// __fichierEnregistre(n) with the file's name; a failure is logged and shown.
void enregistrerFichier(const std::string& nom, const std::string& contenu, bool enBase64, const fs::path& dossierPdf,
                        ChoixEnregistrement& choix, PageAppel& page, Feuilles& feuilles, const Journal& journal);

} // namespace kavelo
