/*
 * Hands a mail draft to the user's mail program by one of three routes, and shows a saved file in
 * the file manager. Each route has a probe that says whether it applies and an opening step that
 * reports nothing on success or an error text. An opening creates a shared Course, which the
 * program's exit, a bus signal, a portal reply and the time limit all try to end; the first one
 * decides. Bus requests, child exits and timers come back through GLib callbacks, so closures own
 * copies of what they need after the starting function has returned.
 */
#include "mail_gtk.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <libportal/portal.h>
#ifdef KAVELO_PORTAIL_GTK4
#include <libportal-gtk4/portal-gtk4.h>
#endif

#include "fond_gtk.h"
#include "gobjet.h"
#include "lanceurs.h"

namespace kavelo {

namespace fs = std::filesystem;

namespace {

using Fin = std::function<void(std::optional<std::string>)>;

// Accepts a null error or one without a message, so callers can pass on whatever GLib left them.
std::string texteErreur(const GError* e) { return e && e->message ? e->message : "erreur inconnue"; }

// One run of a mail program, ended once by whichever comes first: its own answer or the
// time limit. What the run set up (a signal subscription, a cancellable) is undone then.
struct Course {
    Fin fin;
    // GLib source id of the time limit; 0 means no timer is pending and there is nothing to
    // remove.
    guint minuterie = 0;
    bool termine = false;
    // Steps run in the order they were added when the run ends, before the caller hears the
    // result.
    std::vector<std::function<void()>> defaire;

    // The flag is set before the undo steps run: cancelling a portal request makes its callback
    // come back here later, and it must find the run ended. No error means success.
    void terminer(std::optional<std::string> erreur) {
        if (termine) return;
        termine = true;
        if (minuterie) g_source_remove(minuterie);
        minuterie = 0;
        for (auto& d : defaire) d();
        defaire.clear();
        // Taken out of the run first: a child watch can hold the Course long after this, and what
        // the callback captured need not live that long.
        auto f = std::move(fin);
        f(std::move(erreur));
    }
};
using CoursePartagee = std::shared_ptr<Course>;

// Must come before the program is launched, so that the waiting for the bus counts against the
// limit too. The pending timer owns a reference to the run, which keeps it alive until it ends
// even if no other callback holds it; removing the timer frees that reference.
CoursePartagee commencer(Fin fin, const std::string& programme) {
    auto c = std::make_shared<Course>();
    c->fin = std::move(fin);
    auto delai = delaiMail();
    struct Limite {
        CoursePartagee course;
        std::string message;
    };
    // Whole seconds, for the message only: the default limit arms the timer with 20000 ms and the
    // text says 20.
    auto secondes = std::chrono::duration_cast<std::chrono::seconds>(delai).count();
    c->minuterie = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delai.count()),
        +[](gpointer d) -> gboolean {
            auto* l = static_cast<Limite*>(d);
            // The return value already removes this source, so the id is cleared to keep terminer
            // from removing it as well.
            l->course->minuterie = 0;
            l->course->terminer(l->message);
            return G_SOURCE_REMOVE;
        },
        new Limite{c, programme + " n'a pas répondu dans les " + std::to_string(secondes) + " secondes"},
        detruire<Limite>);
    return c;
}

// Runs in the child between fork and exec, where only async-signal-safe calls are allowed; setsid
// is one of them.
void enNouvelleSession(gpointer) {
    // The mail program is the user's, not a part of Kavelo: a signal sent to Kavelo's
    // process group (a terminal's Ctrl+C) must not close it with its draft.
    (void)::setsid();
}

