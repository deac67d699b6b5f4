#pragma once

#include <functional>

#include <gtk/gtk.h>

#include "export.h"
#include "ports.h"

namespace kavelo {

// Modal warning alerts as GtkMessageDialog, transient for the main window when there is
// one. Before any window exists the dialog is run to completion on a nested loop.
class AlertesGtk final : public Alertes, public Feuilles {
public:
    explicit AlertesGtk(GtkWindow* parent = nullptr) : parent_(parent) {}
    void poserParent(GtkWindow* parent) { parent_ = parent; }
    int montrer(const Alerte& alerte) override;
    void feuille(const Alerte& alerte) override { feuille(parent_, alerte, GTK_MESSAGE_WARNING, {}); }
    void question(const Alerte& alerte, std::function<void(int)> reponse) override {
        feuille(parent_, alerte, GTK_MESSAGE_WARNING, std::move(reponse));
    }

    // A sheet on the window: the answer (1000 for the first button…) comes later.
    static void feuille(GtkWindow* parent, const Alerte& alerte, GtkMessageType type,
                        std::function<void(int)> reponse);

private:
    GtkWindow* parent_; // borrowed
};

} // namespace kavelo
