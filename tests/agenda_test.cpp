// The synchronisation rules of a plan's steps, over a calendar held in memory: days,
// plan tags, the steps the page gives, what a synchronisation changes, and the iCalendar
// text of an event (against a golden file).

#include <gtest/gtest.h>

#include "agenda.h"
#include "support.h"

using namespace kavelo;
using namespace kavelo::test;

namespace {

// Checks calendar days, tag encoding, step parsing, the reconciling of steps with events, and the
// text of one event. The synchronisation cases go through an in-memory calendar: JSON is read into
// steps, compared with the events held, and the changes found are applied to that same list. Each
// call therefore starts from what the earlier ones left, and the order of calls within a case
// matters. A write counter tells a call that changed nothing from one that rewrote equal data. The
// helper below dereferences the parsed day unchecked, so give it only valid dates.
Jour j(const char* t) { return *lireJour(t); }

TEST(Agenda, Jours) {
    struct Cas {
        const char* texte;
        // The accepted form is strict: ASCII digits, two-digit month and day, nothing after them,
        // no year 0. The two century years pin the leap rule: 2000 divides by 400 and has a 29
        // February, 1900 does not.
        bool valide;
    } cas[] = {
        {"2024-02-29", true}, {"2023-02-29", false}, {"2000-02-29", true}, {"1900-02-29", false},
        {"2024-12-31", true}, {"2024-13-01", false}, {"2024-04-31", false}, {"2024-00-10", false},
        {"05/01/2024", false}, {"2024-1-05", false}, {"2024-01-05 ", false}, {"0000-01-01", false},
        {"２０２４-01-05", false}, {"", false},
    };
    for (const auto& c : cas) EXPECT_EQ(lireJour(c.texte).has_value(), c.valide) << c.texte;
    EXPECT_EQ(joursDepuisEpoque(j("1970-01-01")), 0);
    // 30 years of 365 days make 10950, the seven leap days from 1972 to 1996 bring 10957, and
    // January and February 2000 add 31 + 29.
    EXPECT_EQ(joursDepuisEpoque(j("2000-03-01")), 11017);
    EXPECT_EQ(lendemain(j("2024-02-28")), j("2024-02-29"));
    EXPECT_EQ(lendemain(j("2023-12-31")), j("2024-01-01"));
    EXPECT_EQ(decaler(j("2026-12-16"), -500), j("2025-08-03"));
    EXPECT_EQ(decaler(j("2026-12-16"), 900), j("2029-06-03"));
    EXPECT_EQ(dateIcal(j("2024-03-09")), "20240309");
}

TEST(Agenda, EtiquettesDePlan) {
    EXPECT_EQ(planEncode("Plan 1"), "Plan%201");
    // Accented letters stay readable, but the hyphen is encoded, as are the slash and question
    // mark below.
    EXPECT_EQ(planEncode("été-2024"), "été%2D2024");
    EXPECT_EQ(planEncode("Chantier/A?b"), "Chantier%2FA%3Fb");
    // Outside the kept letters, each UTF-8 byte is encoded on its own, so this one character gives
    // four escapes.
    EXPECT_EQ(planEncode("🎨x"), "%F0%9F%8E%A8x");
    // The byte 0xFF cannot occur in UTF-8, and such text comes back unchanged. The literal is
    // split because the hex escape would otherwise swallow the letters after it.
    EXPECT_EQ(planEncode("\xff" "abc"), "\xff" "abc");
    EXPECT_EQ(etiquetteAgenda("Plan 1", "maquette"), "kavelo://Plan%201/maquette");
    // The key is kept as it is, but a line break never reaches the calendar's text.
    EXPECT_EQ(etiquetteAgenda("p", "a b/c"), "kavelo://p/a b/c");
    // Left raw, the line break would let the rest of the key stand as a URL property of its own.
    EXPECT_EQ(etiquetteAgenda("p", "a\r\nURL:x"), "kavelo://p/a%0D%0AURL:x");
}

TEST(Agenda, EtapesLues) {
    auto v = lireJson(R"([
      {"cle": "a", "debut": "2024-05-01", "fin": "2024-05-03", "titre": "Maquette", "notes": "Voir, puis; valider"},
      {"cle": "b", "debut": "2024-05-10", "fin": "2024-05-02"},
      {"cle": "c", "debut": "2024-05-01", "fin": "2024-05-01", "fait": true, "titre": "Maquette"},
      {"cle": "d", "debut": "2024-05-01", "fin": "2024-05-01", "fait": true},
      {"cle": "e", "debut": "2024-05-01", "fin": "2024-05-01", "fait": "true", "titre": 3},
      {"cle": "f", "debut": "05/01/2024", "fin": "2024-05-01"},
      {"cle": 7, "debut": "2024-05-01", "fin": "2024-05-01"},
      {"debut": "2024-05-01", "fin": "2024-05-01"},
      {"cle": "g", "debut": "2024-05-01"},
      "h"
    ])");
    ASSERT_TRUE(v && v->tableau());
    auto e = lireEtapes(*v->tableau());
    // Five of the ten entries survive. Dropped are the one with a day in another format, the
    // numeric key, the missing key, the missing last day and the bare string.
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].cle, "a");
    EXPECT_EQ(e[0].fin, j("2024-05-03"));
    EXPECT_EQ(e[0].titre, "Maquette");
    EXPECT_EQ(e[0].notes, "Voir, puis; valider");
    EXPECT_EQ(e[1].fin, j("2024-05-10")) << "a last day before the first is the first";
    // Without a title, the key serves as one.
    EXPECT_EQ(e[1].titre, "b");
    EXPECT_EQ(e[1].notes, std::nullopt);
    EXPECT_EQ(e[2].titre, "✓ Maquette");
    EXPECT_EQ(e[3].titre, "✓ d");
    // Only a real boolean marks a step as done, so the string "true" adds no tick, and a numeric
    // title falls back to the key.
    EXPECT_EQ(e[4].titre, "e");
}

