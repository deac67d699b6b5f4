#pragma once

#include <gtk/gtk.h>

#include "export.h"

namespace kavelo {

// The save dialog of the desktop (through its portal when there is one), modal on the
// main window, opened in the given folder and limited to the export's one file type.
class ChoixEnregistrementGtk final : public ChoixEnregistrement {
public:
    explicit ChoixEnregistrementGtk(GtkWindow* parent) : parent_(parent) {}
    void enregistrerSous(const TypeExport& demande, const fs::path& dossier,
                         std::function<void(std::optional<fs::path>)> reponse) override;

private:
    GtkWindow* parent_; // borrowed: the main window
};

} // namespace kavelo
