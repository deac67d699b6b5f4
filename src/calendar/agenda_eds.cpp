#include "agenda_eds.h"

#include <cstdlib>
#include <map>
#include <memory>

#include <libecal/libecal.h>
#include <libedataserver/libedataserver.h>

namespace kavelo {

struct MagasinEds::Etat {
    std::chrono::milliseconds delai{};
    ESourceRegistry* registre = nullptr;
    ECalClient* client = nullptr;
    // The events as last read, by uid, with our own writes since applied: a change keeps
    // everything the user added to them.
    std::map<std::string, ICalComponent*> composants;
    // The calendar's revision (which the service changes with every change, whoever makes
    // it) that `composants` reflects; empty when they must be read again. Reading the
    // revision costs nothing: the client holds it, kept current by the service.
    std::string revisionConnue;

    void oublierComposants() {
        for (auto& [uid, c] : composants) g_object_unref(c);
        composants.clear();
        revisionConnue.clear();
    }
    void garderComposant(ICalComponent* ic) { // takes a reference
        const char* uid = i_cal_component_get_uid(ic);
        if (!uid) {
            g_object_unref(ic);
            return;
        }
        auto& place = composants[uid];
        if (place) g_object_unref(place);
        place = ic;
    }
    std::string revision() const {
        gchar* r = nullptr;
        if (!client || !e_client_get_backend_property_sync(E_CLIENT(client), CLIENT_BACKEND_PROPERTY_REVISION, &r,
                                                           nullptr, nullptr))
            return {};
        std::string v = r ? r : "";
        g_free(r);
        return v;
    }
    ~Etat() {
        oublierComposants();
        if (client) g_object_unref(client);
        if (registre) g_object_unref(registre);
    }
};

namespace {

using Etat = MagasinEds::Etat;

std::string message(const GError* e) { return e && e->message ? e->message : "erreur inconnue"; }

// One call under way, answered exactly once: by its work, or by the time limit, after
// which whatever the service answers is dropped.
template <class R>
struct Appel {
    std::shared_ptr<Etat> etat;
    std::function<void(R)> fin;
    R auDelai;
    GCancellable* annulation = g_cancellable_new();
    guint minuterie = 0;
    bool fini = false;

