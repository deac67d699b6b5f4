// The update from end to end in the real application. The test builds of the program
// (kavelo-essai-maj-1 and -2: a key of the tests, build numbers 1 and 2, the feed read from
// the environment) stand for two published versions: build 1 is installed in a folder of the
// test's own, laid out as scripts/installer-local.sh lays it out; build 2 is published on a
// loopback server as a critical update, its archive and feed signed with kavelo-signer. The
// veil's Return, then "Installer et relancer", replace the folder, and the same process comes
// back running build 2.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "application.h"
#include "serveur_http.h"

using namespace kavelo;
using namespace kavelo::test;
using namespace std::chrono_literals;

namespace {

// The page of a build: it says which one it is when it loads.
std::string page(int build) {
    return R"(<!doctype html><meta charset="utf-8"><script>
const poste = (n, b) => window.webkit.messageHandlers[n].postMessage(b);
window.taVero = {enregistrer() { poste('journal', 'enregistrer'); }};
window.__viderSauvegarde = () => { poste('journal', 'vider'); return null; };
document.addEventListener('keydown', e => poste('journal', 'touche ' + e.key));
poste('journal', 'chargé )" +
           std::to_string(build) + R"(');
</script><p>Kavelo</p>)";
}

// A whole installation: the program, its web process extension, its page and the mark that
// lets the updater replace the folder.
void installer(const fs::path& dossier, const fs::path& programme, int build) {
    fs::create_directories(dossier / "web-extensions");
    fs::copy_file(programme, dossier / "kavelo");
    for (const auto& e : fs::directory_iterator(KAVELO_EXTENSIONS))
        fs::copy(e.path(), dossier / "web-extensions" / e.path().filename(), fs::copy_options::recursive);
    ecrire(dossier / "resources" / "tavero.html", page(build));
    ecrire(dossier / ".kavelo-installation", KAVELO_APP_ID "\n");
}

// The release tool, its arguments each quoted; what it prints, without the last line break.
std::string signataire(const std::vector<std::string>& arguments) {
    std::string commande = citer(KAVELO_SIGNER);
    for (const std::string& a : arguments) commande += " " + citer(a);
    std::string sortie = sortieDe(commande);
    if (!sortie.empty() && sortie.back() == '\n') sortie.pop_back();
    return sortie;
}

// The visible window of the process with this title (0 when none).
unsigned long fenetreNommee(pid_t pid, const std::string& titre) {
    for (unsigned long f : fenetresVisibles(pid))
        if (sortieDe("xdotool getwindowname " + std::to_string(f) + " 2>/dev/null") == titre + "\n") return f;
    return 0;
}

std::string reglages(const Session& s) { return lire(s.configuration() / "reglages.ini"); }

struct Cadre {
    int x = 0, y = 0, largeur = 0, hauteur = 0;
};

// The window's frame on the screen, as the window manager placed it.
Cadre cadre(unsigned long fenetre) {
    Cadre c;
    std::istringstream texte(sortieDe("xdotool getwindowgeometry --shell " + std::to_string(fenetre) + " 2>/dev/null"));
    for (std::string l; std::getline(texte, l);) {
        std::sscanf(l.c_str(), "X=%d", &c.x);
        std::sscanf(l.c_str(), "Y=%d", &c.y);
        std::sscanf(l.c_str(), "WIDTH=%d", &c.largeur);
        std::sscanf(l.c_str(), "HEIGHT=%d", &c.hauteur);
    }
    return c;
}

// Where the window's content begins inside its frame: GTK draws its own shadow around it.
std::pair<int, int> marge(unsigned long fenetre) {
    const std::string texte = sortieDe("xprop -id " + std::to_string(fenetre) + " _GTK_FRAME_EXTENTS 2>/dev/null");
    int gauche = 0, droite = 0, haut = 0, bas = 0;
    const auto egal = texte.find('=');
    if (egal != std::string::npos) (void)std::sscanf(texte.c_str() + egal + 1, " %d, %d, %d, %d", &gauche, &droite, &haut, &bas);
    return {gauche, haut};
}

TEST(MajFin, MiseAJourCritiqueInstalleeDepuisLeVoilePuisRelancee) {
    Session s;
    ServeurHttp serveur;
    s.environnement("KAVELO_ESSAI_FLUX_MAJ=" + serveur.url("/flux.xml"));
    const fs::path dossier = s.racine() / "programmes" / "Kavelo";
    installer(dossier, KAVELO_ESSAI_1, 1);

    // Build 2 published as a critical update, signed as a release is.
    const fs::path publication = s.racine() / "publication";
    installer(publication / "Kavelo", KAVELO_ESSAI_2, 2);
    const fs::path archive = publication / "kavelo-2.tar";
    ASSERT_EQ(std::system(("tar -C " + citer((publication / "Kavelo").string()) + " -cf " + citer(archive.string()) +
                           " .")
                              .c_str()),
              0);
    const std::string secrete = KAVELO_SOURCES "/tests/donnees/cle_essai_maj.secrete";
    const std::string enclos = signataire({"archive", secrete, archive.string()});
    ASSERT_TRUE(enclos.starts_with("length=\"")) << enclos;
    const fs::path flux = publication / "flux.xml";
    ecrire(flux, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                 "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n"
                 "<channel><title>Kavelo</title>\n<item><title>Kavelo 2</title>\n"
                 "<sparkle:version>2</sparkle:version>\n<sparkle:criticalUpdate/>\n"
                 "<description><![CDATA[<p>Corrections.</p>]]></description>\n<enclosure url=\"" +
                     serveur.url("/kavelo-2.tar") + "\" " + enclos +
                     " type=\"application/octet-stream\"/>\n</item>\n</channel></rss>\n");
    ASSERT_EQ(signataire({"flux", secrete, flux.string()}), "");
    serveur.poser("/flux.xml", lire(flux));
    serveur.poser("/kavelo-2.tar", lire(archive));

    const pid_t app = s.lancer({(dossier / "kavelo").string()});
    ASSERT_TRUE(s.attendreLigne("chargé 1", 1, 60s));
    // The background check finds build 2: the requirement is stored and veils the window; the
    // archive is then fetched and verified ahead of the user's request.
    ASSERT_TRUE(attendreQue([&] { return reglages(s) == "[Kavelo]\nkavelo.versionRequise=2\n"; }, 60s)) << reglages(s);
    const fs::path telechargee = s.racine() / "cache" / "kavelo" / "maj" / "kavelo-2.archive";
    ASSERT_TRUE(attendreQue([&] { return fs::exists(telechargee); }, 120s));
    EXPECT_EQ(lire(telechargee), lire(archive));

    // Return on the veil opens the updater's window on the found version; Return there is
    // "Installer et relancer".
    const unsigned long principale = s.fenetre(app);
    ASSERT_NE(principale, 0u);
    xdotool("windowactivate --sync " + std::to_string(principale) + " key Return");
    unsigned long maj = 0;
    ASSERT_TRUE(attendreQue([&] { return (maj = fenetreNommee(app, "Mise à jour de Kavelo")) != 0; }, 30s));
    xdotool("windowactivate --sync " + std::to_string(maj) + " key Return");

    // Quit's flush, then build 2 in place of build 1, in the same process.
    ASSERT_TRUE(s.attendreLigne("chargé 2", 1, 120s)) << ::testing::PrintToString(s.journal());
    EXPECT_EQ(s.journal(), (std::vector<std::string>{"chargé 1", "vider", "chargé 2"}));
    EXPECT_EQ(lire(dossier / "kavelo"), lire(KAVELO_ESSAI_2));
    EXPECT_EQ(lire(dossier / "resources" / "tavero.html"), page(2));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(app) + "/exe"), dossier / "kavelo");
    // Build 2 meets the requirement: it is removed, and the page takes the keyboard again.
    EXPECT_TRUE(attendreQue([&] { return reglages(s).find("versionRequise") == std::string::npos; }, 30s))
        << reglages(s);
    const unsigned long relancee = s.fenetre(app);
    ASSERT_NE(relancee, 0u);
    const std::string id = std::to_string(relancee);
    xdotool("windowactivate --sync " + id + " mousemove --window " + id + " 200 200 click 1");
    xdotool("type --delay 30 a");
    EXPECT_TRUE(s.attendreLigne("touche a"));
    // Nothing left behind: neither the downloaded archive nor the old version.
    EXPECT_FALSE(fs::exists(telechargee));
    std::vector<std::string> voisins;
    for (const auto& e : fs::directory_iterator(dossier.parent_path())) voisins.push_back(e.path().filename());
    EXPECT_EQ(voisins, std::vector<std::string>{"Kavelo"});
    // Build 1 asked for the feed and the archive, build 2 for the feed only.
    EXPECT_TRUE(attendreQue([&] { return serveur.demandes().size() >= 3; }, 30s));
    EXPECT_EQ(serveur.demandes(), (std::vector<std::string>{"/flux.xml", "/kavelo-2.tar", "/flux.xml"}));
    s.tuer(app);
}