// Starts a program with an argument vector, never through a shell; `sortie` gets its wait
// status when it ends. Nothing on success, else the spawn error.
std::optional<std::string> demarrer(const std::vector<std::string>& commande, bool silencieux,
                                    std::function<void(int)> sortie) {
    // The pointers borrow the strings of `commande`, which outlives the spawn call. The const_cast
    // only satisfies the char** signature, and the list must end with a null pointer.
    std::vector<char*> argv;
    argv.reserve(commande.size() + 1);
    for (const auto& a : commande) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Without G_SPAWN_DO_NOT_REAP_CHILD, GLib would reap the child itself and the watch below
    // would have no status to report.
    auto drapeaux = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                (silencieux ? G_SPAWN_STDERR_TO_DEV_NULL : 0));
    GPid pid = 0;
    Erreur erreur;
    // On failure no watch is installed and `sortie` is never called, so the caller has to end its
    // run with the returned text.
    if (!g_spawn_async(nullptr, argv.data(), nullptr, drapeaux, enNouvelleSession, nullptr, &pid, erreur.sortie()))
        return texteErreur(erreur.get());
    using Sortie = std::function<void(int)>;
    // The watch fires from the main loop when the child exits. It owns the heap copy of `sortie`,
    // freed by detruire once the source is gone.
    g_child_watch_add_full(
        G_PRIORITY_DEFAULT, pid,
        +[](GPid p, gint statut, gpointer d) {
            g_spawn_close_pid(p);
            (*static_cast<Sortie*>(d))(statut);
        },
        new Sortie(std::move(sortie)), detruire<Sortie>);
    return std::nullopt;
}

// The failure of a program's exit, or nothing when it exited with 0.
std::optional<std::string> issue(const std::string& programme, int statut,
                                 std::string (*sens)(int code) = nullptr) {
    // `statut` is the raw wait status, not the exit code. On Linux an xdg-email that exits with 3
    // gives 768; WEXITSTATUS brings back 3, and the text becomes "xdg-email a quitté avec le code
    // 3 (aucun programme de messagerie)".
    if (WIFEXITED(statut)) {
        int code = WEXITSTATUS(statut);
        if (code == 0) return std::nullopt;
        std::string texte = programme + " a quitté avec le code " + std::to_string(code);
        if (sens) texte += " (" + sens(code) + ")";
        return texte;
    }
    if (WIFSIGNALED(statut)) return programme + " a été arrêté par le signal " + std::to_string(WTERMSIG(statut));
    return programme + " s'est arrêté";
}

// The exit codes xdg-utils document.
std::string sensXdg(int code) {
    switch (code) {
    case 1: return "erreur de syntaxe";
    case 2: return "fichier introuvable";
    case 3: return "aucun programme de messagerie";
    case 4: return "le programme de messagerie a échoué";
    case 5: return "fichier illisible";
    default: return "erreur inconnue";
    }
}

// The session bus, asked for without blocking.
void busSession(std::function<void(GDBusConnection*, const GError*)> suite) {
    using Suite = std::function<void(GDBusConnection*, const GError*)>;
    // The connection and the error are lent to `suite` for the length of the call; a null
    // connection means the bus could not be reached. Code that needs the connection later must
    // take its own reference.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, +[](GObject*, GAsyncResult* r, gpointer d) {
        std::unique_ptr<Suite> s(static_cast<Suite*>(d));
        Erreur erreur;
        Objet<GDBusConnection> bus(g_bus_get_finish(r, erreur.sortie()));
        (*s)(bus.get(), erreur.get());
    }, new Suite(std::move(suite)));
}

// Thunderbird, when it is the default mailto handler. Its launcher hands the draft to a
// Thunderbird already running and exits within a second; when none runs, the launcher
// becomes Thunderbird and never exits while the user works, so its name on the session bus
// (org.mozilla.thunderbird.<profile>) appearing is the sign that it took the draft.
class VoieThunderbird final : public VoieMail {
public:
    ClientMail client() const override { return ClientMail::thunderbird; }
    bool corpsEnFichier() const override { return true; }

