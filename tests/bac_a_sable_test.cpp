// The page runs in WebKit's sandbox: its web process lives in mount and PID namespaces of
// its own (bubblewrap), not in the application's, so a page gone wrong cannot reach the
// user's files beyond what the application hands it.

#include <gtest/gtest.h>

#include "application.h"
#include "support.h"

using namespace kavelo;
using namespace kavelo::test;
using namespace std::chrono_literals;

namespace {

std::string espace(pid_t pid, const char* nom) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + nom, ec).string();
}

// The processes under `racine` whose program is WebKit's web process.
std::vector<pid_t> processusWeb(pid_t racine) {
    std::map<pid_t, pid_t> parents;
    std::vector<pid_t> web;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string nom = e.path().filename().string();
        if (nom.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(nom);
        // pid (comm) state ppid: the command may hold spaces, so read from its closing bracket.
        const std::string texte = lire(e.path() / "stat");
        const size_t fin = texte.rfind(')');
        if (fin == std::string::npos) continue;
        std::istringstream reste(texte.substr(fin + 2));
        char etat = 0;
        pid_t parent = 0;
        reste >> etat >> parent;
        parents[pid] = parent;
        std::error_code ec;
        if (fs::read_symlink(e.path() / "exe", ec).filename() == "WebKitWebProcess") web.push_back(pid);
    }
    std::vector<pid_t> sous;
    for (pid_t p : web) {
        for (pid_t q = p; q > 1; q = parents.count(q) ? parents[q] : 0)
            if (q == racine) {
                sous.push_back(p);
                break;
            }
    }
    return sous;
}

TEST(BacASable, LaPageTourneDansSesPropresEspaces) {
    Session s;
    s.installer(R"(<!doctype html><meta charset="utf-8"><title>t</title><p>page</p>
<script>window.webkit.messageHandlers.journal.postMessage("page chargée");</script>)");
    pid_t app = s.lancer();
    ASSERT_NE(s.fenetre(app), 0u);
    ASSERT_TRUE(s.attendreLigne("page chargée"));
    std::vector<pid_t> web;
    for (int i = 0; i < 100 && web.empty(); ++i, std::this_thread::sleep_for(100ms)) web = processusWeb(app);
    ASSERT_FALSE(web.empty()) << "no web process under the application";
    for (pid_t p : web) {
        EXPECT_NE(espace(p, "mnt"), espace(app, "mnt")) << p;
        EXPECT_NE(espace(p, "pid"), espace(app, "pid")) << p;
    }
    s.tuer(app);
}

// No inspector opens from the keyboard in a build for users: neither the page's (F12) nor
// GTK's own (Ctrl+Shift+I, Ctrl+Shift+D, on by default on Debian), which could switch the
// page's on; the next key still reaches the page.
TEST(BacASable, LInspecteurResteFerme) {
#ifndef NDEBUG
    GTEST_SKIP() << "a build for developers keeps GTK's inspector";
#endif
    Session s;
    s.installer(R"(<!doctype html><meta charset="utf-8"><title>t</title><p>page</p>
<script>
document.addEventListener('keydown', e => window.webkit.messageHandlers.journal.postMessage('touche ' + e.key));
window.webkit.messageHandlers.journal.postMessage("page chargée");
</script>)");
    pid_t app = s.lancer();
    const unsigned long w = s.fenetre(app);
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(s.attendreLigne("page chargée"));
    xdotool("windowactivate --sync " + std::to_string(w) + " key ctrl+shift+i ctrl+shift+d F12 x");
    ASSERT_TRUE(s.attendreLigne("touche x"));
    // An inspector would be its own window; give it the time a slow machine takes to map one.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(fenetresVisibles(app), std::vector<unsigned long>{w});
    s.tuer(app);
}

} // namespace
