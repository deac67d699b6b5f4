#include <gtk/gtk.h>

#include "delegue.h"
#include "kavelo/config.h"
#include "langue.h"

using namespace kavelo;

namespace {

void surActivation(GApplication*, gpointer donnees) { static_cast<Delegue*>(donnees)->activer(); }

int executer(GtkApplication* app, Delegue& delegue) {
    g_signal_connect(app, "activate", G_CALLBACK(surActivation), &delegue);
    // No command-line option is read.
    return g_application_run(G_APPLICATION(app), 0, nullptr);
}

} // namespace

int main() {
    langueMac = langueDepuis(langueSysteme());

    GtkApplication* app = gtk_application_new(KAVELO_APP_ID, G_APPLICATION_DEFAULT_FLAGS);
    GError* erreur = nullptr;
    bool inscrite = g_application_register(G_APPLICATION(app), nullptr, &erreur);
    g_clear_error(&erreur);
    if (inscrite && g_application_get_is_remote(G_APPLICATION(app))) {
        // Another instance answers on the session bus. The lock still decides: only when
        // we cannot take it is this a second instance, and the running one comes forward.
        Delegue distant(app);
        if (!distant.prendreVerrou()) {
            g_application_activate(G_APPLICATION(app));
            distant.refuserSecondeInstance(true);
        }
        // The name on the bus belongs to a process that does not hold the data folder.
        // Run on our own; the lock already taken stays with this process.
        int verrou = distant.verrou;
        g_object_unref(app);
        app = gtk_application_new(KAVELO_APP_ID, G_APPLICATION_NON_UNIQUE);
        Delegue delegue(app);
        delegue.verrou = verrou;
        int statut = executer(app, delegue);
        g_object_unref(app);
        return statut;
    }
    if (!inscrite) {
        // No session bus: there is nobody to forward to, so run without uniqueness.
        g_object_unref(app);
        app = gtk_application_new(KAVELO_APP_ID, G_APPLICATION_NON_UNIQUE);
    }
    Delegue delegue(app);
    int statut = executer(app, delegue);
    g_object_unref(app);
    return statut;
}
