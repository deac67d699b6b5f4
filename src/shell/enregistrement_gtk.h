#pragma once

#include <gtk/gtk.h>

#include "export.h"

namespace kavelo {

// The save dialog of the desktop (through its portal when there is one), modal on the
// main window, opened in the given folder and limited to the export's one file type.
// The dialog's filter only hides other files: the chosen name is given the type's
// extension afterwards (nomPourType), and when that name is another existing file the
// user is asked before it is replaced.
class ChoixEnregistrementGtk final : public ChoixEnregistrement {
public:
    explicit ChoixEnregistrementGtk(GtkWindow* parent) : parent_(parent) {}
    void enregistrerSous(const TypeExport& demande, const fs::path& dossier,
                         std::function<void(std::optional<fs::path>)> reponse) override;

private:
    // Gives the chosen file its type's extension and answers, after asking when needed.
    void conclure(const fs::path& choisi, const std::string& type,
                  std::function<void(std::optional<fs::path>)> reponse);

    GtkWindow* parent_; // borrowed: the main window
};

} // namespace kavelo
