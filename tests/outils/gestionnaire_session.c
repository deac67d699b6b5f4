/* A desktop session manager of the tests' own. It owns org.gnome.SessionManager on the
   test's private bus and speaks the part of the session manager's client protocol that
   GtkApplication uses: RegisterClient and UnregisterClient, the client's private interface
   (QueryEndSession, EndSession, EndSessionResponse), Inhibit and Uninhibit.

   Logout(mode) ends the session as a desktop does: every client is asked whether the
   session may end (QueryEndSession); the logout is held until each has answered and no
   logout inhibitor is left (a client that leaves the bus takes its inhibitors with it);
   then it is released: the file SOURCE is copied to COPIE at that very moment, so that a
   test can tell what was on disk then, and the clients are told that the session ends
   (EndSession). When they have all answered or left, the program ends.

   Each step is one line on standard output, in the order it happens:
     pret, client <app id>, inhibition <flags> <reason>, levee, demande, reponse <0|1>,
     liberation, desinscription, parti, fin; "delai" when a step took too long.

   The test's bus is shared by the whole test run: only the application under test may
   register, so that ending its session never ends the other services on that bus.

   Usage: gestionnaire-session APPLICATION SOURCE COPIE */

#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

#define INHIBER_DECONNEXION 1u

static const char* kInterfaces =
    "<node>"
    " <interface name='org.gnome.SessionManager'>"
    "  <method name='RegisterClient'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "   <arg type='o' direction='out'/></method>"
    "  <method name='UnregisterClient'><arg type='o' direction='in'/></method>"
    "  <method name='Inhibit'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "   <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='u' direction='out'/></method>"
    "  <method name='Uninhibit'><arg type='u' direction='in'/></method>"
    "  <method name='IsInhibited'><arg type='u' direction='in'/><arg type='b' direction='out'/></method>"
    "  <method name='Logout'><arg type='u' direction='in'/></method>"
    " </interface>"
    " <interface name='org.gnome.SessionManager.ClientPrivate'>"
    "  <method name='EndSessionResponse'><arg type='b' direction='in'/><arg type='s' direction='in'/></method>"
    "  <signal name='Stop'/>"
    "  <signal name='QueryEndSession'><arg type='u'/></signal>"
    "  <signal name='EndSession'><arg type='u'/></signal>"
    "  <signal name='CancelEndSession'/>"
    " </interface>"
    "</node>";

typedef enum { EN_COURS, INTERROGATION, FIN_DE_SESSION } Phase;

typedef struct {
    char* chemin;
    char* nom; /* the client's unique bus name */
    guint objet;
    guint surveillance;
    gboolean repondu;
} Client;

typedef struct {
    guint cookie;
    char* nom;
    guint drapeaux;
} Inhibition;

static GDBusConnection* bus;
static GDBusNodeInfo* infos;
static GMainLoop* boucle;
static GList* clients;     /* Client* */
static GList* inhibitions; /* Inhibition* */
static Phase phase = EN_COURS;
static guint prochainClient = 1, prochainCookie = 1, delai;
static const char *application, *source, *copie;

static void dire(const char* format, ...) G_GNUC_PRINTF(1, 2);
static void dire(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    fflush(stdout);
}

static void oublierClient(Client* c) {
    clients = g_list_remove(clients, c);
    g_dbus_connection_unregister_object(bus, c->objet);
    g_bus_unwatch_name(c->surveillance);
    g_free(c->chemin);
    g_free(c->nom);
    g_free(c);
}

static void oublierInhibition(Inhibition* i) {
    inhibitions = g_list_remove(inhibitions, i);
    g_free(i->nom);
    g_free(i);
}

static void envoyer(const char* signal) {
    for (GList* l = clients; l; l = l->next) {
        Client* c = l->data;
        c->repondu = FALSE;
        g_dbus_connection_emit_signal(bus, c->nom, c->chemin, "org.gnome.SessionManager.ClientPrivate", signal,
                                      g_variant_new("(u)", 0u), NULL);
    }
}