    // The default handler is looked up in the work function, which writes only the shared string;
    // the member changes in the follow-up function. A string still empty there means that
    // Thunderbird is not the handler, which is why a missing command line is replaced by a plain
    // program name.
    void sonder(const Brouillon&, std::function<void(bool)> reponse) override {
        auto exec = std::make_shared<std::string>();
        enFond(
            [exec] {
                Objet<GAppInfo> app(g_app_info_get_default_for_uri_scheme("mailto"));
                if (!app) return;
                const char* id = g_app_info_get_id(app.get());
                const char* programme = g_app_info_get_executable(app.get());
                if (!estThunderbird(id ? id : "", programme ? programme : "")) return;
                const char* ligne = g_app_info_get_commandline(app.get());
                *exec = ligne ? ligne : "thunderbird";
            },
            [this, exec, reponse = std::move(reponse)] {
                if (!exec->empty()) exec_ = *exec;
                reponse(!exec->empty());
            });
    }

    // Four events can end this run: the bus name appearing, the launcher exiting, a failed start
    // and the time limit. Without a bus the other three remain.
    void ouvrir(const EnvoiMail& envoi, Fin fin) override {
        auto course = commencer(std::move(fin), "Thunderbird");
        auto commande = commandeThunderbird(exec_, argumentCompose(envoi.brouillon, envoi.fichierCorps));
        busSession([course, commande](GDBusConnection* bus, const GError*) {
            // The limit may have passed while the bus was being reached; starting the program now
            // would open a draft already reported as failed.
            if (course->termine) return;
            if (bus) {
                using Rappel = std::weak_ptr<Course>;
                // Subscribed before the launch so that a quick start is not missed. The namespace
                // match accepts org.mozilla.thunderbird and names below it such as
                // org.mozilla.thunderbird.abc, but not org.mozilla.thunderbird2. The handler holds
                // the run weakly, so the subscription does not keep it alive.
                guint abonnement = g_dbus_connection_signal_subscribe(
                    bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
                    "org.mozilla.thunderbird", G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
                    +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* p,
                        gpointer d) {
                        const gchar *nom = nullptr, *avant = nullptr, *apres = nullptr;
                        g_variant_get(p, "(&s&s&s)", &nom, &avant, &apres);
                        // The signal carries the name, its old owner and its new owner. Only an
                        // appearance counts: old "" and new ":1.84" ends the run, while old
                        // ":1.84" and new "" is a departure and is ignored.
                        if (*avant != '\0' || *apres == '\0') return;
                        if (auto c = static_cast<Rappel*>(d)->lock()) c->terminer(std::nullopt);
                    },
                    new Rappel(course), detruire<Rappel>);
                // `bus` is only lent to this function, while the unsubscribing happens later and
                // needs the same connection. The shared pointer makes the closure copyable, as
                // std::function requires.
                auto connexion = Objet<GDBusConnection>::prendre(bus);
                auto tenue = std::make_shared<Objet<GDBusConnection>>(std::move(connexion));
                course->defaire.emplace_back(
                    [tenue, abonnement] { g_dbus_connection_signal_unsubscribe(tenue->get(), abonnement); });
            }
            auto erreur = demarrer(commande, true, [course](int statut) {
                // A launcher that became Thunderbird ends with it, long after the draft.
                course->terminer(issue("Thunderbird", statut));
            });
            if (erreur) course->terminer("Thunderbird ne démarre pas : " + *erreur);
        });
    }

private:
    // Command line found by the last probe that said yes; ouvrir falls back on this initial value
    // when there was none.
    std::string exec_ = "thunderbird";
};

// The desktop's Email portal, when the session bus has one: Evolution, KDE's programs.
class VoiePortail final : public VoieMail {
public:
    explicit VoiePortail(GtkWindow* parent) : parent_(parent) {}
    ClientMail client() const override { return ClientMail::portail; }

