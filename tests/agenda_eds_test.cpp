// Plans mirrored into the real Evolution Data Server, on the test's own session bus (the
// services start by themselves there, with HOME and XDG_* in the test's temporary
// folder); what GNOME Calendar or Evolution would read is checked through a second, fresh
// connection. And a session bus with no calendar service at all.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libecal/libecal.h>
#include <libedataserver/libedataserver.h>

#include "agenda_eds.h"
#include "support.h"
#include "tourner.h"

using namespace kavelo;
using namespace kavelo::test;
using namespace std::chrono_literals;

namespace {

MagasinAgenda::Lecture lire(MagasinEds& m) {
    std::optional<MagasinAgenda::Lecture> r;
    m.lire([&](MagasinAgenda::Lecture l) { r = std::move(l); });
    EXPECT_TRUE(tourner([&] { return r.has_value(); }, 60s));
    return r.value_or(MagasinAgenda::Lecture{});
}

// One synchronisation as the shell runs it: read, compare, write what changed.
Changements synchroniserEds(MagasinEds& m, std::string_view plan, const std::string& json) {
    auto l = lire(m);
    EXPECT_TRUE(l.joignable && l.calendrier) << l.erreur;
    auto v = lireJson(json);
    Changements c = synchroniser(plan, lireEtapes(*v->tableau()), l.evenements, fenetreAgenda(*lireJour("2026-12-16")));
    if (!c.vide()) {
        std::optional<std::vector<std::string>> erreurs;
        m.ecrire(c, [&](std::vector<std::string> e) { erreurs = std::move(e); });
        EXPECT_TRUE(tourner([&] { return erreurs.has_value(); }, 60s));
        EXPECT_TRUE(erreurs && erreurs->empty());
    }
    return c;
}

std::vector<std::string> titres(const std::vector<Evenement>& e, std::string_view prefixe) {
    std::vector<std::string> r;
    for (const auto& x : e)
        if (x.url.starts_with(prefixe)) r.push_back(x.titre);
    std::sort(r.begin(), r.end());
    return r;
}

// The "Kavelo" calendars of the registry, seen afresh: their colours and whether each is
// writable.
std::vector<std::string> calendriersKavelo() {
    std::vector<std::string> r;
    ESourceRegistry* registre = e_source_registry_new_sync(nullptr, nullptr);
    if (!registre) return r;
    GList* liste = e_source_registry_list_sources(registre, E_SOURCE_EXTENSION_CALENDAR);
    for (GList* l = liste; l; l = l->next) {
        auto* s = E_SOURCE(l->data);
        if (g_strcmp0(e_source_get_display_name(s), "Kavelo") != 0) continue;
        auto* ext = static_cast<ESourceBackend*>(e_source_get_extension(s, E_SOURCE_EXTENSION_CALENDAR));
        gchar* couleur = e_source_selectable_dup_color(E_SOURCE_SELECTABLE(ext));
        r.push_back(std::string(e_source_backend_get_backend_name(ext)) + " " + (couleur ? couleur : ""));
        g_free(couleur);
    }
    g_list_free_full(liste, g_object_unref);
    g_object_unref(registre);
    std::sort(r.begin(), r.end());
    return r;
}

// A connection of the user's own to the local "Kavelo" calendar (as Evolution would hold).
EClient* clientKavelo() {
    ESourceRegistry* registre = e_source_registry_new_sync(nullptr, nullptr);
    if (!registre) return nullptr;
    GList* liste = e_source_registry_list_sources(registre, E_SOURCE_EXTENSION_CALENDAR);
    EClient* client = nullptr;
    for (GList* x = liste; x && !client; x = x->next)
        if (g_strcmp0(e_source_get_display_name(E_SOURCE(x->data)), "Kavelo") == 0 &&
            g_strcmp0(e_source_backend_get_backend_name(static_cast<ESourceBackend*>(
                          e_source_get_extension(E_SOURCE(x->data), E_SOURCE_EXTENSION_CALENDAR))),
                      "local") == 0)
            client = e_cal_client_connect_sync(E_SOURCE(x->data), E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                               static_cast<guint32>(-1), nullptr, nullptr);
    g_list_free_full(liste, g_object_unref);
    g_object_unref(registre);
    return client;
}

const std::string trois = R"([
  {"cle": "a", "debut": "2026-12-01", "fin": "2026-12-03", "titre": "Esquisses"},
  {"cle": "b", "debut": "2026-12-05", "fin": "2026-12-05", "titre": "Maquette", "notes": "Papier, 300 g; couché"},
  {"cle": "c", "debut": "2027-01-10", "fin": "2027-01-12", "titre": "Impression", "fait": true},
  {"cle": "vieux", "debut": "2019-03-01", "fin": "2019-03-02", "titre": "Ancien"}])";

