// The update veil in the real application: a required version stored by an earlier run
// veils the window at start, before any network answer; keys and the wheel never reach the
// page; the page's commands are disabled in the menus while the backup stays; Return asks
// for the update with the updater's own window.

#include <gtest/gtest.h>

#include "application.h"

using namespace kavelo;
using namespace kavelo::test;
using namespace std::chrono_literals;

namespace {

const std::string kPage = R"(<!doctype html><meta charset="utf-8"><script>
const poste = (n, b) => window.webkit.messageHandlers[n].postMessage(b);
window.taVero = {enregistrer() { poste('journal', 'enregistrer'); }, accueil() { poste('journal', 'accueil'); }};
window.__viderSauvegarde = () => { poste('journal', 'vider'); return null; };
document.addEventListener('keydown', e => poste('journal', 'touche ' + e.key));
document.addEventListener('wheel', () => poste('journal', 'molette'));
document.addEventListener('contextmenu', () => poste('journal', 'menu'));
poste('journal', 'chargé');
</script><div style="height: 5000px">Kavelo</div>)";

TEST(MajAppli, VoileAuDemarrageMenusBloquesEtPageInjoignable) {
    Session s;
    fs::create_directories(s.configuration());
    ecrire(s.configuration() / "reglages.ini", "[Kavelo]\nkavelo.versionRequise=999\n");
    s.installer(kPage);
    const pid_t app = s.lancer();
    ASSERT_TRUE(s.attendreLigne("chargé"));
    const unsigned long w = s.fenetre(app);
    ASSERT_NE(w, 0u);
    const std::string id = std::to_string(w);
    xdotool("windowactivate --sync " + id);
    // Keys, the wheel and a right click over the page; then Ctrl+R (reload, disabled while
    // blocked), then Ctrl+S (back up the desk, still there). A reload would have asked the
    // page for its state before the backup reached it: "vider" would come first.
    xdotool("type --delay 30 abc");
    xdotool("mousemove --window " + id + " 600 400 click --repeat 3 5 click 3");
    xdotool("key ctrl+r ctrl+comma ctrl+s");
    ASSERT_TRUE(s.attendreLigne("enregistrer"));
    EXPECT_EQ(s.journal(), (std::vector<std::string>{"chargé", "enregistrer"}));
    // Return installs: the updater's own window opens (this build checks nothing without its
    // key, and says so there), and the requirement stays.
    xdotool("windowactivate --sync " + id + " key Return");
    EXPECT_TRUE(attendreQue(
        [&] {
            for (unsigned long f : fenetresVisibles(app))
                if (sortieDe("xdotool getwindowname " + std::to_string(f) + " 2>/dev/null") == "Mise à jour de Kavelo\n")
                    return true;
            return false;
        },
        20s));
    EXPECT_EQ(lire(s.configuration() / "reglages.ini"), "[Kavelo]\nkavelo.versionRequise=999\n");
    EXPECT_EQ(s.journal(), (std::vector<std::string>{"chargé", "enregistrer"}));
    s.tuer(app);
}

TEST(MajAppli, VersionAtteinteSansVoile) {
    Session s;
    fs::create_directories(s.configuration());
    ecrire(s.configuration() / "reglages.ini", "[Kavelo]\nkavelo.versionRequise=" KAVELO_VERSION_BUILD "\n");
    s.installer(kPage);
    const pid_t app = s.lancer();
    ASSERT_TRUE(s.attendreLigne("chargé"));
    const std::string id = std::to_string(s.fenetre(app));
    xdotool("windowactivate --sync " + id + " mousemove --window " + id + " 600 400 click 1");
    xdotool("type --delay 30 a");
    ASSERT_TRUE(s.attendreLigne("touche a"));
    // The requirement is met: the key is removed.
    EXPECT_TRUE(attendreQue([&] { return lire(s.configuration() / "reglages.ini").find("versionRequise") ==
                                          std::string::npos; }));
    s.tuer(app);
}

} // namespace