    void finir(R r) {
        if (fini) return;
        fini = true;
        if (minuterie) g_source_remove(minuterie);
        minuterie = 0;
        g_cancellable_cancel(annulation);
        auto f = std::move(fin);
        f(std::move(r));
    }
    ~Appel() { g_object_unref(annulation); }
};

template <class R>
using P = std::shared_ptr<Appel<R>>;

template <class R>
gpointer garder(const P<R>& a) {
    return new P<R>(a);
}
template <class R>
P<R> prendre(gpointer d) {
    std::unique_ptr<P<R>> p(static_cast<P<R>*>(d));
    return *p;
}

template <class R>
P<R> commencer(const std::shared_ptr<Etat>& etat, std::function<void(R)> fin, R auDelai) {
    auto a = std::make_shared<Appel<R>>();
    a->etat = etat;
    a->fin = std::move(fin);
    a->auDelai = std::move(auDelai);
    a->minuterie = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(etat->delai.count()),
        +[](gpointer d) -> gboolean {
            auto& appel = *static_cast<P<R>*>(d);
            appel->minuterie = 0;
            appel->finir(appel->auDelai);
            return G_SOURCE_REMOVE;
        },
        garder(a), +[](gpointer d) { delete static_cast<P<R>*>(d); });
    return a;
}

using Lecture = MagasinAgenda::Lecture;
using PL = P<Lecture>;
using Erreurs = std::vector<std::string>;
using PE = P<Erreurs>;

Lecture calendrierImpossible(std::string ligne) { return {true, false, {}, std::move(ligne)}; }

Jour jourDe(ICalTime* t) {
    return {i_cal_time_get_year(t), i_cal_time_get_month(t), i_cal_time_get_day(t)};
}

Evenement evenementDe(ICalComponent* ic) {
    Evenement e;
    if (const char* uid = i_cal_component_get_uid(ic)) e.uid = uid;
    if (ICalProperty* p = i_cal_component_get_first_property(ic, I_CAL_URL_PROPERTY)) {
        if (const char* url = i_cal_property_get_url(p)) e.url = url;
        g_object_unref(p);
    }
    if (ICalTime* t = i_cal_component_get_dtstart(ic)) {
        e.debut = jourDe(t);
        g_object_unref(t);
    }
    e.finExclusive = lendemain(e.debut);
    if (ICalTime* t = i_cal_component_get_dtend(ic)) {
        if (!i_cal_time_is_null_time(t)) e.finExclusive = jourDe(t);
        g_object_unref(t);
    }
    if (const char* s = i_cal_component_get_summary(ic)) e.titre = s;
    if (const char* d = i_cal_component_get_description(ic)) e.notes = d;
    return e;
}

ICalTime* date(Jour j) {
    ICalTime* t = i_cal_time_new_null_time();
    i_cal_time_set_date(t, j.annee, j.mois, j.jour);
    i_cal_time_set_is_date(t, TRUE);
    return t;
}

void retirer(ICalComponent* ic, ICalPropertyKind type) {
    while (ICalProperty* p = i_cal_component_get_first_property(ic, type)) {
        i_cal_component_remove_property(ic, p);
        g_object_unref(p);
    }
}

// The fields the shell owns, put on a copy of the event as it was read: its location,
// alarms, attendees and the rest stay as the user left them.
ICalComponent* modifie(ICalComponent* origine, const Evenement& e) {
    ICalComponent* ic = i_cal_component_clone(origine);
    ICalTime* debut = date(e.debut);
    ICalTime* fin = date(e.finExclusive);
    retirer(ic, I_CAL_DTSTART_PROPERTY);
    retirer(ic, I_CAL_DTEND_PROPERTY);
    retirer(ic, I_CAL_DURATION_PROPERTY);
    i_cal_component_set_dtstart(ic, debut);
    i_cal_component_set_dtend(ic, fin);
    g_object_unref(debut);
    g_object_unref(fin);
    i_cal_component_set_summary(ic, e.titre.c_str());
    retirer(ic, I_CAL_DESCRIPTION_PROPERTY);
    if (e.notes) i_cal_component_set_description(ic, e.notes->c_str());
    retirer(ic, I_CAL_URL_PROPERTY);
    i_cal_component_take_property(ic, i_cal_property_new_url(e.url.c_str()));
    return ic;
}

void lireEvenements(const PL& a);
void lireOuReprendre(const PL& a);

void connecter(const PL& a, std::vector<ESource*> sources, size_t i);

// The first enabled calendar named "Kavelo" that allows changes, in the registry's order;
// a read-only one is passed over. None: a new local one.
void trouverCalendrier(const PL& a) {
    if (a->etat->client) {
        lireEvenements(a);
        return;
    }
    std::vector<ESource*> sources;
    GList* liste = e_source_registry_list_enabled(a->etat->registre, E_SOURCE_EXTENSION_CALENDAR);
    for (GList* l = liste; l; l = l->next) {
        auto* s = E_SOURCE(l->data);
        if (g_strcmp0(e_source_get_display_name(s), "Kavelo") == 0) sources.push_back(E_SOURCE(g_object_ref(s)));
    }
    g_list_free_full(liste, g_object_unref);
    connecter(a, std::move(sources), 0);
}

void creerCalendrier(const PL& a);

void connecter(const PL& a, std::vector<ESource*> sources, size_t i) {
    if (i == sources.size()) {
        for (ESource* s : sources) g_object_unref(s);
        creerCalendrier(a);
        return;
    }
    struct Essai {
        PL a;
        std::vector<ESource*> sources;
        size_t i;
    };
    // A local calendar never reports itself connected: waiting for that would cost the
    // whole wait, and waiting forever is the documented way not to.
    ESource* source = sources[i]; // before the list moves into the call's data
    e_cal_client_connect(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, static_cast<guint32>(-1), a->annulation,
                         +[](GObject*, GAsyncResult* r, gpointer d) {
                             std::unique_ptr<Essai> e(static_cast<Essai*>(d));
                             GError* erreur = nullptr;
                             EClient* client = e_cal_client_connect_finish(r, &erreur);
                             g_clear_error(&erreur);
                             if (e->a->fini) {
                                 if (client) g_object_unref(client);
                                 for (ESource* s : e->sources) g_object_unref(s);
                                 return;
                             }
                             if (client && !e_client_is_readonly(client)) {
                                 for (ESource* s : e->sources) g_object_unref(s);
                                 e->a->etat->client = E_CAL_CLIENT(client);
                                 lireEvenements(e->a);
                                 return;
                             }
                             if (client) g_object_unref(client);
                             connecter(e->a, std::move(e->sources), e->i + 1);
                         },
                         new Essai{a, std::move(sources), i});
}

// The calendar service keeps a registry of its own, which learns of a new calendar a
// moment after ours: until then it answers that no calendar has that UID. A just-created
// calendar is therefore tried again a few times, a quarter of a second apart.
constexpr int kEssaisNouveau = 20;

void connecterNouveau(const PL& a, ESource* source, int reste) {
    struct Nouveau {
        PL a;
        ESource* source;
        int reste;
    };
    e_cal_client_connect(
        source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, static_cast<guint32>(-1), a->annulation,
        +[](GObject*, GAsyncResult* r, gpointer d) {
            std::unique_ptr<Nouveau> n(static_cast<Nouveau*>(d));
            GError* e = nullptr;
            EClient* client = e_cal_client_connect_finish(r, &e);
            if (n->a->fini) {
                if (client) g_object_unref(client);
                g_clear_error(&e);
                g_object_unref(n->source);
                return;
            }
            if (!client && n->reste > 0 && !g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                g_clear_error(&e);
                g_timeout_add_full(G_PRIORITY_DEFAULT, 250, +[](gpointer d2) -> gboolean {
                    const auto* m = static_cast<const Nouveau*>(d2);
                    if (!m->a->fini) connecterNouveau(m->a, m->source, m->reste - 1);
                    return G_SOURCE_REMOVE;
                }, n.release(), +[](gpointer d2) {
                    std::unique_ptr<Nouveau> m(static_cast<Nouveau*>(d2));
                    g_object_unref(m->source);
                });
                return;
            }
            g_object_unref(n->source);
            if (!client || e_client_is_readonly(client)) {
                n->a->finir(calendrierImpossible("calendrier Kavelo impossible : " +
                                                 (client ? std::string("en lecture seule") : message(e))));
                if (client) g_object_unref(client);
                g_clear_error(&e);
                return;
            }
            n->a->etat->client = E_CAL_CLIENT(client);
            lireEvenements(n->a);
        },
        new Nouveau{a, E_SOURCE(g_object_ref(source)), reste});
}

void creerCalendrier(const PL& a) {
    GError* erreur = nullptr;
    ESource* source = e_source_new(nullptr, nullptr, &erreur);
    if (!source) {
        a->finir(calendrierImpossible("calendrier Kavelo impossible : " + message(erreur)));
        g_clear_error(&erreur);
        return;
    }
    e_source_set_display_name(source, "Kavelo");
    e_source_set_parent(source, "local-stub");
    auto* calendrier = static_cast<ESourceBackend*>(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
    e_source_backend_set_backend_name(calendrier, "local");
    e_source_selectable_set_color(E_SOURCE_SELECTABLE(calendrier), "#E9501D");
    struct Creation {
        PL a;
        ESource* source;
    };
    e_source_registry_commit_source(
        a->etat->registre, source, a->annulation,
        +[](GObject* registre, GAsyncResult* r, gpointer d) {
            std::unique_ptr<Creation> c(static_cast<Creation*>(d));
            GError* err = nullptr;
            const bool ok = e_source_registry_commit_source_finish(E_SOURCE_REGISTRY(registre), r, &err);
            if (c->a->fini) {
                g_clear_error(&err);
                g_object_unref(c->source);
                return;
            }
            if (!ok) {
                c->a->finir(calendrierImpossible("calendrier Kavelo impossible : " + message(err)));
                g_clear_error(&err);
                g_object_unref(c->source);
                return;
            }
            ESource* inscrite = e_source_registry_ref_source(E_SOURCE_REGISTRY(registre), e_source_get_uid(c->source));
            g_object_unref(c->source);
            if (!inscrite) {
                c->a->finir(calendrierImpossible("calendrier Kavelo impossible : absent du registre"));
                return;
            }
            connecterNouveau(c->a, inscrite, kEssaisNouveau);
            g_object_unref(inscrite);
        },
        new Creation{a, source});
}

Lecture lectureDuCache(const Etat& etat) {
    Lecture l{true, true, {}, {}};
    l.evenements.reserve(etat.composants.size());
    for (const auto& [uid, ic] : etat.composants) l.evenements.push_back(evenementDe(ic));
    return l;
}

struct LectureListe {
    PL a;
    std::string revision; // the calendar's revision before the list was asked for
};

// Every event of the calendar: the query language cannot select on URL, so the plan's
// events are picked in code; and matching never depends on dates. The components are kept
// as they came, copied only for the few that change. When nothing changed the calendar
// since it was last read (its revision says so), the events kept are the answer: looked
// at once what the service already sent (a change of revision among it) has been handled.
void lireEvenements(const PL& a) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer d) -> gboolean {
            const PL& ap = *static_cast<PL*>(d);
            if (!ap->fini) lireOuReprendre(ap);
            return G_SOURCE_REMOVE;
        },
        garder(a), +[](gpointer d) { delete static_cast<PL*>(d); });
}

