#pragma once

#include <gtk/gtk.h>

#include "ports.h"

namespace kavelo {

// Modal warning alerts as GtkMessageDialog, transient for the main window when there is
// one. Before any window exists the dialog is run to completion on a nested loop.
class AlertesGtk final : public Alertes {
public:
    explicit AlertesGtk(GtkWindow* parent = nullptr) : parent_(parent) {}
    void poserParent(GtkWindow* parent) { parent_ = parent; }
    int montrer(const Alerte& alerte) override;

private:
    GtkWindow* parent_; // borrowed
};

} // namespace kavelo
