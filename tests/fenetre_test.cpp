// The window, the web view and the bridge with the real application and WebKit: each
// test installs a page of its own and watches what reaches the disk and the log.

#include <gtest/gtest.h>

#include "application.h"
#include "etat.h"
#include "noms_messages.h"
#include "valeur.h"

#include <atomic>
#include <cstring>

#include <glib.h>


using namespace kavelo;
using namespace kavelo::test;
using namespace std::chrono_literals;

namespace {

// The helper is declared at the top level of a script, so the page's later scripts and its inline
// handlers such as onload can call it. The charset is needed for the accented texts the tests
// compare.
const std::string kTete = R"(<!doctype html><meta charset="utf-8"><script>
const poste = (n, b) => window.webkit.messageHandlers[n].postMessage(b);
</script>)";

std::string page(const std::string& script) { return kTete + "<script>\n" + script + "\n</script>"; }

// Gives the text as a JavaScript literal, quotes included, ready to paste into a script. The
// result is dereferenced unchecked, so the text must be one litteralJS can convert.
std::string js(const std::string& texte) { return *litteralJS(texte); }

// Polls every 20 ms for the exact content, so an older or partial state does not count. A false
// return means the deadline passed.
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
    // The script of a frame: it posts to the log and to the state, then tells its parent. The
    // signal leaves after both posts, so once the parent logs "a poste" the attempts are known to
    // have been made without an exception.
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
        // The frame's script sits in a srcdoc attribute between double quotes, so its own double
        // quotes must become entities or the attribute would end early.
        for (char ch : c) e += ch == '"' ? std::string("&quot;") : std::string(1, ch);
        return e;
    }() + "\"></iframe><iframe src=\"cadre.html\"></iframe>");
    ecrire(ressources / "cadre.html", cadre("fichier"));
    pid_t app = s.lancer();
    ASSERT_TRUE(s.attendreLigne("signal srcdoc a poste"));
    ASSERT_TRUE(s.attendreLigne("signal fichier a poste"));
    // The checks below are about messages that must not arrive, so a late one is given time to
    // show up.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.occurrences("principal"), 1);
    // Lines are compared whole: "signal srcdoc a poste" is in the log, yet "srcdoc" must count
    // zero.
    EXPECT_EQ(s.occurrences("srcdoc"), 0);
    EXPECT_EQ(s.occurrences("fichier"), 0);
    // The frames were the ones to post a valid state, so a file here would mean that one of them
    // was heard.
    EXPECT_FALSE(fs::exists(s.donnees() / "etat.json"));
    s.tuer(app);
}

// The extension gives the page exactly the bridge's message names, in the order of their list.
TEST(Fenetre, LesNomsDesMessagesSontCeuxDuPont) {
    Session s;
    // Object.keys lists such names in the order they were defined, so a missing, added or moved
    // name changes the logged line.
    s.installer(page(R"(poste("journal", "noms " + Object.keys(window.webkit.messageHandlers).join(" "));)"));
    std::string attendu = "noms";
    for (const char* nom : nomsMessages) attendu += std::string(" ") + nom;
    pid_t app = s.lancer();
    EXPECT_TRUE(s.attendreLigne(attendu)) << testing::PrintToString(s.journal());
    s.tuer(app);
}

TEST(Fenetre, LesFichiersHorsDesRessourcesNeSeChargentPas) {
    Session s;
    // A 1×1 PNG, inside the resource folder, outside it, and through a symlink pointing out.
    const std::string png = pngMinimal();
    // The page is installed empty and written below, because its image addresses depend on the
    // folder returned here.
    fs::path ressources = s.installer("");
    fs::path dehors = ressources.parent_path().parent_path() / "dehors.png";
    // The same bytes are used in the three places, so a refusal comes from where the file is and
    // not from what it holds.
    ecrire(dehors, png);
    ecrire(ressources / "dedans.png", png);
    fs::create_symlink(dehors, ressources / "lien.png");
    auto image = [](const std::string& nom, const std::string& src) {
        return "<img src=\"" + src + "\" onload=\"poste('journal', '" + nom + " chargee')\" onerror=\"poste('journal', '" +
               nom + " refusee')\">";
    };
    ecrire(ressources / "tavero.html", kTete + image("dedans", "dedans.png") + image("dehors", "file://" + dehors.string()) +
                                           image("lien", "lien.png"));
    pid_t app = s.lancer();
    // An ASSERT, because the two refusals prove something only if an image can load at all.
    ASSERT_TRUE(s.attendreLigne("dedans chargee"));
    EXPECT_TRUE(s.attendreLigne("dehors refusee"));
    EXPECT_TRUE(s.attendreLigne("lien refusee"));
    s.tuer(app);
}