static void avancer(void);

static gboolean surDelai(gpointer donnees) {
    (void)donnees;
    delai = 0;
    dire("delai");
    for (GList* l = clients; l; l = l->next) ((Client*)l->data)->repondu = TRUE;
    while (inhibitions) oublierInhibition(inhibitions->data);
    avancer();
    return G_SOURCE_REMOVE;
}

static void armerDelai(guint secondes) {
    if (delai) g_source_remove(delai);
    delai = g_timeout_add_seconds(secondes, surDelai, NULL);
}

static gboolean tousOntRepondu(void) {
    for (GList* l = clients; l; l = l->next)
        if (!((Client*)l->data)->repondu) return FALSE;
    return TRUE;
}

static gboolean deconnexionInhibee(void) {
    for (GList* l = inhibitions; l; l = l->next)
        if (((Inhibition*)l->data)->drapeaux & INHIBER_DECONNEXION) return TRUE;
    return FALSE;
}

/* Moves the end of the session on as far as the clients' answers and the inhibitors allow. */
static void avancer(void) {
    if (phase == INTERROGATION && tousOntRepondu() && !deconnexionInhibee()) {
        gchar* contenu = NULL;
        gsize n = 0;
        if (g_file_get_contents(source, &contenu, &n, NULL)) g_file_set_contents(copie, contenu, (gssize)n, NULL);
        g_free(contenu);
        dire("liberation");
        phase = FIN_DE_SESSION;
        envoyer("EndSession");
        armerDelai(10);
    }
    if (phase == FIN_DE_SESSION && tousOntRepondu()) {
        dire("fin");
        g_main_loop_quit(boucle);
    }
}

static void surDepart(GDBusConnection* connexion, const char* nom, gpointer donnees) {
    (void)connexion;
    (void)nom;
    Client* c = donnees;
    for (GList* l = inhibitions; l;) {
        Inhibition* i = l->data;
        l = l->next;
        if (g_strcmp0(i->nom, c->nom) == 0) oublierInhibition(i);
    }
    dire("parti");
    oublierClient(c);
    avancer();
}