void lireOuReprendre(const PL& a) {
    if (!a->etat->client) {
        trouverCalendrier(a);
        return;
    }
    const std::string revision = a->etat->revision();
    if (!revision.empty() && revision == a->etat->revisionConnue) {
        a->finir(lectureDuCache(*a->etat));
        return;
    }
    e_cal_client_get_object_list(
        a->etat->client, "#t", a->annulation,
        +[](GObject* client, GAsyncResult* r, gpointer d) {
            std::unique_ptr<LectureListe> ll(static_cast<LectureListe*>(d));
            PL ap = ll->a;
            GSList* comps = nullptr;
            GError* erreur = nullptr;
            const bool ok = e_cal_client_get_object_list_finish(E_CAL_CLIENT(client), r, &comps, &erreur);
            if (ap->fini) {
                g_slist_free_full(comps, g_object_unref);
                g_clear_error(&erreur);
                return;
            }
            if (!ok) {
                // The calendar may have been deleted: it is looked for again next time.
                g_clear_object(&ap->etat->client);
                ap->etat->oublierComposants();
                ap->finir(calendrierImpossible("agenda : " + message(erreur)));
                g_clear_error(&erreur);
                return;
            }
            ap->etat->oublierComposants();
            for (GSList* s = comps; s; s = s->next) ap->etat->garderComposant(static_cast<ICalComponent*>(s->data));
            g_slist_free(comps); // the references are kept
            // A change made while the list was under way changed the revision since: the
            // next reading reads again.
            ap->etat->revisionConnue = ll->revision;
            // The events kept are the answer, as they will be while nothing changes: each
            // reading sees them in the same order.
            ap->finir(lectureDuCache(*ap->etat));
        },
        new LectureListe{a, revision});
}