// The calendar in memory: applies what a synchronisation changes, as the store would.
struct Calendrier {
    std::vector<Evenement> evenements;
    int suivant = 1;
    int ecritures = 0;
    void appliquer(const Changements& c) {
        // Taken by copy, since the calendar, not the synchronisation, gives each new event its
        // uid.
        for (Evenement e : c.creer) {
            e.uid = "uid-" + std::to_string(suivant++);
            evenements.push_back(std::move(e));
            ++ecritures;
        }
        for (const Evenement& m : c.modifier)
            for (Evenement& e : evenements)
                if (e.uid == m.uid) {
                    // The whole event is replaced, so a modification must carry every field, not
                    // just those that differ.
                    e = m;
                    ++ecritures;
                }
        for (const std::string& uid : c.supprimer) {
            std::erase_if(evenements, [&](const Evenement& e) { return e.uid == uid; });
            // Counted even if no event had this uid, so a needless removal shows up in the count.
            ++ecritures;
        }
    }
    // Today is fixed by default, which keeps the window the same whatever day the tests run. The
    // JSON must be an array, as it is dereferenced unchecked.
    void sync(std::string_view plan, const std::string& json, Jour aujourdhui = *lireJour("2026-12-16")) {
        auto v = lireJson(json);
        appliquer(synchroniser(plan, lireEtapes(*v->tableau()), evenements, fenetreAgenda(aujourdhui)));
    }
    std::vector<std::string> titres(std::string_view prefixe = "") const {
        std::vector<std::string> r;
        for (const auto& e : evenements)
            if (e.url.starts_with(prefixe)) r.push_back(e.titre);
        // Sorted by bytes, so a title starting with the tick comes after those starting with an
        // ASCII letter.
        std::sort(r.begin(), r.end());
        return r;
    }
};

const std::string trois = R"([
  {"cle": "a", "debut": "2026-12-01", "fin": "2026-12-03", "titre": "Esquisses"},
  {"cle": "b", "debut": "2026-12-05", "fin": "2026-12-05", "titre": "Maquette", "notes": "Papier 300 g"},
  {"cle": "c", "debut": "2027-01-10", "fin": "2027-01-12", "titre": "Impression", "fait": true}])";