TEST(Fenetre, SauverEtJournal) {
    Session s;
    const std::string etat = R"({"identite":{"nom":"Zoé"},"dossiers":[{"client":"Dupont \"&\" fils"}]})";
    std::string long_;
    // The text begins with a line feed and a carriage return, and repeats them every 50
    // characters. The log must turn each into a space, hence the "  xx" expected at the start, and
    // cut the 5000 characters to 500.
    for (int i = 0; i < 5000; ++i) long_ += i % 50 == 0 ? "\n" : (i % 50 == 1 ? "\r" : "x");
    s.installer(page("poste('sauver', " + js(etat) + "); poste('sauver', 42); poste('sauver', {a: 1});"
                     "poste('journal', " + js(long_) + "); poste('journal', 'demi \\ud83c');"
                     "poste('journal', 'fin');"));
    pid_t app = s.lancer();
    // "fin" is posted last and messages are handled in order, so once it is logged the earlier
    // ones have been dealt with.
    ASSERT_TRUE(s.attendreLigne("fin"));
    // The number and the object were posted after this state and must not have replaced it.
    EXPECT_EQ(lire(s.donnees() / "etat.json"), etat);
    EXPECT_EQ(droits(s.donnees() / "etat.json"), 0600u);
    auto lignes = s.journal();
    ASSERT_EQ(lignes.size(), 2u) << "a number or an object posted as the state is dropped without a trace, "
                                    "and a text holding half an emoji cannot be written to the log";
    EXPECT_EQ(lignes[0].size(), 500u);
    EXPECT_EQ(lignes[0].substr(0, 4), "  xx");
    s.tuer(app);
}

TEST(Fenetre, LeScriptDeDepartRemetLEtatIntact) {
    Session s;
    // Written the way JSON.stringify writes, so that the page's round trip gives it back.
    const std::string texte = "guillemets \\\" barre \\\\ lignes \\n\\r tab \\t contrôle \\u0001 séparateurs "
                              "\u2028 \u2029 barre / non-ASCII é 🎨 </script> moitié \\ud83c d’emoji";
    const std::string etat = "{\"identite\":{\"nom\":\"" + texte + "\"},\"dossiers\":[\"" + texte + "\"]}";
    // A state judged invalid would not take the ordinary way to the page, and the test would check
    // something else.
    ASSERT_TRUE(etatValide(etat));
    ecrire(s.donnees() / "etat.json", etat);
    // The page adds a member before saving. The file can then match only if the page parsed the
    // state and wrote it out again, not if it was merely left alone.
    s.installer(page("const e = window.__etatInitial; e.lu = true; poste('sauver', JSON.stringify(e));"
                     "poste('journal', 'version ' + window.__versionApp + ' perdu ' + window.__etatPerdu);"));
    pid_t app = s.lancer();
    // The expected text is the original without its closing brace, followed by the new member: a
    // changed escape anywhere in between would show.
    EXPECT_TRUE(attendreFichier(s.donnees() / "etat.json", etat.substr(0, etat.size() - 1) + ",\"lu\":true}"));
    EXPECT_TRUE(s.attendreLigne("version 0.1.0 perdu undefined"));
    s.tuer(app);
}

// A state of several megabytes reaches the page through a file its process reads (the
// function that reads it is then gone), at start, at the page's own reload and after its
// process is killed: each time byte for byte, and the file is gone once the page has it.
TEST(Fenetre, UnGrandEtatArriveIntact) {
    Session s;
    // Written the way JSON.stringify writes, so that the page's round trip gives it back; a
    // member named "__proto__" stays a member.
    std::string dossiers;
    int compte = 0;
    // Adds strings until the list passes 5 MiB (5 << 20 = 5,242,880 bytes). compte ends as the
    // number of strings, which the page must report as the array's length.
    for (; dossiers.size() < (size_t{5} << 20); ++compte)
        dossiers += (compte ? ",\"" : "\"") + std::to_string(compte) +
                    R"( é 🎨 \" \\ \n </script> __proto__ )" + "\u2028\u2029\"";
    // JSON parsing makes "__proto__" an ordinary member, while a JavaScript object literal would
    // set the prototype with it. The page logs the x of identite's prototype: undefined in the
    // first case, 1 in the second.
    const std::string etat =
        R"({"identite":{"nom":"Zoé","__proto__":{"x":1}},"dossiers":[)" + dossiers + "]}";
    ASSERT_TRUE(etatValide(etat));
    ecrire(s.donnees() / "etat.json", etat);
    // Left by a run that ended during a load.
    fs::create_directories(s.donnees() / "page");
    // A leftover under a name of the kind used for passing the state. The folder must be empty at
    // the end, so this one has to be removed too.
    fs::create_hard_link(s.donnees() / "etat.json", s.donnees() / "page" / "etat-7.json");
    // n counts the loads through the saved state: the first load finds none, logs 0 and saves 1.
    // That load alone reloads, after 300 ms, so the third load has to come from the kill.
    s.installer(page(R"(
const e = window.__etatInitial;
const n = e.n || 0;
e.n = n + 1;
poste("sauver", JSON.stringify(e));
poste("journal", "chargement " + n + " " + typeof window.__kaveloEtat + " " + e.dossiers.length + " " +
  Object.getPrototypeOf(e.identite === null ? {} : e.identite).x);
if (n === 0) setTimeout(() => location.reload(), 300);
)"));
    pid_t app = s.lancer();
    const std::string corps = etat.substr(0, etat.size() - 1);
    // The end shared by the three lines: the reading function is gone, the list has its full
    // length, and the prototype has no x.
    const std::string fin = " undefined " + std::to_string(compte) + " undefined";
    ASSERT_TRUE(s.attendreLigne("chargement 0" + fin, 1, 30s)) << testing::PrintToString(s.journal());
    ASSERT_TRUE(s.attendreLigne("chargement 1" + fin, 1, 30s)) << testing::PrintToString(s.journal());
    // The second load must be on disk before the kill, since the third starts from that file;
    // otherwise it could log an older number.
    EXPECT_TRUE(attendreFichier(s.donnees() / "etat.json", corps + ",\"n\":2}"));
    auto web = s.processusWeb(app);
    ASSERT_FALSE(web.empty());
    for (pid_t p : web) ::kill(p, SIGKILL);
    ASSERT_TRUE(s.attendreLigne("chargement 2" + fin, 1, 30s)) << testing::PrintToString(s.journal());
    EXPECT_TRUE(attendreFichier(s.donnees() / "etat.json", corps + ",\"n\":3}"));
    // Gives the last file time to be removed before the folder is checked.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(fs::is_empty(s.donnees() / "page"));
    EXPECT_EQ(s.occurrences("la page n’a pas pu lire son état, rechargement"), 0);
    s.tuer(app);
}

namespace {

// A desk of more than 4 MiB, which reaches the page through the page folder, and a page that
// saves what it got: its desk with one more load counted, or an empty desk when it got none
// (as a page would whose start script could not read the state).
std::string grandBureau() {
    std::string dossiers;
    for (int i = 0; dossiers.size() < (size_t{5} << 20); ++i) dossiers += (i ? ",\"" : "\"") + std::to_string(i) + " dossier\"";
    return R"({"identite":{"nom":"Zoé"},"dossiers":[)" + dossiers + "]}";
}

const char* const kPageQuiSauveCeQuElleA = R"(
const e = window.__etatInitial;
const vide = JSON.stringify({identite: {}, dossiers: [], marque: "VIDE"});
window.__viderSauvegarde = () => e ? JSON.stringify(e) : vide;
if (e) {
  e.n = (e.n || 0) + 1;
  poste("sauver", JSON.stringify(e));
  poste("journal", "avec etat " + e.dossiers.length);
} else {
  poste("sauver", vide);
  poste("journal", "sans etat");
}
)";

int dossiersDe(const fs::path& etat) {
    auto v = lireJson(lire(etat));
    const Valeur* d = v ? v->entree("dossiers") : nullptr;
    return d && d->tableau() ? static_cast<int>(d->tableau()->size()) : -1;
}

} // namespace

