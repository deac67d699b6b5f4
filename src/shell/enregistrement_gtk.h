#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>

#include "export.h"
#include "gobjet.h"

namespace kavelo {

// The save dialog of the desktop (through its portal when there is one), modal on the
// main window, opened in the given folder and limited to the export's one file type.
// The dialog's filter only hides other files: the chosen name is given the type's
// extension afterwards (nomPourType), and when that name is another existing file the
// user is asked before it is replaced.
class ChoixEnregistrementGtk final : public ChoixEnregistrement {
public:
    explicit ChoixEnregistrementGtk(GtkWindow* parent) : parent_(parent) {}
    ~ChoixEnregistrementGtk() override;
    ChoixEnregistrementGtk(const ChoixEnregistrementGtk&) = delete;
    ChoixEnregistrementGtk& operator=(const ChoixEnregistrementGtk&) = delete;
    void enregistrerSous(const TypeExport& demande, const fs::path& dossier,
                         std::function<void(std::optional<fs::path>)> reponse) override;

private:
    struct Attente {
        std::string type;
        std::function<void(std::optional<fs::path>)> reponse;
    };

    // The dialog kept for one file type, and the request it is open for, if any.
    struct Garde {
        ChoixEnregistrementGtk* choix;
        Objet<GtkFileChooserNative> dialogue;
        std::unique_ptr<Attente> attente;
    };

    // A save dialog, modal on the main window, that lists only the type's files.
    GtkFileChooserNative* nouveauDialogue(const std::string& type);
    // Reads the dialog's answer and goes on with the chosen file, if any.
    void repondre(GtkNativeDialog* d, int r, const std::string& type,
                  std::function<void(std::optional<fs::path>)> reponse);
    // Gives the chosen file its type's extension and answers, after asking when needed.
    void conclure(const fs::path& choisi, const std::string& type,
                  std::function<void(std::optional<fs::path>)> reponse);

    GtkWindow* parent_; // borrowed: the main window
    std::map<std::string, std::unique_ptr<Garde>> gardes_; // by file type, made at its first request
};

} // namespace kavelo