// ---- Writing: creations, then changes, then removals.

struct Ecriture {
    PE a;
    GSList* creations = nullptr;     // ICalComponent
    GSList* modifications = nullptr; // ICalComponent
    GSList* suppressions = nullptr;  // ECalComponentId
    Erreurs erreurs;
    // Whether the events kept matched the calendar when the writing began.
    bool cacheAJour = false;
    ~Ecriture() {
        g_slist_free_full(creations, g_object_unref);
        g_slist_free_full(modifications, g_object_unref);
        g_slist_free_full(suppressions, reinterpret_cast<GDestroyNotify>(e_cal_component_id_free));
    }
};
using PEc = std::shared_ptr<Ecriture>;

void etapeEcriture(const PEc& w, int etape);

// What was written, applied to the events kept, so that the next synchronisation need not
// read the calendar again; unless something failed, or the calendar changed under us, or
// the service has not yet told the new revision: then it does.
void retenir(const Ecriture& w) {
    Etat& etat = *w.a->etat;
    const std::string avant = etat.revisionConnue;
    if (!w.cacheAJour || !w.erreurs.empty()) {
        etat.oublierComposants();
        return;
    }
    for (GSList* l = w.creations; l; l = l->next) etat.garderComposant(I_CAL_COMPONENT(g_object_ref(l->data)));
    for (GSList* l = w.modifications; l; l = l->next) etat.garderComposant(I_CAL_COMPONENT(g_object_ref(l->data)));
    for (GSList* l = w.suppressions; l; l = l->next) {
        auto k = etat.composants.find(e_cal_component_id_get_uid(static_cast<ECalComponentId*>(l->data)));
        if (k == etat.composants.end()) continue;
        g_object_unref(k->second);
        etat.composants.erase(k);
    }
    const std::string apres = etat.revision();
    etat.revisionConnue = apres != avant ? apres : std::string();
}

