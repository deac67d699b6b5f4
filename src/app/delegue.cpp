#include "delegue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include <glib-unix.h>

#include "gobjet.h"
#include "impression_gtk.h"
#include "kavelo/config.h"
#include "lanceurs.h"
#include "langue.h"
#include "mises_a_jour_gtk.h"
#include "parametres_maj.h"

namespace kavelo {

Delegue::Delegue(GtkApplication* app)
    : app_(app), dossiers_(Dossiers::systeme()), journal_(dossiers_, horloge_), depot_(dossiers_, journal_, horloge_) {
    depot_.poserPage(this);
}

bool Delegue::prendreVerrou() {
    fs::path chemin = dossiers_.dossierDonnees() / ".verrou";
    verrou = ::open(chemin.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A lock file that cannot be opened is no other instance: the folder cannot be written.
    erreurVerrou_ = verrou < 0 ? errno : 0;
    // The lock dies with the process, so a crashed instance never blocks the next start.
    return verrou >= 0 && ::flock(verrou, LOCK_EX | LOCK_NB) == 0;
}

namespace {

// How long a refused instance waits for the lock's holder to appear on the session bus. The
// holder claims its name right after taking the lock, so it is there at once, unless it
// was started at the same moment as we were.
constexpr guint kAttenteInstanceMs = 5000;

// Whether the application's name gets an owner on the session bus within the delay.
bool attendreInstance(GDBusConnection* bus) {
    struct Attente {
        GMainLoop* boucle;
        bool trouvee = false;
        guint delai = 0;
    } attente{g_main_loop_new(nullptr, FALSE)};
    guint surveillance = g_bus_watch_name_on_connection(
        bus, KAVELO_APP_ID, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer d) {
            auto* a = static_cast<Attente*>(d);
            a->trouvee = true;
            g_main_loop_quit(a->boucle);
        },
        nullptr, &attente, nullptr);
    attente.delai = g_timeout_add(kAttenteInstanceMs, +[](gpointer d) -> gboolean {
        auto* a = static_cast<Attente*>(d);
        a->delai = 0;
        g_main_loop_quit(a->boucle);
        return G_SOURCE_REMOVE;
    }, &attente);
    g_main_loop_run(attente.boucle);
    g_bus_unwatch_name(surveillance);
    if (attente.delai) g_source_remove(attente.delai);
    g_main_loop_unref(attente.boucle);
    return attente.trouvee;
}

} // namespace

void Delegue::ouvrirEnLectureSeule() {
    // Nothing else is open: the data folder (or its lock) cannot be written. The user is told
    // where and why, and may read the desk; nothing there is written.
    const fs::path dossier = dossiers_.dossierDonnees();
    const std::string raison = std::strerror(erreurVerrou_);
    journal("dossier des données impossible à écrire : " + (dossier / ".verrou").string() + " : " + raison);
    depot_.poserLectureSeule();
    if (!gtk_init_check()) return;
    AlertesGtk alertes;
    alertes.montrer({"Kavelo ne peut pas écrire dans le dossier de vos données.",
                     "« " + dossier.string() + " » : " + raison +
                         ". Vous pouvez consulter votre bureau, mais rien de ce que vous changez ne sera "
                         "enregistré. Vérifiez les droits de ce dossier et l’espace libre du disque, puis "
                         "relancez Kavelo.",
                     {"D’accord"}});
}

void Delegue::refuserSecondeInstance() {
    // The display is opened so that the activation carries this launch's startup token and
    // the running window may take the focus; an alert needs it too.
    bool affichage = gtk_init_check();
    Objet<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    bool instanceRepond = bus && attendreInstance(bus.get());
    if (instanceRepond) {
        // A launcher only talks to the running instance and never claims the name itself.
        g_application_set_flags(G_APPLICATION(app_), G_APPLICATION_IS_LAUNCHER);
        instanceRepond = g_application_register(G_APPLICATION(app_), nullptr, nullptr) &&
                         g_application_get_is_remote(G_APPLICATION(app_));
        if (instanceRepond) {
            g_application_activate(G_APPLICATION(app_));
            // The activation is sent asynchronously: it must have left before the process ends.
            g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
        }
    }
    bus = {}; // std::exit below runs no destructor
    if (!instanceRepond && affichage) {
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

namespace {

// etat.json read, checked and made into the start script on a worker thread, while the main
// loop goes on answering the desktop: a state of hundreds of megabytes takes seconds.
Depot::Lecture lireEtatSansBloquer(const fs::path& etat, std::string avant) {
    struct Attente {
        std::atomic<bool> finie{false};
        Depot::Lecture lecture;
    };
    auto attente = std::make_shared<Attente>();
    try {
        std::thread([attente, etat, avant = std::move(avant)]() mutable {
            attente->lecture = Depot::lireEtat(etat, std::move(avant));
            attente->finie = true;
            g_main_context_wakeup(nullptr);
        }).detach();
    } catch (const std::system_error&) {
        return Depot::lireEtat(etat, {}); // no thread to be had: read here
    }
    while (!attente->finie) g_main_context_iteration(nullptr, TRUE);
    return std::move(attente->lecture);
}

} // namespace

void Delegue::applicationDidFinishLaunching() {
    // The lock is already held: main() takes it before the application claims its name on
    // the bus, so that a name on the bus always means an instance that holds the data folder.
    nettoyerTemporaires(dossiers_, horloge_);
    // Links left in the page folder by a run that ended during a load; before the state is
    // read, since removing one changes the file's status.
    depot_.oublierPage();
    poserIcone();
    depot_.verifierDepart(alertes_, lireEtatSansBloquer(dossiers_.fichierEtat(), avantEtat()));
    poserMenu();
    construireFenetre();
    alertes_.poserParent(fenetre->fenetre());
    choixEnregistrement_ = std::make_unique<ChoixEnregistrementGtk>(fenetre->fenetre());
    rendu_ = std::make_unique<ImprimeurPdfGtk>(fenetre->web());
    servicePdf_ = std::make_unique<ServicePdf>(*choixEnregistrement_, *rendu_, alertes_, journal_, dossiers_);
    lanceurMail_ = lanceurMailGtk(fenetre->fenetre());
    // Lives as long as the process: a lightening still running as the application ends
    // posts its news through it.
    static FondGtk fond;
    depot_.poserFond(&fond);
    serviceMail_ = std::make_unique<ServiceMail>(
        ServiceMail::Ports{*servicePdf_, fond, *lanceurMail_, alertes_, *fenetre, revelerFichier}, journal_, dossiers_,
        horloge_);
    serviceAgenda_ = std::make_unique<ServiceAgenda>(magasin_, *this, journal_, [] {
        GDateTime* t = g_date_time_new_now_local();
        Jour j{g_date_time_get_year(t), g_date_time_get_month(t), g_date_time_get_day_of_month(t)};
        g_date_time_unref(t);
        return j;
    });
    charger();
    gtk_window_present(fenetre->fenetre());
    // The update controller, which may veil the window at once; its backup is the page's.
    static BlocageMisesAJour blocage(MisesAJour::partage());
    demarrerMisesAJour(
        fenetre->fenetre(), langueMac, parametresMiseAJour(),
        [this] { executer("window.taVero && window.taVero.enregistrer()"); }, [this] { validerMenus(); });
    poserBlocage(&blocage);
    // The copies handed to mail programs days ago have been read by now; off the start's path.
    enFond([maintenant = horloge_.maintenant()] { balayerCopiesMail(dossierCopiesMail(), maintenant); }, {});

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