TEST(AgendaEds, UnPlanDansLeCalendrier) {
    // A read-only calendar named "Kavelo" already there (the contacts' birthdays): passed over.
    {
        ESourceRegistry* registre = e_source_registry_new_sync(nullptr, nullptr);
        ASSERT_NE(registre, nullptr) << "no calendar service on the test's bus";
        ESource* s = e_source_new(nullptr, nullptr, nullptr);
        e_source_set_display_name(s, "Kavelo");
        e_source_set_parent(s, "contacts-stub");
        e_source_backend_set_backend_name(
            static_cast<ESourceBackend*>(e_source_get_extension(s, E_SOURCE_EXTENSION_CALENDAR)), "contacts");
        ASSERT_TRUE(e_source_registry_commit_source_sync(registre, s, nullptr, nullptr));
        g_object_unref(s);
        g_object_unref(registre);
    }
    MagasinEds m(30s);
    Changements c = synchroniserEds(m, "chantier", trois);
    EXPECT_EQ(c.creer.size(), 4u);
    const auto calendriers = calendriersKavelo();
    ASSERT_EQ(calendriers.size(), 2u);
    EXPECT_TRUE(calendriers[0].starts_with("contacts ")) << calendriers[0];
    EXPECT_EQ(calendriers[1], "local #E9501D");

    // Twice: nothing written; through a fresh connection, the same four events.
    EXPECT_TRUE(synchroniserEds(m, "chantier", trois).vide());
    MagasinEds autre(30s);
    auto l = lire(autre);
    ASSERT_TRUE(l.calendrier) << l.erreur;
    EXPECT_EQ(titres(l.evenements, "kavelo://chantier/"),
              (std::vector<std::string>{"Ancien", "Esquisses", "Maquette", "✓ Impression"}));
    for (const auto& e : l.evenements) {
        if (e.url != "kavelo://chantier/b") continue;
        EXPECT_EQ(e.debut, *lireJour("2026-12-05"));
        EXPECT_EQ(e.finExclusive, *lireJour("2026-12-06"));
        EXPECT_EQ(e.notes, "Papier, 300 g; couché");
    }

    // The user adds a place and an alarm to a step's event, and an event of their own to the
    // calendar; the plan changes that step and drops another, then a second plan comes.
    {
        EClient* client = clientKavelo();
        ASSERT_NE(client, nullptr);
        std::string uidA;
        for (const auto& e : l.evenements)
            if (e.url == "kavelo://chantier/a") uidA = e.uid;
        ICalComponent* ic = nullptr;
        ASSERT_TRUE(e_cal_client_get_object_sync(E_CAL_CLIENT(client), uidA.c_str(), nullptr, &ic, nullptr, nullptr));
        i_cal_component_set_location(ic, "Atelier, 12 rue des Lilas");
        ICalComponent* alarme = i_cal_component_new_from_string(
            "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Rappel\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n");
        i_cal_component_take_component(ic, alarme);
        ASSERT_TRUE(e_cal_client_modify_object_sync(E_CAL_CLIENT(client), ic, E_CAL_OBJ_MOD_ALL,
                                                    E_CAL_OPERATION_FLAG_NONE, nullptr, nullptr));
        g_object_unref(ic);
        ICalComponent* perso = i_cal_component_new_from_string(
            "BEGIN:VEVENT\r\nUID:perso-1\r\nDTSTAMP:20261201T000000Z\r\nDTSTART;VALUE=DATE:20261202\r\n"
            "DTEND;VALUE=DATE:20261203\r\nSUMMARY:Dentiste\r\nEND:VEVENT\r\n");
        ASSERT_TRUE(e_cal_client_create_object_sync(E_CAL_CLIENT(client), perso, E_CAL_OPERATION_FLAG_NONE, nullptr,
                                                    nullptr, nullptr));
        g_object_unref(perso);

        synchroniserEds(m, "chantier", R"([
          {"cle": "a", "debut": "2026-12-01", "fin": "2026-12-04", "titre": "Esquisses, bis"},
          {"cle": "c", "debut": "2027-01-10", "fin": "2027-01-12", "titre": "Impression", "fait": true},
          {"cle": "vieux", "debut": "2019-03-01", "fin": "2019-03-02", "titre": "Ancien"}])");
        synchroniserEds(m, "atelier", R"([{"cle": "a", "debut": "2026-12-09", "fin": "2026-12-09", "titre": "Autre"}])");

        ASSERT_TRUE(e_cal_client_get_object_sync(E_CAL_CLIENT(client), uidA.c_str(), nullptr, &ic, nullptr, nullptr));
        EXPECT_STREQ(i_cal_component_get_summary(ic), "Esquisses, bis");
        EXPECT_STREQ(i_cal_component_get_location(ic), "Atelier, 12 rue des Lilas");
        EXPECT_EQ(i_cal_component_count_components(ic, I_CAL_VALARM_COMPONENT), 1);
        g_object_unref(ic);
        g_object_unref(client);
    }
    l = lire(autre);
    EXPECT_EQ(titres(l.evenements, "kavelo://chantier/"), (std::vector<std::string>{"Ancien", "Esquisses, bis", "✓ Impression"}));
    EXPECT_EQ(titres(l.evenements, "kavelo://atelier/"), std::vector<std::string>{"Autre"});
    EXPECT_EQ(titres(l.evenements, ""), (std::vector<std::string>{"Ancien", "Autre", "Dentiste", "Esquisses, bis", "✓ Impression"}));

    // An empty list: the plan's events within the window go; the old one and the others stay.
    synchroniserEds(m, "chantier", "[]");
    l = lire(autre);
    EXPECT_EQ(titres(l.evenements, ""), (std::vector<std::string>{"Ancien", "Autre", "Dentiste"}));

    // Between two synchronisations, the user deletes one step's event and renames another
    // elsewhere: the next one sees both (nothing is taken from what it wrote last time).
    {
        EClient* client = clientKavelo();
        ASSERT_NE(client, nullptr);
        for (const auto& e : l.evenements) {
            if (e.titre == "Autre") {
                ASSERT_TRUE(e_cal_client_remove_object_sync(E_CAL_CLIENT(client), e.uid.c_str(), nullptr,
                                                            E_CAL_OBJ_MOD_ALL, E_CAL_OPERATION_FLAG_NONE, nullptr,
                                                            nullptr));
            } else if (e.titre == "Ancien") {
                ICalComponent* ic = nullptr;
                ASSERT_TRUE(e_cal_client_get_object_sync(E_CAL_CLIENT(client), e.uid.c_str(), nullptr, &ic, nullptr,
                                                         nullptr));
                i_cal_component_set_summary(ic, "Renommé");
                ASSERT_TRUE(e_cal_client_modify_object_sync(E_CAL_CLIENT(client), ic, E_CAL_OBJ_MOD_ALL,
                                                            E_CAL_OPERATION_FLAG_NONE, nullptr, nullptr));
                g_object_unref(ic);
            }
        }
        g_object_unref(client);
    }
    c = synchroniserEds(m, "atelier", R"([{"cle": "a", "debut": "2026-12-09", "fin": "2026-12-09", "titre": "Autre"}])");
    EXPECT_EQ(c.creer.size(), 1u);
    c = synchroniserEds(m, "chantier", R"([{"cle": "vieux", "debut": "2019-03-01", "fin": "2019-03-02", "titre": "Ancien"}])");
    EXPECT_EQ(c.modifier.size(), 1u);
    l = lire(autre);
    EXPECT_EQ(titres(l.evenements, ""), (std::vector<std::string>{"Ancien", "Autre", "Dentiste"}));
}

