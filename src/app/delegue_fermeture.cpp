// Closing the window and quitting, never without the page's latest state.

#include <memory>

#include "delegue.h"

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
    auto finir = [vidage] {
        if (vidage->fait) return;
        vidage->fait = true;
        vidage->suite();
    };
    fenetre->evaluer("window.__viderSauvegarde ? window.__viderSauvegarde() : null",
                     [this, finir](std::optional<std::string> texte) {
                         // An answer that comes after the limit is still saved.
                         if (texte) sauverEtat(std::move(*texte));
                         finir();
                     });
    auto* minuterie = new std::function<void()>(finir);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 3000,
        [](gpointer d) -> gboolean {
            (*static_cast<std::function<void()>*>(d))();
            return G_SOURCE_REMOVE;
        },
        minuterie, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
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
        g_application_quit(G_APPLICATION(app_));
        return;
    }
    // The application stays alive until the flush's continuation.
    g_application_hold(G_APPLICATION(app_));
    viderSauvegarde([this] {
        g_application_release(G_APPLICATION(app_));
        g_application_quit(G_APPLICATION(app_));
    });
}

} // namespace kavelo
