// A planning sent from the reference page, through the real application, lands in the
// calendar that Evolution and GNOME Calendar read (the real Evolution Data Server on the
// test's bus, read back through a connection of the test's own).

#include <glib.h>
#include <gtest/gtest.h>
#include <libedataserver/libedataserver.h>

#include "agenda_eds.h"
#include "application.h"

using namespace kavelo;
using namespace kavelo::test;
using namespace std::chrono_literals;

namespace {

// Whether the registry lists a calendar named "Kavelo" within the time given. The reader
// below would otherwise create its own when it comes first, and read that empty one.
bool kaveloInscrit(std::chrono::seconds delai) {
    GError* erreur = nullptr;
    ESourceRegistry* registre = e_source_registry_new_sync(nullptr, &erreur);
    if (!registre) {
        ADD_FAILURE() << erreur->message;
        g_error_free(erreur);
        return false;
    }
    bool trouve = false;
    const auto fin = std::chrono::steady_clock::now() + delai;
    while (!trouve && std::chrono::steady_clock::now() < fin) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        GList* liste = e_source_registry_list_sources(registre, E_SOURCE_EXTENSION_CALENDAR);
        for (GList* l = liste; l; l = l->next)
            if (g_strcmp0(e_source_get_display_name(E_SOURCE(l->data)), "Kavelo") == 0) trouve = true;
        g_list_free_full(liste, g_object_unref);
        if (!trouve) std::this_thread::sleep_for(100ms);
    }
    g_object_unref(registre);
    return trouve;
}

TEST(AgendaAppli, LePlanningDeLaPageDeReference) {
    Session s;
    const fs::path ressources = s.installer("");
    std::string page = lire(fs::path(KAVELO_SOURCES) / "resources" / "tavero.html");
    // The page's own button, clicked once the page is loaded.
    page.replace(page.rfind("</body>"), 7, R"(<script>addEventListener("load", () => {
  document.getElementById("b-agenda").click();
  window.webkit.messageHandlers.journal.postMessage("planning envoye");
});</script></body>)");
    ecrire(ressources / "tavero.html", page);
    ecrire(s.donnees() / "etat.json",
           R"({"version":1,"identite":{"entreprise":"Atelier Lune"},"dossiers":[)"
           R"({"client":"Mme Durand","projet":"Affiche","statut":"en_cours","echeance":"2026-12-18","notes":"Tirage, 40 ex."},)"
           R"({"client":"M. Roy","projet":"Logo","statut":"paye","echeance":"2026-11-30"},)"
           R"({"client":"Sans date","projet":"Carte","statut":"devis"}]})");
    fs::permissions(s.donnees() / "etat.json", fs::perms::owner_read | fs::perms::owner_write);

    pid_t app = s.lancer();
    unsigned long w = s.fenetre(app);
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(s.attendreLigne("planning envoye"));
    ASSERT_TRUE(kaveloInscrit(60s));

    MagasinEds lecteur(30s);
    std::vector<Evenement> vus;
    for (int essai = 0; essai < 60 && vus.size() < 2; ++essai) {
        std::optional<MagasinAgenda::Lecture> l;
        lecteur.lire([&](MagasinAgenda::Lecture x) { l = std::move(x); });
        while (!l) g_main_context_iteration(nullptr, TRUE);
        vus.clear();
        for (const auto& e : l->evenements)
            if (e.url.starts_with("kavelo://atelier/")) vus.push_back(e);
        if (vus.size() < 2) std::this_thread::sleep_for(500ms);
    }
    ASSERT_EQ(vus.size(), 2u) << [&] {
        std::string t;
        for (const auto& l : s.journal()) t += l + " | ";
        return t;
    }();
    std::sort(vus.begin(), vus.end(), [](const Evenement& a, const Evenement& b) { return a.debut < b.debut; });
    EXPECT_EQ(vus[0].titre, "✓ Échéance — M. Roy · Logo");
    EXPECT_EQ(vus[0].debut, *lireJour("2026-11-30"));
    EXPECT_EQ(vus[0].finExclusive, *lireJour("2026-12-01"));
    EXPECT_EQ(vus[1].titre, "Échéance — Mme Durand · Affiche");
    EXPECT_EQ(vus[1].notes, "Tirage, 40 ex.");
    s.tuer(app);
}

} // namespace