static void appelClient(GDBusConnection* connexion, const char* expediteur, const char* chemin,
                        const char* interface, const char* methode, GVariant* parametres,
                        GDBusMethodInvocation* invocation, gpointer donnees) {
    (void)connexion;
    (void)expediteur;
    (void)chemin;
    (void)interface;
    Client* c = donnees;
    if (g_strcmp0(methode, "EndSessionResponse") == 0) {
        gboolean ok = FALSE;
        const char* raison = NULL;
        g_variant_get(parametres, "(b&s)", &ok, &raison);
        dire("reponse %d", ok ? 1 : 0);
        c->repondu = TRUE;
        g_dbus_method_invocation_return_value(invocation, NULL);
        avancer();
        return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", methode);
}

static const GDBusInterfaceVTable kClient = {appelClient, NULL, NULL, {0}};

static void appelGestionnaire(GDBusConnection* connexion, const char* expediteur, const char* chemin,
                              const char* interface, const char* methode, GVariant* parametres,
                              GDBusMethodInvocation* invocation, gpointer donnees) {
    (void)chemin;
    (void)interface;
    (void)donnees;
    if (g_strcmp0(methode, "RegisterClient") == 0) {
        const char *app = NULL, *demarrage = NULL;
        g_variant_get(parametres, "(&s&s)", &app, &demarrage);
        if (g_strcmp0(app, application) != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.gnome.SessionManager.Error.NotInitialized",
                                                       "this session manager serves one application");
            return;
        }
        Client* c = g_new0(Client, 1);
        c->chemin = g_strdup_printf("/org/gnome/SessionManager/Client%u", prochainClient++);
        c->nom = g_strdup(expediteur);
        c->objet = g_dbus_connection_register_object(connexion, c->chemin, infos->interfaces[1], &kClient, c, NULL,
                                                     NULL);
        c->surveillance = g_bus_watch_name_on_connection(connexion, expediteur, G_BUS_NAME_WATCHER_FLAGS_NONE, NULL,
                                                         surDepart, c, NULL);
        clients = g_list_append(clients, c);
        dire("client %s", app);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", c->chemin));
    } else if (g_strcmp0(methode, "UnregisterClient") == 0) {
        const char* objet = NULL;
        g_variant_get(parametres, "(&o)", &objet);
        for (GList* l = clients; l; l = l->next) {
            Client* c = l->data;
            if (g_strcmp0(c->chemin, objet) == 0) {
                dire("desinscription");
                oublierClient(c);
                break;
            }
        }
        g_dbus_method_invocation_return_value(invocation, NULL);
        avancer();
    } else if (g_strcmp0(methode, "Inhibit") == 0) {
        const char *app = NULL, *raison = NULL;
        guint fenetre = 0, drapeaux = 0;
        g_variant_get(parametres, "(&su&su)", &app, &fenetre, &raison, &drapeaux);
        Inhibition* i = g_new0(Inhibition, 1);
        i->cookie = prochainCookie++;
        i->nom = g_strdup(expediteur);
        i->drapeaux = drapeaux;
        inhibitions = g_list_append(inhibitions, i);
        dire("inhibition %u %s", drapeaux, raison);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", i->cookie));
    } else if (g_strcmp0(methode, "Uninhibit") == 0) {
        guint cookie = 0;
        g_variant_get(parametres, "(u)", &cookie);
        for (GList* l = inhibitions; l; l = l->next) {
            Inhibition* i = l->data;
            if (i->cookie == cookie) {
                oublierInhibition(i);
                dire("levee");
                break;
            }
        }
        g_dbus_method_invocation_return_value(invocation, NULL);
        avancer();
    } else if (g_strcmp0(methode, "IsInhibited") == 0) {
        guint drapeaux = 0;
        g_variant_get(parametres, "(u)", &drapeaux);
        gboolean inhibe = FALSE;
        for (GList* l = inhibitions; l; l = l->next) inhibe |= (((Inhibition*)l->data)->drapeaux & drapeaux) != 0;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", inhibe));
    } else if (g_strcmp0(methode, "Logout") == 0) {
        g_dbus_method_invocation_return_value(invocation, NULL);
        if (phase != EN_COURS) return;
        phase = INTERROGATION;
        dire("demande");
        envoyer("QueryEndSession");
        armerDelai(30);
        avancer();
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", methode);
    }
}

static const GDBusInterfaceVTable kGestionnaire = {appelGestionnaire, NULL, NULL, {0}};

static void surNom(GDBusConnection* connexion, const char* nom, gpointer donnees) {
    (void)connexion;
    (void)nom;
    (void)donnees;
    dire("pret");
}

static void surNomPerdu(GDBusConnection* connexion, const char* nom, gpointer donnees) {
    (void)connexion;
    (void)donnees;
    fprintf(stderr, "gestionnaire-session: %s is not ours\n", nom);
    g_main_loop_quit(boucle);
}

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    application = argv[1];
    source = argv[2];
    copie = argv[3];
    GError* erreur = NULL;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &erreur);
    if (!bus) {
        fprintf(stderr, "gestionnaire-session: %s\n", erreur->message);
        return 1;
    }
    infos = g_dbus_node_info_new_for_xml(kInterfaces, NULL);
    g_dbus_connection_register_object(bus, "/org/gnome/SessionManager", infos->interfaces[0], &kGestionnaire, NULL,
                                      NULL, NULL);
    boucle = g_main_loop_new(NULL, FALSE);
    g_bus_own_name_on_connection(bus, "org.gnome.SessionManager", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, surNom,
                                 surNomPerdu, NULL, NULL);
    g_main_loop_run(boucle);
    g_dbus_connection_flush_sync(bus, NULL, NULL);
    return 0;
}