    // A draft the portal cannot take is answered at once, without touching the bus. Otherwise the
    // answer comes later, after a call that waits at most delaiMail().
    void sonder(const Brouillon& brouillon, std::function<void(bool)> reponse) override {
        if (!portailAccepte(brouillon)) {
            reponse(false);
            return;
        }
        // Mutable because the answer callback is moved on into the heap copy that the D-Bus reply
        // will own and free.
        busSession([reponse = std::move(reponse)](GDBusConnection* bus, const GError*) mutable {
            if (!bus) {
                reponse(false);
                return;
            }
            using Reponse = std::function<void(bool)>;
            // Asking for the interface's version starts the portal when it is activatable,
            // and fails when none exists or it has no Email interface.
            g_dbus_connection_call(
                bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.freedesktop.portal.Email", "version"), G_VARIANT_TYPE("(v)"),
                G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(delaiMail().count()), nullptr,
                +[](GObject* source, GAsyncResult* r, gpointer d) {
                    std::unique_ptr<Reponse> rep(static_cast<Reponse*>(d));
                    // The version itself is not read: getting any reply proves that the interface
                    // exists, and a null result is a no.
                    Variante v = Variante::adopter(
                        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), r, nullptr));
                    (*rep)(static_cast<bool>(v));
                },
                new Reponse(std::move(reponse)));
        });
    }

    void ouvrir(const EnvoiMail& envoi, Fin fin) override {
        auto course = commencer(std::move(fin), "Le portail de messagerie");
        auto annulation = std::make_shared<Objet<GCancellable>>(g_cancellable_new());
        // Withdraws the request when the time limit ends the run. After a normal answer the call
        // is already over and the cancelling has nothing left to stop.
        course->defaire.emplace_back([annulation] { g_cancellable_cancel(annulation->get()); });
        Objet<XdpPortal> portail(xdp_portal_new());
        const Brouillon& b = envoi.brouillon;
        // Both arrays are null-terminated and borrow their strings from the draft, which must stay
        // alive through the compose call below.
        std::vector<const char*> adresses = {b.a.c_str(), nullptr};
        std::vector<const char*> pieces;
        pieces.reserve(b.pieces.size() + 1);
        for (const auto& p : b.pieces) pieces.push_back(p.c_str());
        pieces.push_back(nullptr);
        // Stays null when the GTK 4 portal library is not built in or no window was given; the
        // request then names no parent window.
        XdpParent* parent = nullptr;
#ifdef KAVELO_PORTAIL_GTK4
        if (parent_) parent = xdp_parent_new_gtk(parent_);
#endif
        // Keeps the portal object and the run alive until the reply arrives.
        struct Appel {
            CoursePartagee course;
            Objet<XdpPortal> portail;
        };
        // Read before the call because `portail` is moved into Appel among the same call's
        // arguments, whose evaluation order is unspecified: calling get() there could find it
        // already emptied.
        XdpPortal* p = portail.get();
        // An empty recipient, subject or body is passed as null, so that it counts as absent. The
        // two nulls after the addresses are the cc and bcc lists.
        xdp_portal_compose_email(
            p, parent, b.a.empty() ? nullptr : adresses.data(), nullptr, nullptr,
            b.objet.empty() ? nullptr : b.objet.c_str(), b.corps.empty() ? nullptr : b.corps.c_str(), pieces.data(),
            XDP_EMAIL_FLAG_NONE, annulation->get(),
            +[](GObject* source, GAsyncResult* r, gpointer d) {
                std::unique_ptr<Appel> appel(static_cast<Appel*>(d));
                Erreur erreur;
                if (xdp_portal_compose_email_finish(XDP_PORTAL(source), r, erreur.sortie()))
                    appel->course->terminer(std::nullopt);
                else
                    appel->course->terminer("le portail de messagerie a refusé : " + texteErreur(erreur.get()));
            },
            new Appel{course, std::move(portail)});
#ifdef KAVELO_PORTAIL_GTK4
        if (parent) xdp_parent_free(parent);
#endif
    }

