#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "delegue.h"
#include "gobjet.h"
#include "kavelo/config.h"
#include "langue.h"
#include "mises_a_jour_gtk.h"
#include "texte.h"

using namespace kavelo;

namespace {

void surActivation(GApplication*, gpointer donnees) { static_cast<Delegue*>(donnees)->activer(); }
void surFinDeSession(GtkApplication*, gpointer donnees) { static_cast<Delegue*>(donnees)->finDeSession(); }
void surArret(GApplication*, gpointer donnees) { static_cast<Delegue*>(donnees)->applicationWillTerminate(); }

// Whether the desktop's session manager answers on the session bus. GTK registers with it
// only then: elsewhere the attempt would only print a warning at each start.
bool gestionnaireSession(GDBusConnection* bus) {
    if (!bus) return false;
    Variante r = Variante::adopter(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.gnome.SessionManager"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr));
    gboolean present = FALSE;
    if (r) g_variant_get(r.get(), "(b)", &present);
    return present;
}

int executer(GtkApplication* app, Delegue& delegue) {
    // The application may outlive the delegate (its windows hold references to it): the
    // handlers carrying the delegate's address leave with the run.
    Connexions signaux;
    signaux.garder(app, g_signal_connect(app, "activate", G_CALLBACK(surActivation), &delegue));
    signaux.garder(app, g_signal_connect(app, "query-end", G_CALLBACK(surFinDeSession), &delegue));
    signaux.garder(app, g_signal_connect(app, "shutdown", G_CALLBACK(surArret), &delegue));
    // No command-line option is read.
    return g_application_run(G_APPLICATION(app), 0, nullptr);
}

} // namespace

int main() {
    langueMac = langueDepuis(langueSysteme());

    Objet<GtkApplication> app(gtk_application_new(KAVELO_APP_ID, G_APPLICATION_DEFAULT_FLAGS));
    auto delegue = std::make_unique<Delegue>(app.get());
    // The lock decides, before anything claims the application's name on the bus: the name's
    // owner therefore always holds the data folder, and a refused launch that finds no owner
    // yet knows that the holder is still starting and waits for it.
    if (!delegue->prendreVerrou()) {
        if (delegue->erreurVerrou() != 0) delegue->ouvrirEnLectureSeule();
        else delegue->refuserSecondeInstance();
    }
    // ICU loads its data and builds a date formatter the first time a log line or a file
    // name is dated. That is done once on a worker thread while GTK and WebKit start, so
    // that the page's first messages do not wait for it. Only the instance that holds the
    // lock does it: a refused one leaves at once.
    std::thread([] { (void)horodatage("yyyy-MM-dd HH:mm:ss", std::chrono::system_clock::now()); }).detach();

    // The application's own connection, kept open until it has registered on it.
    bool session = false;
    bool inscrite = false;
    {
        Objet<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        // Registered with the session, the application is asked before the desktop logs out,
        // while its display still exists, and can hold the logout until the page is saved.
        session = gestionnaireSession(bus.get());
        if (session) g_object_set(app.get(), "register-session", TRUE, nullptr);
        inscrite = g_application_register(G_APPLICATION(app.get()), nullptr, nullptr);
    }
    if (!inscrite || g_application_get_is_remote(G_APPLICATION(app.get()))) {
        // No session bus, or the name belongs to a process that does not hold this data
        // folder (another data folder on the same bus): run on our own, keeping the lock.
        int verrou = delegue->verrou;
        const int erreurVerrou = delegue->erreurVerrou();
        delegue.reset();
        app = {};
        app = Objet<GtkApplication>(gtk_application_new(KAVELO_APP_ID, G_APPLICATION_NON_UNIQUE));
        if (session) g_object_set(app.get(), "register-session", TRUE, nullptr);
        delegue = std::make_unique<Delegue>(app.get());
        delegue->verrou = verrou;
        if (erreurVerrou != 0) delegue->garderLectureSeule(erreurVerrou); // the user has been told
    }
    int statut = executer(app.get(), *delegue);
    app = {}; // before the delegate, as it always went
    // An installed update: its program starts in place of this one, once Quit has flushed
    // the page. The lock's descriptor is close-on-exec, so the new version takes the lock.
    if (const auto& relance = relanceDemandee()) {
        const char* arguments[] = {relance->c_str(), nullptr};
        ::execv(relance->c_str(), const_cast<char* const*>(arguments));
        delegue->journal("relance après la mise à jour impossible : " + relance->string());
    }
    return statut;
}
