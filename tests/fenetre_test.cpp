// The window, the web view and the bridge with the real application and WebKit: each
// test installs a page of its own and watches what reaches the disk and the log.

#include <gtest/gtest.h>

#include "application.h"
#include "etat.h"

using namespace kavelo;
using namespace kavelo::test;
using namespace std::chrono_literals;

namespace {

const std::string kTete = R"(<!doctype html><meta charset="utf-8"><script>
const poste = (n, b) => window.webkit.messageHandlers[n].postMessage(b);
</script>)";

std::string page(const std::string& script) { return kTete + "<script>\n" + script + "\n</script>"; }

std::string js(const std::string& texte) { return *litteralJS(texte); }

bool attendreFichier(const fs::path& p, const std::string& contenu, std::chrono::milliseconds delai = 20s) {
    auto fin = std::chrono::steady_clock::now() + delai;
    while (std::chrono::steady_clock::now() < fin) {
        if (fs::exists(p) && lire(p) == contenu) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(Fenetre, SeulLeCadrePrincipalEstEcoute) {
    Session s;
    const std::string etat = R"({"identite":{},"dossiers":[]})";
    auto cadre = [&](const char* nom) {
        return std::string("<script>try { window.webkit.messageHandlers.journal.postMessage('") + nom +
               "'); window.webkit.messageHandlers.sauver.postMessage(" + js(etat) +
               "); parent.postMessage('" + nom + " a poste', '*'); } catch (e) { parent.postMessage('" + nom +
               " sans webkit', '*'); }</script>";
    };
    fs::path ressources = s.installer(page(R"(
poste("journal", "principal");
addEventListener("message", e => poste("journal", "signal " + e.data));
)") + "<iframe srcdoc=\"" + [&] {
        std::string c = cadre("srcdoc");
        std::string e;
        for (char ch : c) e += ch == '"' ? std::string("&quot;") : std::string(1, ch);
        return e;
    }() + "\"></iframe><iframe src=\"cadre.html\"></iframe>");
    ecrire(ressources / "cadre.html", cadre("fichier"));
    pid_t app = s.lancer();
    ASSERT_TRUE(s.attendreLigne("signal srcdoc a poste"));
    ASSERT_TRUE(s.attendreLigne("signal fichier a poste"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.occurrences("principal"), 1);
    EXPECT_EQ(s.occurrences("srcdoc"), 0);
    EXPECT_EQ(s.occurrences("fichier"), 0);
    EXPECT_FALSE(fs::exists(s.donnees() / "etat.json"));
    s.tuer(app);
}

TEST(Fenetre, SauverEtJournal) {
    Session s;
    const std::string etat = R"({"identite":{"nom":"Zoé"},"dossiers":[{"client":"Dupont \"&\" fils"}]})";
    std::string long_;
    for (int i = 0; i < 5000; ++i) long_ += i % 50 == 0 ? "\n" : (i % 50 == 1 ? "\r" : "x");
    s.installer(page("poste('sauver', " + js(etat) + "); poste('sauver', 42); poste('sauver', {a: 1});"
                     "poste('journal', " + js(long_) + "); poste('journal', 'fin');"));
    pid_t app = s.lancer();
    ASSERT_TRUE(s.attendreLigne("fin"));
    EXPECT_EQ(lire(s.donnees() / "etat.json"), etat);
    EXPECT_EQ(droits(s.donnees() / "etat.json"), 0600u);
    auto lignes = s.journal();
    ASSERT_EQ(lignes.size(), 2u) << "a number or an object posted as the state is dropped without a trace";
    EXPECT_EQ(lignes[0].size(), 500u);
    EXPECT_EQ(lignes[0].substr(0, 4), "  xx");
    s.tuer(app);
}