private:
    // Borrowed and possibly null; read only when the GTK 4 portal support is compiled in, hence
    // the attribute.
    [[maybe_unused]] GtkWindow* parent_;
};

// xdg-email, the desktop's own way to the default mail program, through a mailto URL.
class VoieXdgEmail final : public VoieMail {
public:
    ClientMail client() const override { return ClientMail::xdgEmail; }

    // Says yes without checking that xdg-email is installed; a missing program shows up in ouvrir
    // as a failed start.
    void sonder(const Brouillon&, std::function<void(bool)> reponse) override { reponse(true); }

    void ouvrir(const EnvoiMail& envoi, Fin fin) override {
        auto course = commencer(std::move(fin), "xdg-email");
        // xdg-email returns when the mail program it started has taken the URL (or, for
        // some programs, when the program ends: the time limit then speaks).
        auto erreur = demarrer(argumentsXdgEmail(envoi.brouillon), false, [course](int statut) {
            course->terminer(issue("xdg-email", statut, sensXdg));
        });
        // demarrer installed no child watch in this case, so the run is ended here instead of
        // waiting for the limit.
        if (erreur) course->terminer("xdg-email ne démarre pas : " + *erreur);
    }
};

} // namespace

// Used both as the limit of a run and as the timeout of the portal probe.
std::chrono::milliseconds delaiMail() { return delaiEnvironnement("KAVELO_DELAI_MAIL", std::chrono::seconds(20)); }

// The order of the list matters: the specific Thunderbird route comes first, and xdg-email, whose
// probe accepts every draft, comes last so that it does not hide the others. `parent` is kept as a
// plain pointer by the portal route.
std::unique_ptr<LanceurMail> lanceurMailGtk(GtkWindow* parent) {
    std::vector<std::unique_ptr<VoieMail>> voies;
    voies.push_back(std::make_unique<VoieThunderbird>());
    voies.push_back(std::make_unique<VoiePortail>(parent));
    voies.push_back(std::make_unique<VoieXdgEmail>());
    return std::make_unique<ChaineMail>(std::move(voies), dossierCopiesMail(), enFond);
}

void revelerFichier(const fs::path& fichier) {
    // A path with no file URI, such as a relative one, gives an empty string instead of a null
    // pointer.
    auto versUri = [](const fs::path& p) {
        Chaine u(g_filename_to_uri(p.c_str(), nullptr, nullptr));
        return std::string(u ? u.get() : "");
    };
    std::string uri = versUri(fichier);
    std::string dossier = versUri(fichier.parent_path());
    // Holds its own copy of the folder's URI, since it may run from a callback after this function
    // has returned.
    auto ouvrirDossier = [dossier] {
        g_app_info_launch_default_for_uri_async(dossier.c_str(), nullptr, nullptr,
            +[](GObject*, GAsyncResult* r, gpointer) {
                Erreur erreur;
                // Nobody waits for this result, so a failure is only logged.
                if (!g_app_info_launch_default_for_uri_finish(r, erreur.sortie()))
                    g_message("dossier non ouvert : %s", texteErreur(erreur.get()).c_str());
            }, nullptr);
    };
    busSession([uri, ouvrirDossier](GDBusConnection* bus, const GError*) {
        if (!bus) {
            ouvrirDossier();
            return;
        }
        using Repli = std::function<void()>;
        const gchar* uris[] = {uri.c_str(), nullptr};
        // The variant copies the strings, so the local array may go away before the reply. The
        // call gives up after 10000 ms, and that counts as a failure like any other.
        g_dbus_connection_call(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
            +[](GObject* source, GAsyncResult* r, gpointer d) {
                std::unique_ptr<Repli> repli(static_cast<Repli*>(d));
                Variante v = Variante::adopter(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), r, nullptr));
                // Only a missing reply triggers the fallback; what the file manager answers is not
                // looked at.
                if (!v) (*repli)();
            },
            new Repli(ouvrirDossier));
    });
}

} // namespace kavelo