// The web process cannot read the state handed through the page folder (here the link is
// taken away again and again before it reads it): the page it loaded without a state
// saves an empty desk, which is refused, and the page comes back with the desk.
TEST(Fenetre, UnePageSansSonEtatNeRemplacePasLeBureau) {
    Session s;
    const std::string bureau = grandBureau();
    ecrire(s.donnees() / "etat.json", bureau);
    const int n = dossiersDe(s.donnees() / "etat.json");
    s.installer(page(kPageQuiSauveCeQuElleA));
    std::atomic<bool> fin{false};
    std::thread enleveur([&] {
        const fs::path dossier = s.donnees() / "page";
        while (!fin) {
            std::error_code ec;
            for (fs::directory_iterator it(dossier, ec), f; !ec && it != f; it.increment(ec)) fs::remove(it->path(), ec);
            std::this_thread::sleep_for(1ms);
        }
    });
    pid_t app = s.lancer();
    const bool revenu = s.attendreLigne("avec etat " + std::to_string(n), 1, 40s);
    std::this_thread::sleep_for(1s); // whatever the page without its state still posts
    fin = true;
    enleveur.join();
    ASSERT_TRUE(revenu) << testing::PrintToString(s.journal());
    ASSERT_GE(s.occurrences("la page n’a pas pu lire son état, rechargement"), 1)
        << "the state must not have reached the first load: " << testing::PrintToString(s.journal());
    EXPECT_GE(s.occurrences("enregistrement refusé : la page n’a pas reçu son état"), 1);
    const auto v = lireJson(lire(s.donnees() / "etat.json"));
    ASSERT_TRUE(v && v->entree("dossiers"));
    EXPECT_EQ(dossiersDe(s.donnees() / "etat.json"), n);
    EXPECT_EQ(v->entree("marque"), nullptr);
    s.tuer(app);
    // The next start finds the desk.
    pid_t suivante = s.lancer();
    EXPECT_TRUE(s.attendreLigne("avec etat " + std::to_string(n), 2, 40s)) << testing::PrintToString(s.journal());
    s.tuer(suivante);
}

// Ctrl+R held down on a large desk: thirty reloads 40 ms apart, then the process is killed.
// Every page that saved had its state; the desk is whole.
TEST(Fenetre, LesRechargementsEnRafaleGardentLeBureau) {
    for (int essai = 0; essai < 4; ++essai) {
        SCOPED_TRACE(essai);
        Session s;
        ecrire(s.donnees() / "etat.json", grandBureau());
        const int n = dossiersDe(s.donnees() / "etat.json");
        s.installer(page(kPageQuiSauveCeQuElleA));
        pid_t app = s.lancer();
        const unsigned long w = s.fenetre(app);
        ASSERT_NE(w, 0u);
        ASSERT_TRUE(s.attendreLigne("avec etat " + std::to_string(n), 1, 40s));
        xdotool("windowactivate --sync " + std::to_string(w) + " key --repeat 30 --delay 40 ctrl+r");
        std::this_thread::sleep_for(std::chrono::milliseconds(300 * essai));
        ::kill(app, SIGKILL);
        s.attendre(app, 5s);
        EXPECT_EQ(dossiersDe(s.donnees() / "etat.json"), n) << testing::PrintToString(s.journal());
        EXPECT_EQ(s.occurrences("sans etat"), 0) << testing::PrintToString(s.journal());
    }
}