struct PageVue final : Page {
    std::vector<std::string> scripts;
    void executer(std::string_view s) override { scripts.emplace_back(s); }
};

// The message "agenda" as the shell handles it, with a page and a log of the test's own.
struct Banc {
    explicit Banc(std::chrono::milliseconds delai) : magasin(delai) {}
    DossierTemporaire d;
    HorlogeSysteme horloge;
    Dossiers dossiers{d.chemin(), d.chemin() / "docs"};
    Journal journal{dossiers, horloge};
    PageVue page;
    MagasinEds magasin;
    ServiceAgenda service{magasin, page, journal, [] { return *lireJour("2026-12-16"); }};
    std::vector<std::string> lignes() { return lignesJournal(dossiers.dossierDonnees()); }
};

// No calendar service on the bus: each message gets the page's refusal, the log says why
// once, and nothing waits for long.
TEST(AgendaEds, SansServiceDAgenda) {
    if (!std::getenv("KAVELO_AGENDA_ENFANT")) {
        // A session bus of our own that can start nothing, for a copy of this test.
        DossierTemporaire d;
        ecrire(d.chemin() / "bus.conf", "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                                         "<busconfig><type>session</type><listen>unix:dir=" + d.chemin().string() +
                                         "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
        const std::string adresse = sortieDe("dbus-daemon --config-file=" + citer(d.chemin() / "bus.conf") +
                                             " --print-address --fork --print-pid 3 3>" + citer(d.chemin() / "pid"));
        ASSERT_FALSE(adresse.empty());
        const std::string commande = "DBUS_SESSION_BUS_ADDRESS=" + citer(adresse.substr(0, adresse.find('\n'))) +
                                     " KAVELO_AGENDA_ENFANT=1 " + citer(fs::read_symlink("/proc/self/exe")) +
                                     " --gtest_filter=AgendaEds.SansServiceDAgenda";
        const int r = std::system(commande.c_str());
        (void)std::system(("kill $(cat " + citer(d.chemin() / "pid") + ") 2>/dev/null").c_str());
        EXPECT_EQ(r, 0);
        return;
    }
    Banc b(5s);
    auto demande = lireJson(R"({"id": "chantier", "etapes": [{"cle": "a", "debut": "2026-12-01", "fin": "2026-12-01"}]})");
    b.service.agenda(*demande);
    b.service.agenda(*demande);
    ASSERT_TRUE(tourner([&] { return b.page.scripts.size() == 2; }, 30s)) << b.page.scripts.size() << " refusals";
    EXPECT_EQ(b.page.scripts[0], "window.__agendaRefuse && window.__agendaRefuse()");
    const auto lignes = b.lignes();
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_TRUE(lignes[0].starts_with("agenda inaccessible : ")) << lignes[0];
    // Bodies that are not a plan get nothing at all.
    for (const char* mauvais : {R"({"id": 3, "etapes": []})", R"({"id": "x", "etapes": [1]})", R"({"id": "x"})"})
        b.service.agenda(*lireJson(mauvais));
    tourner([] { return false; }, 1s);
    EXPECT_EQ(b.page.scripts.size(), 2u);
}

// The calendar factory is there but does not answer (held still): the page is told within
// the time limit, and the service is asked again at the next message.
TEST(AgendaEds, ServiceQuiNeRepondPas) {
    {
        MagasinEds m(30s);
        auto l = lire(m);
        ASSERT_TRUE(l.calendrier) << l.erreur;
    }
    // The factory that owns the calendar service's name on this test's own bus.
    const std::string reponse = sortieDe(
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.GetConnectionUnixProcessID org.gnome.evolution.dataserver.Calendar8");
    long numero = 0;
    ASSERT_EQ(std::sscanf(reponse.c_str(), "(uint32 %ld,)", &numero), 1) << "no calendar factory on the bus: " << reponse;
    ASSERT_GT(numero, 1);
    const std::string p = std::to_string(numero);
    ASSERT_EQ(std::system(("kill -STOP " + p).c_str()), 0);
    Banc b(3s);
    auto demande = lireJson(R"({"id": "chantier", "etapes": []})");
    b.service.agenda(*demande);
    const bool refuse = tourner([&] { return b.page.scripts.size() == 1; }, 30s);
    (void)std::system(("kill -CONT " + p).c_str());
    ASSERT_TRUE(refuse);
    EXPECT_EQ(b.lignes().size(), 1u);
    // Answering again: the next message is written, and tells the page nothing.
    b.service.agenda(*demande);
    tourner([] { return false; }, 3s);
    EXPECT_EQ(b.page.scripts.size(), 1u);
}

} // namespace
