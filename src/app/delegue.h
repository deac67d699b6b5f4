#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "alertes_gtk.h"
#include "depot.h"
#include "dossiers.h"
#include "journal.h"
#include "ports.h"

namespace kavelo {

// The shell's central object: it owns the window, the services and the lock for the
// whole run. Each concern lives in its own file; this header shows all of its fields.
class Delegue {
public:
    explicit Delegue(GtkApplication* app);
    Delegue(const Delegue&) = delete;
    Delegue& operator=(const Delegue&) = delete;

    // Start-up and single instance (delegue.cpp).
    bool prendreVerrou();
    void applicationDidFinishLaunching();
    [[noreturn]] void refuserSecondeInstance(bool instanceRepond);
    void activer();

    void journal(std::string_view message) const { journal_.journal(message); }
    void sauverEtat(std::string texte) { depot_.sauverEtat(std::move(texte)); }

    // Fields, in the order of the platform object they stand for.
    GtkWindow* fenetre = nullptr; // owned by the application (it holds its windows)
    bool fermetureVidee = false;
    int verrou = -1; // the lock file's descriptor, kept open for the life of the process
    std::function<void()> apresPdf;
    bool impressionEnCours = false;

private:
    GtkApplication* app_; // borrowed: the application outlives the delegate's use
    HorlogeSysteme horloge_;
    Dossiers dossiers_;
    Journal journal_;
    Depot depot_;
    AlertesGtk alertes_;
    bool lance_ = false;
};

} // namespace kavelo