void apres(const PEc& w, int etape, bool ok, GError* erreur) {
    if (!ok) w->erreurs.push_back(message(erreur));
    g_clear_error(&erreur);
    if (w->a->fini) return;
    etapeEcriture(w, etape + 1);
}

void etapeEcriture(const PEc& w, int etape) {
    ECalClient* client = w->a->etat->client;
    if (!client) {
        w->a->finir({"calendrier absent"});
        return;
    }
    auto donnees = [&] { return new PEc(w); };
    switch (etape) {
    case 0:
        if (!w->creations) return etapeEcriture(w, 1);
        e_cal_client_create_objects(
            client, w->creations, E_CAL_OPERATION_FLAG_NONE, w->a->annulation,
            +[](GObject* c, GAsyncResult* r, gpointer d) {
                std::unique_ptr<PEc> wp(static_cast<PEc*>(d));
                GSList* uids = nullptr;
                GError* e = nullptr;
                const bool ok = e_cal_client_create_objects_finish(E_CAL_CLIENT(c), r, &uids, &e);
                g_slist_free_full(uids, g_free);
                apres(*wp, 0, ok, e);
            },
            donnees());
        return;
    case 1:
        if (!w->modifications) return etapeEcriture(w, 2);
        e_cal_client_modify_objects(
            client, w->modifications, E_CAL_OBJ_MOD_ALL, E_CAL_OPERATION_FLAG_NONE, w->a->annulation,
            +[](GObject* c, GAsyncResult* r, gpointer d) {
                std::unique_ptr<PEc> wp(static_cast<PEc*>(d));
                GError* e = nullptr;
                const bool ok = e_cal_client_modify_objects_finish(E_CAL_CLIENT(c), r, &e);
                apres(*wp, 1, ok, e);
            },
            donnees());
        return;
    case 2:
        if (!w->suppressions) return etapeEcriture(w, 3);
        e_cal_client_remove_objects(
            client, w->suppressions, E_CAL_OBJ_MOD_ALL, E_CAL_OPERATION_FLAG_NONE, w->a->annulation,
            +[](GObject* c, GAsyncResult* r, gpointer d) {
                std::unique_ptr<PEc> wp(static_cast<PEc*>(d));
                GError* e = nullptr;
                const bool ok = e_cal_client_remove_objects_finish(E_CAL_CLIENT(c), r, &e);
                apres(*wp, 2, ok, e);
            },
            donnees());
        return;
    default:
        retenir(*w);
        w->a->finir(w->erreurs);
    }
}

std::string maintenantUtc() {
    GDateTime* t = g_date_time_new_now_utc();
    gchar* s = g_date_time_format(t, "%Y%m%dT%H%M%SZ");
    std::string r = s ? s : "";
    g_free(s);
    g_date_time_unref(t);
    return r;
}

} // namespace

MagasinEds::MagasinEds(std::chrono::milliseconds delai) : etat_(std::make_shared<Etat>()) { etat_->delai = delai; }

MagasinEds::~MagasinEds() = default;

std::chrono::milliseconds MagasinEds::delaiParDefaut() {
    return delaiEnvironnement("KAVELO_DELAI_AGENDA", std::chrono::seconds(15));
}

