// Calendar benchmark: synchronising a plan of 500 steps into Evolution Data Server's local
// calendar (first run, unchanged run, all changed), against the bare libecal batch calls
// that write the same events, alternated; and the longest the main loop waits while a
// synchronisation runs. Run it in a world of its own (tests/isoler.sh: temporary HOME and
// XDG folders, a private session bus where EDS starts by itself). Results: the file given.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <libecal/libecal.h>
#include <libedataserver/libedataserver.h>

#include "agenda_eds.h"

using namespace kavelo;
using Chrono = std::chrono::steady_clock;

namespace {

constexpr int kEtapes = 500;

// The main loop's longest wait between two ticks of a 2 ms timer, while `fait` is false.
double tourner(const std::function<bool()>& fait) {
    auto dernier = Chrono::now();
    double pire = 0;
    struct Tic {
        Chrono::time_point* dernier;
        double* pire;
    } tic{&dernier, &pire};
    guint id = g_timeout_add(2, +[](gpointer d) -> gboolean {
        auto* t = static_cast<Tic*>(d);
        const auto maintenant = Chrono::now();
        *t->pire = std::max(*t->pire, std::chrono::duration<double, std::milli>(maintenant - *t->dernier).count());
        *t->dernier = maintenant;
        return G_SOURCE_CONTINUE;
    }, &tic);
    while (!fait()) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(id);
    return pire;
}

std::string plan(int decalage) {
    std::ostringstream s;
    s << "[";
    for (int i = 0; i < kEtapes; ++i) {
        const Jour j = decaler(*lireJour("2026-06-01"), i % 400);
        char d[16];
        std::snprintf(d, sizeof d, "%04d-%02d-%02d", j.annee, j.mois, j.jour);
        s << (i ? "," : "") << R"({"cle": "e)" << i << R"(", "debut": ")" << d << R"(", "fin": ")" << d
          << R"(", "titre": "Étape )" << i + decalage << R"(", "notes": "Détail, n° )" << i << R"("})";
    }
    return s.str() + "]";
}

struct Mesure {
    double ms = 0;
    double attente = 0; // the main loop's longest wait
    size_t ecrits = 0;
};

// One synchronisation as the shell runs it: read, compare, write what changed.
Mesure synchroniserEds(MagasinEds& m, const std::string& json) {
    const auto t0 = Chrono::now();
    Mesure r;
    bool fini = false;
    m.lire([&](MagasinAgenda::Lecture l) {
        auto v = lireJson(json);
        Changements c = synchroniser("banc", lireEtapes(*v->tableau()), l.evenements, fenetreAgenda(*lireJour("2026-12-16")));
        r.ecrits = c.creer.size() + c.modifier.size() + c.supprimer.size();
        if (c.vide()) {
            fini = true;
            return;
        }
        m.ecrire(c, [&](std::vector<std::string>) { fini = true; });
    });
    r.attente = tourner([&] { return fini; });
    r.ms = std::chrono::duration<double, std::milli>(Chrono::now() - t0).count();
    return r;
}

// The floor: the same events written with libecal's own batch calls on a calendar of its
// own, from components made beforehand.
struct Nu {
    ECalClient* client = nullptr;
    std::vector<std::string> uids;

    Nu() {
        ESourceRegistry* registre = e_source_registry_new_sync(nullptr, nullptr);
        ESource* s = e_source_new(nullptr, nullptr, nullptr);
        e_source_set_display_name(s, "Banc nu");
        e_source_set_parent(s, "local-stub");
        e_source_backend_set_backend_name(static_cast<ESourceBackend*>(e_source_get_extension(s, E_SOURCE_EXTENSION_CALENDAR)),
                                          "local");
        e_source_registry_commit_source_sync(registre, s, nullptr, nullptr);
        ESource* inscrite = e_source_registry_ref_source(registre, e_source_get_uid(s));
        client = E_CAL_CLIENT(e_cal_client_connect_sync(inscrite, E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                                        static_cast<guint32>(-1), nullptr, nullptr));
        g_object_unref(inscrite);
        g_object_unref(s);
        g_object_unref(registre);
    }
    GSList* composants(int decalage) {
        GSList* l = nullptr;
        for (int i = 0; i < kEtapes; ++i) {
            const Jour j = decaler(*lireJour("2026-06-01"), i % 400);
            Evenement e{"", "kavelo://nu/e" + std::to_string(i), j, lendemain(j), "Étape " + std::to_string(i + decalage),
                        "Détail, n° " + std::to_string(i)};
            const std::string uid = uids.size() == kEtapes ? uids[static_cast<size_t>(i)] : "nu-" + std::to_string(i);
            l = g_slist_prepend(l, i_cal_component_new_from_string(veventIcal(e, uid, "20261216T000000Z").c_str()));
        }
        return g_slist_reverse(l);
    }
    double creer() {
        GSList* l = composants(0);
        const auto t0 = Chrono::now();
        GSList* ids = nullptr;
        e_cal_client_create_objects_sync(client, l, E_CAL_OPERATION_FLAG_NONE, &ids, nullptr, nullptr);
        const double ms = std::chrono::duration<double, std::milli>(Chrono::now() - t0).count();
        uids.clear();
        for (GSList* x = ids; x; x = x->next) uids.emplace_back(static_cast<char*>(x->data));
        g_slist_free_full(ids, g_free);
        g_slist_free_full(l, g_object_unref);
        return ms;
    }
    double modifier() {
        GSList* l = composants(1);
        const auto t0 = Chrono::now();
        e_cal_client_modify_objects_sync(client, l, E_CAL_OBJ_MOD_ALL, E_CAL_OPERATION_FLAG_NONE, nullptr, nullptr);
        const double ms = std::chrono::duration<double, std::milli>(Chrono::now() - t0).count();
        g_slist_free_full(l, g_object_unref);
        return ms;
    }
    void vider() {
        GSList* ids = nullptr;
        for (const auto& u : uids) ids = g_slist_prepend(ids, e_cal_component_id_new(u.c_str(), nullptr));
        e_cal_client_remove_objects_sync(client, ids, E_CAL_OBJ_MOD_ALL, E_CAL_OPERATION_FLAG_NONE, nullptr, nullptr);
        g_slist_free_full(ids, reinterpret_cast<GDestroyNotify>(e_cal_component_id_free));
        uids.clear();
    }
};

