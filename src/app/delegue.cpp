#include "delegue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

namespace kavelo {

Delegue::Delegue(GtkApplication* app)
    : app_(app), dossiers_(Dossiers::systeme()), journal_(dossiers_, horloge_), depot_(dossiers_, journal_, horloge_) {}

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
    if (fenetre) gtk_window_present(fenetre);
}

void Delegue::applicationDidFinishLaunching() {
    // The lock may already be held when main() found the bus name taken by a process
    // without it; a second flock on a new descriptor would refuse ourselves.
    if (verrou < 0 && !prendreVerrou()) refuserSecondeInstance(false);
    nettoyerTemporaires(dossiers_, horloge_);
    depot_.verifierDepart(alertes_);

    fenetre = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(fenetre, "Kavelo");
    gtk_window_set_default_size(fenetre, 1280, 820);
    alertes_.poserParent(fenetre);
    gtk_window_present(fenetre);
}

} // namespace kavelo