// The veil takes the page away but not the window: a drag on its background moves the
// window, a double click there maximizes it, and neither reaches the page.
TEST(MajFin, LeVoileLaisseDeplacerEtAgrandirLaFenetre) {
    Session s;
    ecrire(s.configuration() / "reglages.ini", "[Kavelo]\nkavelo.versionRequise=2\n");
    const fs::path dossier = s.racine() / "programmes" / "Kavelo";
    installer(dossier, KAVELO_ESSAI_1, 1);
    const pid_t app = s.lancer({(dossier / "kavelo").string()});
    ASSERT_TRUE(s.attendreLigne("chargé 1", 1, 60s));
    const unsigned long w = s.fenetre(app);
    ASSERT_NE(w, 0u);
    const std::string id = std::to_string(w);
    xdotool("windowactivate --sync " + id);
    // Left of the veil's centred column, below the menu bar.
    const auto [gauche, haut] = marge(w);
    const std::string fond = " " + std::to_string(gauche + 60) + " " + std::to_string(haut + 300);
    const Cadre depart = cadre(w);
    // Moved step by step, as a hand does: the window manager follows the pointer.
    xdotool("mousemove --window " + id + fond + " mousedown 1");
    for (int i = 0; i < 6; ++i) xdotool("mousemove_relative 20 10");
    xdotool("mouseup 1");
    EXPECT_TRUE(attendreQue([&] {
        const Cadre c = cadre(w);
        return c.x != depart.x && c.y != depart.y;
    })) << "the drag moved the window";
    xdotool("mousemove --window " + id + fond + " click --repeat 2 --delay 100 1");
    EXPECT_TRUE(attendreQue([&] {
        const std::string etats = etatsFenetre(w);
        return etats.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
               etats.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
    })) << etatsFenetre(w);
    // Still veiled, and the page saw nothing.
    xdotool("type --delay 30 a");
    EXPECT_EQ(s.journal(), std::vector<std::string>{"chargé 1"});
    EXPECT_EQ(reglages(s), "[Kavelo]\nkavelo.versionRequise=2\n");
    s.tuer(app);
}

} // namespace
