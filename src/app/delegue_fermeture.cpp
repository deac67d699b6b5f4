// Closing the window and quitting, never without the page's latest state.

#include <memory>

#include "delegue.h"
#include "gobjet.h"

namespace kavelo {

void Delegue::viderSauvegarde(std::function<void()> suite) {
    if (!fenetre) {
        suite();
        return;
    }
    // The page's answer and the time limit share one flag, so the continuation runs once.
    struct Vidage {
        bool fait = false;
        std::function<void()> suite;
    };
    auto vidage = std::make_shared<Vidage>();
    vidage->suite = std::move(suite);
    ++vidagesEnCours_;
    auto finir = [this, vidage] {
        if (vidage->fait) return;
        vidage->fait = true;
        --vidagesEnCours_;
        vidage->suite();
    };
    fenetre->evaluer("window.__viderSauvegarde ? window.__viderSauvegarde() : null",
                     [this, finir](std::optional<std::string> texte) {
                         // An answer that comes after the limit is still saved.
                         if (texte) sauverEtat(std::move(*texte));
                         finir();
                     });
    using Fin = std::function<void()>;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 3000,
        [](gpointer d) -> gboolean {
            (*static_cast<Fin*>(d))();
            return G_SOURCE_REMOVE;
        },
        new Fin(finir), detruire<Fin>);
}

bool Delegue::windowShouldClose() {
    auto fermer = [this] {
        // The window goes away at once; the web view stays alive behind it so that the
        // termination that follows can ask the page once more.
        fenetre->cacher();
        applicationShouldTerminate();
    };
    if (fermetureVidee || !fenetre) {
        fermer();
        return true;
    }
    viderSauvegarde([this, fermer] {
        fermetureVidee = true;
        fermer();
    });
    return true;
}

void Delegue::applicationShouldTerminate() {
    if (!fenetre) {
        libererSession();
        g_application_quit(G_APPLICATION(app_));
        return;
    }
    // Every way out keeps the window's frame, and keeps it at once: at a logout the display
    // may not outlive the flush.
    fenetre->garderCadre();
    // The application stays alive until the flush's continuation.
    g_application_hold(G_APPLICATION(app_));
    viderSauvegarde([this] {
        libererSession();
        g_application_release(G_APPLICATION(app_));
        g_application_quit(G_APPLICATION(app_));
    });
}

void Delegue::finDeSession() {
    // GTK tells the session manager that we agree right after this signal, and the desktop
    // then tears the display down. The inhibitor holds the logout until the quit below has
    // saved the page's state (at most the flush's 3 seconds); its continuation lets it go.
    if (fenetre && inhibition_ == 0)
        inhibition_ = gtk_application_inhibit(app_, fenetre->fenetre(), GTK_APPLICATION_INHIBIT_LOGOUT,
                                              "Kavelo enregistre vos données.");
    applicationShouldTerminate();
}

void Delegue::libererSession() {
    if (inhibition_ == 0) return;
    gtk_application_uninhibit(app_, inhibition_);
    inhibition_ = 0;
}

void Delegue::applicationWillTerminate() {
    // Stopped from outside (the session ended without waiting for the flush), or by our own
    // quit: either way the frame is kept and a flush still running may finish, within its
    // own time limit, before the window and the web view go away.
    if (fenetre) fenetre->garderCadre();
    while (vidagesEnCours_ > 0) g_main_context_iteration(nullptr, TRUE);
    libererSession();
    // The model's worker may be in the middle of an evaluation: it stops at its next check
    // and is joined here, while everything it uses still exists.
    arreterAssistant();
}

} // namespace kavelo