double mediane(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
std::string ms(double v) { return std::to_string(static_cast<long>(v + 0.5)) + " ms"; }
std::string etendue(const std::vector<double>& v) {
    return ms(*std::min_element(v.begin(), v.end())) + "–" + ms(*std::max_element(v.begin(), v.end()));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "bench_agenda <results.md>\n");
        return 2;
    }
    MagasinEds m(std::chrono::seconds(60));
    Nu nu;
    if (!nu.client) {
        std::fprintf(stderr, "no calendar service\n");
        return 1;
    }
    // Warm both: the backends load, the calendar is made.
    synchroniserEds(m, "[]");
    nu.creer();
    nu.vider();

    constexpr int kTours = 9;
    std::vector<double> premier, inchange, change, premierNu, changeNu, attentes;
    size_t ecritsInchange = 0;
    for (int t = 0; t < kTours; ++t) {
        auto a = synchroniserEds(m, plan(0));
        premier.push_back(a.ms);
        premierNu.push_back(nu.creer());
        auto b = synchroniserEds(m, plan(0));
        inchange.push_back(b.ms);
        ecritsInchange += b.ecrits;
        auto c = synchroniserEds(m, plan(1));
        change.push_back(c.ms);
        changeNu.push_back(nu.modifier());
        attentes.insert(attentes.end(), {a.attente, b.attente, c.attente});
        synchroniserEds(m, "[]");
        nu.vider();
    }
    const double r1 = mediane(premier) / mediane(premierNu), r2 = mediane(change) / mediane(changeNu);
    const double r3 = mediane(inchange) / mediane(premier);
    const double pire = *std::max_element(attentes.begin(), attentes.end());
    std::ostringstream md;
    md << "# Calendar benchmark\n\nA plan of " << kEtapes
       << " steps synchronised into Evolution Data Server's local calendar by the shell's own path (read the "
          "calendar, compare, write the changes in batches), against libecal's bare batch calls writing the same "
          "events from components made beforehand; "
       << kTours << " alternated rounds, median (spread).\n\n"
       << "| run | Kavelo | bare libecal | ratio |\n|---|---|---|---|\n"
       << "| first (500 created) | " << ms(mediane(premier)) << " (" << etendue(premier) << ") | " << ms(mediane(premierNu))
       << " (" << etendue(premierNu) << ") | " << std::to_string(r1).substr(0, 4) << "× |\n"
       << "| unchanged | " << ms(mediane(inchange)) << " (" << etendue(inchange) << ") | — | "
       << std::to_string(r3).substr(0, 4) << "× the first |\n"
       << "| all changed (500 modified) | " << ms(mediane(change)) << " (" << etendue(change) << ") | "
       << ms(mediane(changeNu)) << " (" << etendue(changeNu) << ") | " << std::to_string(r2).substr(0, 4) << "× |\n\n"
       << "Longest wait of the main loop during a synchronisation: " << ms(pire) << ".\n\n"
       << "| goal | verdict |\n|---|---|\n"
       << "| first run at most 1.2× the bare calls | " << (r1 <= 1.2 ? "met" : "missed") << " |\n"
       << "| all-changed run at most 1.2× the bare calls | " << (r2 <= 1.2 ? "met" : "missed") << " |\n"
       << "| unchanged run writes nothing (" << ecritsInchange << " writes) | " << (ecritsInchange == 0 ? "met" : "missed")
       << " |\n"
       << "| unchanged run at most 0.2× the first | " << (r3 <= 0.2 ? "met" : "missed") << " |\n"
       << "| main loop never waits 50 ms or more | " << (pire < 50 ? "met" : "missed") << " |\n";
    std::ofstream(argv[1]) << md.str();
    std::cout << md.str();
    return 0;
}