TEST(Agenda, UnPlanEnMiroir) {
    Calendrier cal;
    // The user's own events and another application's, which nothing may touch.
    cal.evenements = {{"moi-1", "", j("2026-12-02"), j("2026-12-03"), "Dentiste", std::nullopt},
                      {"moi-2", "https://exemple.fr/kavelo://chantier/a", j("2026-12-02"), j("2026-12-03"), "Lien", std::nullopt},
                      {"moi-3", "kavelo://chantierX/a", j("2026-12-02"), j("2026-12-03"), "Voisin", std::nullopt}};
    // Near misses, kept for the final comparison: no tag at all, a tag that is not at the start of
    // the URL, and a plan whose name merely begins with this one's.
    const auto autres = cal.evenements;
    cal.sync("chantier", trois);
    EXPECT_EQ(cal.titres("kavelo://chantier/"), (std::vector<std::string>{"Esquisses", "Maquette", "✓ Impression"}));
    const Evenement* a = nullptr;
    for (const auto& e : cal.evenements)
        if (e.url == "kavelo://chantier/a") a = &e;
    ASSERT_TRUE(a);
    EXPECT_EQ(a->debut, j("2026-12-01"));
    // A step's last day is included, an event's end is not: 3 December becomes 4 December.
    EXPECT_EQ(a->finExclusive, j("2026-12-04"));

    // Sent again unchanged: nothing written.
    cal.ecritures = 0;
    cal.sync("chantier", trois);
    EXPECT_EQ(cal.ecritures, 0);
    // The three foreign events plus one for each of the three steps.
    EXPECT_EQ(cal.evenements.size(), 6u);

    // Another plan alongside, then this one without a step, then empty.
    cal.sync("atelier", R"([{"cle": "a", "debut": "2026-12-01", "fin": "2026-12-01", "titre": "Autre"}])");
    cal.sync("chantier", R"([
      {"cle": "a", "debut": "2026-12-01", "fin": "2026-12-03", "titre": "Esquisses"},
      {"cle": "c", "debut": "2027-01-10", "fin": "2027-01-12", "titre": "Impression", "fait": true}])");
    EXPECT_EQ(cal.titres("kavelo://chantier/"), (std::vector<std::string>{"Esquisses", "✓ Impression"}));
    cal.ecritures = 0;
    cal.sync("chantier", R"([{"cle": "a", "debut": "2026-12-01", "fin": "2026-12-04", "titre": "Esquisses"}])");
    EXPECT_EQ(cal.ecritures, 2) << "one change, one removal";
    cal.sync("chantier", "[]");
    EXPECT_TRUE(cal.titres("kavelo://chantier/").empty());
    // This plan has a step with the same key "a", so removal must go by plan and key together.
    EXPECT_EQ(cal.titres("kavelo://atelier/"), std::vector<std::string>{"Autre"});
    for (const auto& e : autres) EXPECT_NE(std::find(cal.evenements.begin(), cal.evenements.end(), e), cal.evenements.end());
}

// Steps whose days lie outside the window are still found: synchronising twice never
// gives them a second event; a gone step's event outside the window stays.
TEST(Agenda, HorsDeLaFenetre) {
    Calendrier cal;
    const std::string loin = R"([
      {"cle": "vieux", "debut": "2019-03-01", "fin": "2019-03-02"},
      {"cle": "futur", "debut": "2031-03-01", "fin": "2031-03-02"},
      {"cle": "a/b", "debut": "2026-12-01", "fin": "2026-12-01"}])";
    cal.sync("p", loin);
    cal.sync("p", loin);
    EXPECT_EQ(cal.evenements.size(), 3u);
    cal.sync("p", "[]");
    // Only "a/b" lay inside the window, so only its event goes. The others bear their keys as
    // titles, having none of their own.
    EXPECT_EQ(cal.titres(), (std::vector<std::string>{"futur", "vieux"}));

    // Two events of one step: the later one is used, the other left alone.
    Calendrier double_;
    double_.evenements = {{"u1", "kavelo://p/k", j("2026-12-01"), j("2026-12-02"), "ancien", std::nullopt},
                          {"u2", "kavelo://p/k", j("2026-12-01"), j("2026-12-02"), "récent", std::nullopt}};
    double_.sync("p", R"([{"cle": "k", "debut": "2026-12-01", "fin": "2026-12-01", "titre": "nouveau"}])");
    // Both events carry the same tag and days. The second takes the new title, and the first is
    // not removed as a duplicate.
    EXPECT_EQ(double_.titres(), (std::vector<std::string>{"ancien", "nouveau"}));
}

TEST(Agenda, TexteICalendar) {
    // The title and notes hold what iCalendar text must escape (comma, semicolon, backslash, line
    // break) and a line long enough to be folded among multi-byte characters. The uid and time
    // stamp are passed in, so the golden text stays constant.
    Evenement e{"", etiquetteAgenda("Chantier été", "maquette"), j("2026-12-05"), j("2026-12-08"),
                "✓ Maquette, affiche; version 2",
                "Papier \\ 300 g, couché; mat\nRendu le 5 — relire avec la cliente avant l’impression définitive des 40 exemplaires."};
    EXPECT_EQ(veventIcal(e, "4f1c2d3e-kavelo", "20261216T101500Z"), lire(fs::path(KAVELO_DONNEES) / "evenement.ics"));
}

} // namespace