namespace {

void creerRegistre(const PL& a);

// The registry of sources and the calendar factory must both answer on the session bus
// (the bus starts them when they are installed): a registry object can be made without
// either, and would only fail later, or never answer.
void sonder(const PL& a, GDBusConnection* bus, size_t i) {
    static constexpr const char* services[] = {"org.gnome.evolution.dataserver.Sources5",
                                               "org.gnome.evolution.dataserver.Calendar8"};
    if (i == std::size(services)) {
        g_object_unref(bus);
        creerRegistre(a);
        return;
    }
    struct Sonde {
        PL a;
        GDBusConnection* bus;
        size_t i;
    };
    g_dbus_connection_call(bus, services[i], "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(a->etat->delai.count()), a->annulation,
                           +[](GObject* source, GAsyncResult* r, gpointer d) {
                               std::unique_ptr<Sonde> s(static_cast<Sonde*>(d));
                               GError* erreur = nullptr;
                               GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), r, &erreur);
                               if (v) g_variant_unref(v);
                               if (s->a->fini || !v) {
                                   if (!s->a->fini)
                                       s->a->finir(Lecture{false, false, {}, std::string(services[s->i]) + " : " +
                                                                                 message(erreur)});
                                   g_clear_error(&erreur);
                                   g_object_unref(s->bus);
                                   return;
                               }
                               sonder(s->a, s->bus, s->i + 1);
                           },
                           new Sonde{a, bus, i});
}

} // namespace

void MagasinEds::lire(std::function<void(Lecture)> fin) {
    auto a = commencer<Lecture>(etat_, std::move(fin),
                                Lecture{false, false, {}, "le service d'agenda n'a pas répondu à temps"});
    if (etat_->registre) {
        trouverCalendrier(a);
        return;
    }
    g_bus_get(
        G_BUS_TYPE_SESSION, a->annulation,
        +[](GObject*, GAsyncResult* r, gpointer d) {
            PL ap = prendre<Lecture>(d);
            GError* erreur = nullptr;
            GDBusConnection* bus = g_bus_get_finish(r, &erreur);
            if (ap->fini || !bus) {
                if (!ap->fini) ap->finir(Lecture{false, false, {}, "bus de session : " + message(erreur)});
                if (bus) g_object_unref(bus);
                g_clear_error(&erreur);
                return;
            }
            sonder(ap, bus, 0);
        },
        garder(a));
}

namespace {

void creerRegistre(const PL& a) {
    // The registry's own call ignores its cancellable: a service that hangs is left to
    // answer into the void, after the time limit has answered for it.
    e_source_registry_new(
        a->annulation,
        +[](GObject*, GAsyncResult* r, gpointer d) {
            PL ap = prendre<Lecture>(d);
            GError* erreur = nullptr;
            ESourceRegistry* registre = e_source_registry_new_finish(r, &erreur);
            if (ap->fini) {
                if (registre) g_object_unref(registre);
                g_clear_error(&erreur);
                return;
            }
            if (!registre) {
                ap->finir(Lecture{false, false, {}, message(erreur)});
                g_clear_error(&erreur);
                return;
            }
            if (ap->etat->registre) g_object_unref(ap->etat->registre);
            ap->etat->registre = registre;
            trouverCalendrier(ap);
        },
        garder(a));
}

} // namespace

void MagasinEds::ecrire(const Changements& c, std::function<void(std::vector<std::string>)> fin) {
    auto a = commencer<Erreurs>(etat_, std::move(fin), Erreurs{"le service d'agenda n'a pas répondu à temps"});
    auto w = std::make_shared<Ecriture>();
    w->a = a;
    w->cacheAJour = !etat_->revisionConnue.empty() && etat_->revision() == etat_->revisionConnue;
    const std::string horodatage = maintenantUtc();
    for (const Evenement& e : c.creer) {
        gchar* uid = g_uuid_string_random();
        const std::string texte = veventIcal(e, uid, horodatage);
        g_free(uid);
        if (ICalComponent* ic = i_cal_component_new_from_string(texte.c_str()))
            w->creations = g_slist_append(w->creations, ic);
        else
            w->erreurs.push_back("événement illisible : " + e.titre);
    }
    for (const Evenement& e : c.modifier) {
        auto k = etat_->composants.find(e.uid);
        if (k == etat_->composants.end()) continue;
        w->modifications = g_slist_append(w->modifications, modifie(k->second, e));
    }
    for (const std::string& uid : c.supprimer)
        w->suppressions = g_slist_append(w->suppressions, e_cal_component_id_new(uid.c_str(), nullptr));
    etapeEcriture(w, 0);
}

} // namespace kavelo