TEST(Fenetre, LeScriptDeDepartRemetLEtatIntact) {
    Session s;
    // Written the way JSON.stringify writes, so that the page's round trip gives it back.
    const std::string texte = "guillemets \\\" barre \\\\ lignes \\n\\r tab \\t contrôle \\u0001 séparateurs "
                              "\u2028 \u2029 barre / non-ASCII é 🎨 </script>";
    const std::string etat = "{\"identite\":{\"nom\":\"" + texte + "\"},\"dossiers\":[\"" + texte + "\"]}";
    ASSERT_TRUE(etatValide(etat));
    ecrire(s.donnees() / "etat.json", etat);
    s.installer(page("const e = window.__etatInitial; e.lu = true; poste('sauver', JSON.stringify(e));"
                     "poste('journal', 'version ' + window.__versionApp + ' perdu ' + window.__etatPerdu);"));
    pid_t app = s.lancer();
    EXPECT_TRUE(attendreFichier(s.donnees() / "etat.json", etat.substr(0, etat.size() - 1) + ",\"lu\":true}"));
    EXPECT_TRUE(s.attendreLigne("version 0.1.0 perdu undefined"));
    s.tuer(app);
}

TEST(Fenetre, ProcessusWebTueRechargeDepuisLeDisque) {
    Session s;
    s.installer(page(R"(
const n = (window.__etatInitial && window.__etatInitial.n) || 0;
poste("journal", "chargement " + n);
poste("sauver", JSON.stringify({identite: {}, dossiers: [], n: n + 1}));
)"));
    pid_t app = s.lancer();
    ASSERT_TRUE(s.attendreLigne("chargement 0"));
    ASSERT_TRUE(attendreFichier(s.donnees() / "etat.json", R"({"identite":{},"dossiers":[],"n":1})"));
    auto web = s.processusWeb(app);
    ASSERT_FALSE(web.empty());
    for (pid_t p : web) ::kill(p, SIGKILL);
    EXPECT_TRUE(s.attendreLigne("chargement 1"));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(s.occurrences("processus web arrêté, rechargement depuis le disque"), 1);
    EXPECT_EQ(s.occurrences("chargement 1"), 1);
    s.tuer(app);
}

struct Fermeture {
    const char* nom;
    const char* vider; // the page's flush function
    int demandes;      // close requests; 0: quit through SIGTERM
    bool sauve;
};

TEST(Fenetre, FermerEtQuitterSansRienPerdre) {
    const Fermeture cas[] = {
        {"repond", "() => { poste('journal', 'vidage'); return JSON.stringify({identite: {}, dossiers: [], fin: 1}); }",
         1, true},
        {"deux demandes", "() => { poste('journal', 'vidage'); return JSON.stringify({identite: {}, dossiers: [], fin: 1}); }",
         2, true},
        {"quitter", "() => { poste('journal', 'vidage'); return JSON.stringify({identite: {}, dossiers: [], fin: 1}); }",
         0, true},
        {"muette", "() => { poste('journal', 'vidage'); for (;;) {} }", 1, false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Session s;
        s.installer(page(std::string("window.__viderSauvegarde = ") + c.vider + "; poste('journal', 'pret');"));
        pid_t app = s.lancer();
        ASSERT_TRUE(s.attendreLigne("pret"));
        unsigned long fenetre = s.fenetre(app);
        ASSERT_NE(fenetre, 0u);
        auto debut = std::chrono::steady_clock::now();
        if (c.demandes == 0) ::kill(app, SIGTERM);
        for (int i = 0; i < c.demandes; ++i) s.demanderFermeture(fenetre);
        if (!c.sauve) {
            EXPECT_FALSE(s.attendre(app, 2500ms)) << "a silent page is waited for";
        }
        EXPECT_EQ(s.attendre(app, 20s), 0);
        auto duree = std::chrono::steady_clock::now() - debut;
        if (c.sauve) {
            EXPECT_LT(duree, 2500ms) << "an answering page is not waited for";
            EXPECT_EQ(lire(s.donnees() / "etat.json"), R"({"identite":{},"dossiers":[],"fin":1})");
            // Closing asks the page twice: for the window, then for quitting.
            EXPECT_GE(s.occurrences("vidage"), c.demandes == 0 ? 1 : 2);
        } else {
            EXPECT_FALSE(fs::exists(s.donnees() / "etat.json"));
        }
    }
}

} // namespace
