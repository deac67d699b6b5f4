#include "delegue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include <glib-unix.h>

namespace kavelo {

Delegue::Delegue(GtkApplication* app)
    : app_(app), dossiers_(Dossiers::systeme()), journal_(dossiers_, horloge_), depot_(dossiers_, journal_, horloge_) {
    depot_.poserPage(this);
}

bool Delegue::prendreVerrou() {
    fs::path chemin = dossiers_.dossierDonnees() / ".verrou";
    verrou = ::open(chemin.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The lock dies with the process, so a crashed instance never blocks the next start.
    return verrou >= 0 && ::flock(verrou, LOCK_EX | LOCK_NB) == 0;
}

void Delegue::refuserSecondeInstance(bool instanceRepond) {
    if (!instanceRepond) {
        // No running instance answers (another session, or a data folder we cannot lock):
        // the user is told, in French whatever the interface language.
        AlertesGtk alertes;
        alertes.montrer({"Kavelo est déjà ouvert.",
                         "Une seule fenêtre Kavelo à la fois, pour ne jamais mélanger vos données. "
                         "Retrouvez-la dans le Dock.",
                         {"D’accord"}});
    }
    journal("deuxième instance refusée");
    std::exit(0);
}

void Delegue::activer() {
    if (!lance_) {
        lance_ = true;
        applicationDidFinishLaunching();
        return;
    }
    // A second start asked the running instance to come forward.
    if (fenetre) gtk_window_present(fenetre->fenetre());
}

void Delegue::applicationDidFinishLaunching() {
    // The lock may already be held when main() found the bus name taken by a process
    // without it; a second flock on a new descriptor would refuse ourselves.
    if (verrou < 0 && !prendreVerrou()) refuserSecondeInstance(false);
    nettoyerTemporaires(dossiers_, horloge_);
    poserIcone();
    depot_.verifierDepart(alertes_);
    poserMenu();
    construireFenetre();
    alertes_.poserParent(fenetre->fenetre());
    choixEnregistrement_ = std::make_unique<ChoixEnregistrementGtk>(fenetre->fenetre());
    charger();
    gtk_window_present(fenetre->fenetre());

    // Logging out, shutting down or an interrupt all end through the same flush as Quit.
    auto quitter = +[](gpointer d) -> gboolean {
        static_cast<Delegue*>(d)->applicationShouldTerminate();
        return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGTERM, quitter, this);
    g_unix_signal_add(SIGINT, quitter, this);
    g_unix_signal_add(SIGHUP, quitter, this);
}

} // namespace kavelo