// A state text holding a lone surrogate cannot be read back: refused with the store's line.
TEST(Fenetre, UnEtatAvecUneDemiPaireEstRefuse) {
    Session s;
    s.installer(page(R"(
poste("sauver", '{"identite":{},"dossiers":["\ud800"]}');
poste("journal", "pret");
)"));
    pid_t app = s.lancer();
    ASSERT_TRUE(s.attendreLigne("pret"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.occurrences("enregistrement refusé : ce n'est pas un état"), 1) << testing::PrintToString(s.journal());
    EXPECT_FALSE(fs::exists(s.donnees() / "etat.json"));
    s.tuer(app);
}

// The page's own loads arrive where the page asked: its file with a query and a fragment
// (through the shell's flush and a fresh start script), and a step back between two help
// pages of the application lands on the help page, not on the page.
TEST(Fenetre, LesChargementsDeLaPageVontOuElleLeDemande) {
    Session s;
    const fs::path ressources = s.installer(page(R"(
const n = (window.__etatInitial && window.__etatInitial.n) || 0;
poste("sauver", JSON.stringify({identite: {}, dossiers: [], n: n + 1}));
poste("journal", "charge " + location.search + location.hash + " " + n);
if (n === 0) setTimeout(() => { location.href = "tavero.html?x=1#b"; }, 200);
if (n === 1) setTimeout(() => { location.href = "aide.html"; }, 200);
)"));
    const std::string tete = R"(<!doctype html><meta charset="utf-8"><script>
const poste = (n, b) => window.webkit.messageHandlers[n].postMessage(b);
const retour = performance.getEntriesByType("navigation")[0].type === "back_forward";
)";
    // Back to a page kept in WebKit's page cache runs no script again: its "pageshow" says so.
    ecrire(ressources / "aide.html", tete + R"(
addEventListener("pageshow", (e) => {
  const revenu = retour || e.persisted;
  poste("journal", revenu ? "aide retour" : "aide");
  if (!revenu) setTimeout(() => { location.href = "aide2.html"; }, 200);
});
</script>)");
    ecrire(ressources / "aide2.html", tete + R"(
poste("journal", "aide2");
setTimeout(() => history.back(), 200);
</script>)");
    pid_t app = s.lancer();
    EXPECT_TRUE(s.attendreLigne("charge  0"));
    EXPECT_TRUE(s.attendreLigne("charge ?x=1#b 1")) << testing::PrintToString(s.journal());
    EXPECT_TRUE(s.attendreLigne("aide2")) << testing::PrintToString(s.journal());
    EXPECT_TRUE(s.attendreLigne("aide retour")) << testing::PrintToString(s.journal());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.occurrences("charge  2"), 0) << testing::PrintToString(s.journal());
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
    // Waiting for n = 1 on disk before the kill is what gives "chargement 1" its meaning: the new
    // process can only have that number from the file.
    ASSERT_TRUE(attendreFichier(s.donnees() / "etat.json", R"({"identite":{},"dossiers":[],"n":1})"));
    auto web = s.processusWeb(app);
    ASSERT_FALSE(web.empty());
    for (pid_t p : web) ::kill(p, SIGKILL);
    EXPECT_TRUE(s.attendreLigne("chargement 1"));
    // Leaves time for a second reload to appear, as the counts below require exactly one.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(s.occurrences("processus web arrêté, rechargement depuis le disque"), 1);
    EXPECT_EQ(s.occurrences("chargement 1"), 1);
    s.tuer(app);
}

// A page whose process dies at every load is not reloaded forever: after three deaths in a
// minute the user is asked, and the state on disk stays as it was.
TEST(Fenetre, ProcessusWebEnBoucle) {
    Session s;
    // The extra member "garde" lets the final comparison tell this state from a fresh, empty one.
    const std::string etat = R"({"identite":{},"dossiers":[],"garde":1})";
    ecrire(s.donnees() / "etat.json", etat);
    s.installer(page(R"(poste("journal", "chargement");)"));
    pid_t app = s.lancer();
    auto tuerLaPage = [&] {
        auto web = s.processusWeb(app);
        // An ASSERT in a lambda leaves the lambda, not the test; if no process is found, nothing
        // is killed and the wait that follows fails instead.
        ASSERT_FALSE(web.empty());
        for (pid_t p : web) ::kill(p, SIGKILL);
    };
    for (int n = 1; n <= 3; ++n) {
        // Waits for the nth "chargement", so each kill hits a page that has loaded and not a
        // process still starting.
        ASSERT_TRUE(s.attendreLigne("chargement", n));
        tuerLaPage();
    }
    ASSERT_TRUE(s.attendreLigne("processus web arrêté trois fois en une minute, rechargement suspendu"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(s.occurrences("chargement"), 3) << "reloaded after the third death";
    // Three deaths but two reloads: the third death brings the question instead.
    EXPECT_EQ(s.occurrences("processus web arrêté, rechargement depuis le disque"), 2);
    EXPECT_EQ(lire(s.donnees() / "etat.json"), etat);
    // "Recharger", the alert's first button: the page comes back, and the count starts again.
    unsigned long w = s.fenetre(app);
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(s.repondreDialogue(app, w, "Return"));
    ASSERT_TRUE(s.attendreLigne("chargement", 4));
    tuerLaPage();
    EXPECT_TRUE(s.attendreLigne("chargement", 5));
    EXPECT_EQ(s.occurrences("processus web arrêté trois fois en une minute, rechargement suspendu"), 1);
    s.tuer(app);
}

// One way of ending the application: what the page does when asked for its state, how the end is
// requested, and whether a state must be on disk afterwards.
struct Fermeture {
    const char* nom;
    const char* vider; // the page's flush function
    int demandes;      // close requests; 0: quit through SIGTERM
    bool sauve;
};

TEST(Fenetre, FermerEtQuitterSansRienPerdre) {
    // The silent page loops forever in its flush function, so no answer can come from it. With two
    // close requests, the second must neither lose the state nor hold up the exit.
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
            // The application must still be running after 2.5 s, which shows that it gives the
            // page a chance. The wait below then requires it to give up and exit with code 0 all
            // the same.
            EXPECT_FALSE(s.attendre(app, 2500ms)) << "a silent page is waited for";
        }
        EXPECT_EQ(s.attendre(app, 20s), 0);
        auto duree = std::chrono::steady_clock::now() - debut;
        if (c.sauve) {
            // The same 2.5 s seen from the other side: a page that answers must let the
            // application end before the wait granted to a silent one.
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

namespace {

// A window's position and size. marges uses it differently: x and y are the left and top margins,
// largeur and hauteur the sums of both sides.
struct Geometrie {
    int x = 0, y = 0, largeur = 0, hauteur = 0;
};

// The tool prints one KEY=value per line, and each sscanf fills its field only on the line with
// its prefix. If the command fails the fields stay zero, which polling callers simply see as a
// condition not met yet.
Geometrie geometrie(unsigned long fenetre) {
    std::string commande = "xdotool getwindowgeometry --shell " + std::to_string(fenetre);
    Geometrie g;
    FILE* f = ::popen(commande.c_str(), "r");
    char ligne[128];
    while (f && std::fgets(ligne, sizeof ligne, f)) {
        std::sscanf(ligne, "X=%d", &g.x);
        std::sscanf(ligne, "Y=%d", &g.y);
        std::sscanf(ligne, "WIDTH=%d", &g.largeur);
        std::sscanf(ligne, "HEIGHT=%d", &g.hauteur);
    }
    if (f) ::pclose(f);
    return g;
}

// The invisible margin GTK draws its shadow in, around the window's content (none in full screen).
Geometrie marges(unsigned long fenetre) {
    std::string commande = "xprop -id " + std::to_string(fenetre) + " _GTK_FRAME_EXTENTS";
    Geometrie m;
    FILE* f = ::popen(commande.c_str(), "r");
    char ligne[256];
    int gauche = 0, droite = 0, haut = 0, bas = 0;
    if (f && std::fgets(ligne, sizeof ligne, f)) {
        const char* egal = std::strchr(ligne, '=');
        // The property lists left, right, top, bottom, so 10, 10, 8, 12 gives {10, 8, 20, 20}.
        // Unless all four numbers are read, as when the property is not set, the margins stay
        // zero.
        if (egal && std::sscanf(egal + 1, " %d, %d, %d, %d", &gauche, &droite, &haut, &bas) == 4) {
            m = {gauche, haut, gauche + droite, haut + bas};
        }
    }
    if (f) ::pclose(f);
    return m;
}

// The content's own size, without the shadow margin.
Geometrie contenu(unsigned long fenetre) {
    Geometrie g = geometrie(fenetre);
    Geometrie m = marges(fenetre);
    return {g.x + m.x, g.y + m.y, g.largeur - m.largeur, g.hauteur - m.hauteur};
}



// The page fills its view and tells how far below the window's top edge it begins
// (the menu bar lies above it).
const std::string kPagePleine = R"(<style>html, body { margin: 0; height: 100%; }</style><script>
addEventListener("load", () => window.webkit.messageHandlers.journal.postMessage("marge " + (outerHeight - innerHeight)));
</script>)";



} // namespace

TEST(Fenetre, LaPoigneeGardeSesClics) {
    Session s;
    // The click's column is rounded to the nearest hundred, so a pixel or two of difference in
    // placement does not change the logged line.
    s.installer(kPagePleine + page(R"(
document.addEventListener("mousedown", e => poste("journal", "clic " + Math.round(e.clientX / 100) * 100));
poste("journal", "pret");
)"));
    pid_t app = s.lancer();
    ASSERT_TRUE(s.attendreLigne("pret"));
    unsigned long w = s.fenetre(app);
    ASSERT_NE(w, 0u);
    const int haut = s.marge();
    Geometrie avant = contenu(w);
    EXPECT_EQ(avant.largeur, 1500);
    EXPECT_EQ(avant.hauteur, 960);
    // Clicks in the content's coordinates.
    auto cliquer = [&](int x, int y) {
        // Read again for each click, because the margins depend on the window's state. Adding haut
        // goes past the menu bar, so y counts from the top of the page.
        Geometrie m = marges(w);
        xdotool("mousemove --window " + std::to_string(w) + " " + std::to_string(x + m.x) + " " +
                std::to_string(y + m.y + haut) + " click 1");
    };
    // The page tells the clicks apart by their column; only those below the strip reach it.
    cliquer(300, 10);
    cliquer(1400, 30);
    cliquer(500, 60);
    // This click comes after the two in the strip, so once it is logged they would have been too,
    // had the page received them.
    ASSERT_TRUE(s.attendreLigne("clic 500"));
    // Resized smaller than the minimum, the window keeps 980 × 620 and the strip its width.
    xdotool("windowsize " + std::to_string(w) + " 700 400");
    // The result is not checked here: if the width does not change, the test goes on and the sizes
    // below are judged as they are.
    attendreQue([&] { return contenu(w).largeur != avant.largeur; }, 3s);
    Geometrie petite = contenu(w);
    EXPECT_GE(petite.largeur, 980);
    EXPECT_GE(petite.hauteur, 620);
    // Near the right edge of the 980 the window keeps, so the strip must still span the reduced
    // width.
    cliquer(900, 20);
    cliquer(700, 50);
    ASSERT_TRUE(s.attendreLigne("clic 700"));
    auto lignes = s.journal();
    EXPECT_EQ(lignes, (std::vector<std::string>{"pret", "marge " + std::to_string(haut), "clic 500", "clic 700"}))
        << "no click in the strip reached the page";
    // A drag in the strip moves the window; a double click there maximizes it.
    Geometrie depart = geometrie(w);
    Geometrie m = marges(w);
    std::string strip = " " + std::to_string(400 + m.x) + " " + std::to_string(15 + m.y + haut);
    // Moved step by step, as a hand does: the window manager follows the pointer.
    xdotool("mousemove --window " + std::to_string(w) + strip + " mousedown 1");
    // Six steps of 20 and 10 pixels, 120 and 60 in all, enough to pass the threshold that tells a
    // drag from a click.
    for (int i = 0; i < 6; ++i) xdotool("mousemove_relative 20 10");
    xdotool("mouseup 1");
    EXPECT_TRUE(attendreQue([&] {
        Geometrie d = geometrie(w);
        return d.x != depart.x && d.y != depart.y;
    })) << "the drag moved the window";
    // The margins are read again after the move, since the double click must land in the strip
    // where the window now is.
    m = marges(w);
    strip = " " + std::to_string(400 + m.x) + " " + std::to_string(15 + m.y + haut);
    xdotool("mousemove --window " + std::to_string(w) + strip + " click --repeat 2 --delay 100 1");
    EXPECT_TRUE(attendreQue([&] { return geometrie(w).largeur > depart.largeur; })) << "maximized";
    s.tuer(app);
}

TEST(Fenetre, PleinEcranEtSaFin) {
    Session s;
    // The page asks for full screen at once and waits six seconds before its next messages, which
    // leaves the test time to check the clicks and the absence of "plein fini" while the window is
    // still full screen.
    s.installer(kPagePleine + page(R"(
document.addEventListener("mousedown", e => poste("journal", "clic " + Math.round(e.clientX / 100) * 100));
window.__pleinFini = () => poste("journal", "plein fini");
poste("plein", true);
poste("journal", "etape plein");
// Already in full screen: nothing happens and nothing is sent. Then any body but true leaves.
setTimeout(() => { poste("plein", true); poste("plein", "oui"); }, 6000);
)"));
    pid_t app = s.lancer();
    ASSERT_TRUE(s.attendreLigne("etape plein"));
    unsigned long w = s.fenetre(app);
    const int haut = s.marge();
    EXPECT_TRUE(attendreQue([&] {
        Geometrie g = geometrie(w);
        // 1600 × 1000 is the size of the test screen.
        return g.largeur == 1600 && g.hauteur == 1000;
    })) << "full screen covers the screen";
    // No shadow margin is added, as there is none in full screen; haut alone separates the
    // window's top from the page.
    xdotool("mousemove --window " + std::to_string(w) + " 300 " + std::to_string(10 + haut) + " click 1");
    xdotool("mousemove --window " + std::to_string(w) + " 500 " + std::to_string(60 + haut) + " click 1");
    EXPECT_TRUE(s.attendreLigne("clic 500"));
    // The click at 300 was made before the one at 500 that has just been logged, so its absence is
    // not a matter of waiting longer.
    EXPECT_EQ(s.occurrences("clic 300"), 0) << "the strip keeps its clicks in full screen too";
    EXPECT_EQ(s.occurrences("plein fini"), 0) << "entering full screen sends nothing";
    EXPECT_TRUE(s.attendreLigne("plein fini"));
    // The page sent two messages and only "oui" should lead to a call; the pause lets a second one
    // show before the count.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(s.occurrences("plein fini"), 1);
    EXPECT_TRUE(attendreQue([&] { return geometrie(w).largeur < 1600; }));
    s.tuer(app);
}

namespace {

// Every load of the page starts from the state on disk, whoever starts it: the page's own
// reload, a navigation to its own file, a step back in the history. Work the page had not
// saved yet is asked for before it goes. The start-up note reaches the first load only.
TEST(Fenetre, ChaqueChargementPartDeLEtatSurLeDisque) {
    Session s;
    // A truncated state, which cannot be read. The application has to start from the older copy
    // below, and the page learns of it through __etatRepris.
    ecrire(s.donnees() / "etat.json", "{\"identite\":");
    ecrire(s.donnees() / "anciennes" / "etat-20250101-1200.json", R"({"identite":{},"dossiers":[],"n":0})");
    // n tells which state a load received. Load 0 saves 1 and reloads. Load 1 posts nothing and
    // goes to its own address, so 2 can only come from the flush function. Load 2 saves 3 and
    // returns through the other page. Load 3 changes the anchor twice, which must not load
    // anything.
    fs::path ressources = s.installer(page(R"(
const n = window.__etatInitial ? window.__etatInitial.n : -1;
const suivant = JSON.stringify({identite: {}, dossiers: [], n: n + 1});
window.__viderSauvegarde = () => suivant;
poste("journal", "chargement " + n + " repris " + (window.__etatRepris !== undefined));
setTimeout(() => {
  if (n === 0) { poste("sauver", suivant); location.reload(); }
  // Saved only when the shell asks for it.
  else if (n === 1) location.href = location.href.split("#")[0];
  // Away to another page of the application, which steps back.
  else if (n === 2) { poste("sauver", suivant); location.href = "autre.html"; }
  else if (n === 3) {
    addEventListener("hashchange", () => poste("journal", "ancre " + location.hash));
    location.hash = "b";
    setTimeout(() => { location.href = "tavero.html#c"; }, 300);
  }
}, 200);
)"));
    // Steps back after 200 ms, so load 3 is a return through the history and must still receive
    // the state from disk, not the one the page had when it left.
    ecrire(ressources / "autre.html", page("poste('journal', 'autre'); setTimeout(() => history.back(), 200);"));
    pid_t app = s.lancer();
    ASSERT_EQ(s.repondreEntree(), 0);
    ASSERT_TRUE(s.attendreLigne("ancre #c")) << testing::PrintToString(s.journal());
    // An extra load caused by the last anchor would be logged during this pause and lengthen the
    // list.
    std::this_thread::sleep_for(500ms);
    std::vector<std::string> chargements;
    for (const auto& l : s.journal())
        if (l.starts_with("chargement ")) chargements.push_back(l);
    EXPECT_EQ(chargements, (std::vector<std::string>{"chargement 0 repris true", "chargement 1 repris false",
                                                     "chargement 2 repris false", "chargement 3 repris false"}));
    // Still 3: asking load 3 for its unsaved work would have written 4, so moving to an anchor
    // must not trigger the flush.
    EXPECT_EQ(lire(s.donnees() / "etat.json"), R"({"identite":{},"dossiers":[],"n":3})");
    s.tuer(app);
}

// A file reaches the disk only through the shell's save dialogs: a link with "download"
// and a file the web view cannot show are not downloaded.
TEST(Fenetre, AucunTelechargement) {
    Session s;
    // Three attempts: a link to a file of the application, a link to a blob made in memory, and a
    // frame holding a binary file. "partie" would be logged if one of them made the page itself go
    // away.
    fs::path ressources = s.installer(page(R"(
poste("journal", "avant");
addEventListener("pagehide", () => poste("journal", "partie"));
const a = document.createElement("a");
a.href = "clients.csv"; a.download = "clients.csv";
document.documentElement.appendChild(a);
a.click();
const b = document.createElement("a");
b.href = URL.createObjectURL(new Blob(["nom;ville\n"], {type: "text/csv"})); b.download = "clients-blob.csv";
document.documentElement.appendChild(b);
setTimeout(() => b.click(), 500);
const f = document.createElement("iframe");
f.src = "archive.bin";
document.documentElement.appendChild(f);
setTimeout(() => poste("journal", "fin"), 3000);
)"));
    ecrire(ressources / "clients.csv", "nom;ville\nDupont;Sion\n");
    // The length is given because the first byte is NUL, and a plain C string would make the file
    // empty.
    ecrire(ressources / "archive.bin", std::string("\x00\x01\x02\xff", 4));
    pid_t app = s.lancer();
    ASSERT_TRUE(s.attendreLigne("fin")) << testing::PrintToString(s.journal());
    EXPECT_EQ(s.occurrences("partie"), 0) << "the page stays: " << testing::PrintToString(s.journal());
    const fs::path home = s.donnees().parent_path().parent_path();
    for (const auto& e : fs::recursive_directory_iterator(home)) {
        // The two source files were written there by the test and would otherwise be taken for
        // downloads.
        if (e.path().string().starts_with(ressources.parent_path().string())) continue; // the application's own
        std::string nom = e.path().filename().string();
        EXPECT_FALSE(nom.starts_with("clients") || nom.starts_with("archive")) << e.path();
    }
    s.tuer(app);
}

} // namespace

TEST(Fenetre, LaDeconnexionAttendLaSauvegarde) {
    Session s;
    // The page takes a second to answer: long enough for a logout that is not held to go on
    // without its state.
    s.installer(page(R"(
window.__viderSauvegarde = () => {
  poste("journal", "vidage");
  const t = Date.now();
  while (Date.now() - t < 1000) {}
  return JSON.stringify({identite: {}, dossiers: [], fin: 1});
};
poste("journal", "pret");
)"));
    // Created before the application starts, so that the application finds a session manager to
    // register with.
    GestionnaireSession gestionnaire(s);
    ASSERT_TRUE(gestionnaire.pret());
    pid_t app = s.lancer();
    ASSERT_TRUE(s.attendreLigne("pret"));
    ASSERT_TRUE(gestionnaire.attendre(std::string("client ") + KAVELO_APP_ID)) << "registered with the session";
    EXPECT_EQ(gestionnaire.deconnecter(), 0);
    EXPECT_EQ(s.attendre(app, 20s), 0);
    ASSERT_TRUE(gestionnaire.attendre("fin"));
    const std::string etat = R"({"identite":{},"dossiers":[],"fin":1})";
    // Compares the state as it was when the logout was let go. The file read below could have been
    // written later, so it would not prove the order.
    EXPECT_EQ(gestionnaire.etatALaLiberation(), etat) << "the state was on disk before the logout went on";
    EXPECT_EQ(lire(s.donnees() / "etat.json"), etat);
    // A logout asks the page once, unlike closing the window, which asks for the window and then
    // for quitting.
    EXPECT_EQ(s.occurrences("vidage"), 1);
    // The application holds the logout while it saves, then lets it go.
    auto lignes = gestionnaire.lignes();
    // The index of the first such line, or the number of lines when there is none. That is why a
    // step is first checked to be found: a missing last step would otherwise seem to come after
    // the others.
    auto position = [&](const std::string& l) { return std::ranges::find(lignes, l) - lignes.begin(); };
    const std::vector<std::string> ordre = {"demande", "inhibition 1 Kavelo enregistre vos données.", "levee",
                                            "liberation", "fin"};
    for (size_t i = 0; i < ordre.size(); ++i) {
        EXPECT_LT(position(ordre[i]), std::ssize(lignes)) << ordre[i];
        if (i > 0) {
            EXPECT_LT(position(ordre[i - 1]), position(ordre[i])) << ordre[i - 1] << " then " << ordre[i];
        }
    }
    EXPECT_EQ(std::ranges::count(lignes, "delai"), 0);
}

namespace {

enum class Sortie { Bouton, CtrlQ, Menu, Signal, Deconnexion };

struct CasCadre {
    const char* nom;
    Sortie sortie;
    bool maximisee;
};

// The window manager marks the two directions apart, so a window stretched in one direction only
// does not count.
bool maximisee(unsigned long fenetre) {
    std::string etats = etatsFenetre(fenetre);
    return etats.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
           etats.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
}

} // namespace

TEST(Fenetre, LeCadreEstGardeParToutesLesSorties) {
    const CasCadre cas[] = {
        {"bouton de fermeture", Sortie::Bouton, false}, {"ctrl+q", Sortie::CtrlQ, true},
        {"menu Quitter", Sortie::Menu, false},          {"SIGTERM", Sortie::Signal, true},
        {"deconnexion", Sortie::Deconnexion, false},    {"deconnexion maximisee", Sortie::Deconnexion, true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Session s;
        s.installer(kPagePleine + page("poste('journal', 'pret');"));
        // Optional because only the logout cases need it. Declared after s, which it is built
        // from, so it is destroyed first.
        std::optional<GestionnaireSession> gestionnaire;
        if (c.sortie == Sortie::Deconnexion) {
            ASSERT_TRUE(gestionnaire.emplace(s).pret());
        }
        pid_t app = s.lancer();
        ASSERT_TRUE(s.attendreLigne("pret"));
        unsigned long w = s.fenetre(app);
        ASSERT_NE(w, 0u);
        const int haut = s.marge();
        const std::string id = std::to_string(w);
        // A size unlike the default 1500 × 960 and above the minimum of 980 × 620, so finding it
        // in the file or in the next window can only come from this resize.
        xdotool("windowsize " + id + " 1234 777");
        ASSERT_TRUE(attendreQue([&] { return contenu(w).largeur == 1234 && contenu(w).hauteur == 777; }));
        // Maximized after the resize: the file must then keep 1234 × 777, the size to go back to,
        // and not the size of the screen.
        if (c.maximisee) {
            // A double click in the drag strip.
            Geometrie m = marges(w);
            xdotool("mousemove --window " + id + " " + std::to_string(400 + m.x) + " " +
                    std::to_string(15 + m.y + haut) + " click --repeat 2 --delay 100 1");
            ASSERT_TRUE(attendreQue([&] { return maximisee(w); }));
        }
        switch (c.sortie) {
        case Sortie::Bouton: s.demanderFermeture(w); break;
        case Sortie::CtrlQ: xdotool("windowactivate --sync " + id + " key ctrl+q"); break;
        case Sortie::Menu:
            // F10 opens the first menu, "Kavelo", whose last item is "Quitter Kavelo".
            xdotool("windowactivate --sync " + id + " key F10");
            // The open menu is a window of its own, so the application shows two. Without this
            // wait the next keys could go to the page.
            ASSERT_TRUE(attendreQue([&] { return fenetresVisibles(app).size() == 2; })) << "the menu is open";
            // Going up from the top of the menu wraps round to its last item.
            xdotool("key Up");
            xdotool("key Return");
            break;
        case Sortie::Signal: ::kill(app, SIGTERM); break;
        case Sortie::Deconnexion: EXPECT_EQ(gestionnaire->deconnecter(), 0); break;
        }
        ASSERT_EQ(s.attendre(app, 20s), 0);
        // Compared as a whole, so an extra key or another order fails too.
        EXPECT_EQ(lire(s.configuration() / "fenetre.ini"),
                  std::string("[tavero.test]\nlargeur=1234\nhauteur=777\nmaximisee=") +
                      (c.maximisee ? "true" : "false") + "\n");

        // The next start opens the window as it was left.
        pid_t suivante = s.lancer();
        // The same Session serves both runs, so the second start reads the configuration the first
        // one left.
        unsigned long w2 = s.fenetre(suivante);
        ASSERT_NE(w2, 0u) << testing::PrintToString(s.journal())
                          << (gestionnaire ? testing::PrintToString(gestionnaire->lignes()) : "");
        if (c.maximisee) {
            // Polled, because the window manager applies the state some time after the window
            // appears.
            EXPECT_TRUE(attendreQue([&] { return maximisee(w2); }));
        } else {
            EXPECT_TRUE(attendreQue([&] { return contenu(w2).largeur == 1234 && contenu(w2).hauteur == 777; }))
                << contenu(w2).largeur << "×" << contenu(w2).hauteur;
        }
        s.tuer(suivante);
    }
}
