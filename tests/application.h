#pragma once

// The real application, started under the test session's display and bus with HOME and
// the XDG folders in a temporary folder.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <thread>

#include "kavelo/config.h"
#include "support.h"

extern char** environ;

namespace kavelo::test {

using namespace std::chrono_literals;

class Session {
public:
    Session() {
        for (const char* d : {"data", "config", "cache", "run"}) fs::create_directories(tmp_.chemin() / d);
        fs::permissions(tmp_.chemin() / "run", fs::perms::owner_all);
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("GSETTINGS_BACKEND=")) continue;
            env_.push_back(v);
        }
        const fs::path& t = tmp_.chemin();
        env_.push_back("HOME=" + t.string());
        env_.push_back("XDG_DATA_HOME=" + (t / "data").string());
        env_.push_back("XDG_CONFIG_HOME=" + (t / "config").string());
        env_.push_back("XDG_CACHE_HOME=" + (t / "cache").string());
        env_.push_back("XDG_RUNTIME_DIR=" + (t / "run").string());
        env_.push_back("GSETTINGS_BACKEND=memory");
        // GTK keeps caches for the life of the process; in the sanitizer build only
        // errors, not those, must end the application.
        if (!std::getenv("ASAN_OPTIONS")) env_.push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    ~Session() {
        for (pid_t p : enfants_) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
    }

    // Adds or replaces a variable of the application's environment.
    void environnement(const std::string& variable) {
        std::string nom = variable.substr(0, variable.find('=') + 1);
        std::erase_if(env_, [&](const std::string& v) { return v.starts_with(nom); });
        env_.push_back(variable);
    }

    fs::path donnees() const { return tmp_.chemin() / "data" / "Kavelo"; }
    fs::path configuration() const { return tmp_.chemin() / "config" / "kavelo"; }
    // The PDF folder: "Kavelo" in the documents folder of the test's own HOME.
    fs::path dossierPdf() const { return tmp_.chemin() / "Documents" / "Kavelo"; }
    const fs::path& racine() const { return tmp_.chemin(); }


    // An application folder of the test's own: a copy of the executable with the web
    // process extension and a resource folder holding the given page as tavero.html.
    fs::path installer(std::string_view page) {
        fs::path app = tmp_.chemin() / "app";
        fs::create_directories(app / "resources");
        fs::copy_file(KAVELO_BIN, app / "kavelo", fs::copy_options::overwrite_existing);
        fs::create_directory_symlink(KAVELO_EXTENSIONS, app / "web-extensions");
        ecrire(app / "resources" / "tavero.html", page);
        binaire_ = app / "kavelo";
        return app / "resources";
    }

    pid_t lancer() { return lancer({binaire_.string()}); }

    pid_t lancer(const std::vector<std::string>& commande) {
        std::vector<char*> argv, envp;
        for (const auto& a : commande) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : env_) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data());
        if (pid > 0) enfants_.push_back(pid);
        return pid;
    }

    // The exit status, or nothing if the process still runs after the delay.
    std::optional<int> attendre(pid_t pid, std::chrono::milliseconds delai) {
        auto fin = std::chrono::steady_clock::now() + delai;
        do {
            int statut = 0;
            if (::waitpid(pid, &statut, WNOHANG) == pid) {
                std::erase(enfants_, pid);
                return WIFEXITED(statut) ? WEXITSTATUS(statut) : 128 + WTERMSIG(statut);
            }
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < fin);
        return std::nullopt;
    }

    void tuer(pid_t pid) {
        ::kill(pid, SIGKILL);
        attendre(pid, 5s);
    }

    // Whether some process holds the lock of the data folder.
    bool verrouTenu() const {
        int fd = ::open((donnees() / ".verrou").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        bool tenu = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return tenu;
    }

    bool attendreVerrou(pid_t pid) {
        for (int i = 0; i < 1000; ++i) {
            if (verrouTenu()) return true;
            if (attendre(pid, 20ms)) return false;
        }
        return false;
    }

    // Answers the visible alert with Return, which chooses its first button.
    int repondreEntree() {
        // Searched again and again rather than with --sync: see fenetre().
        pid_t p = lancer({"sh", "-c",
                          "for i in $(seq 400); do w=$(xdotool search --onlyvisible --name '^Kavelo$' 2>/dev/null | "
                          "head -n1); [ -n \"$w\" ] && break; sleep 0.05; done; "
                          "[ -n \"$w\" ] && sleep 0.5 && xdotool windowactivate --sync \"$w\" key Return"});
        return attendre(p, 30s).value_or(-1);
    }

    // Waits until the log holds a line (n times); false after the delay.
    bool attendreLigne(const std::string& ligne, int n = 1, std::chrono::milliseconds delai = 20s) const {
        auto fin = std::chrono::steady_clock::now() + delai;
        while (std::chrono::steady_clock::now() < fin) {
            if (occurrences(ligne) >= n) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::vector<std::string> journal() const { return lignesJournal(donnees()); }

    // How far below the window's top edge the page begins (the menu bar lies above it),
    // as a test page reports it in its log with a line "marge N".
    int marge() const {
        for (int i = 0; i < 500; ++i) {
            for (const auto& l : journal())
                if (l.starts_with("marge ")) return std::atoi(l.c_str() + 6);
            std::this_thread::sleep_for(20ms);
        }
        return 0;
    }

    // The visible window of a process, as an X window id (0 when none shows up).
    // xdotool gives up at the first window that vanishes while it searches (a BadWindow
    // error), as windows do while an application starts: it is asked again until the delay.
    unsigned long fenetre(pid_t pid) {
        auto fin = std::chrono::steady_clock::now() + 20s;
        do {
            std::string commande = "xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null";
            FILE* f = ::popen(commande.c_str(), "r");
            unsigned long id = 0;
            if (f) {
                if (std::fscanf(f, "%lu", &id) != 1) id = 0;
                ::pclose(f);
            }
            if (id != 0) return id;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < fin);
        return 0;
    }

    // Waits for a dialog of the process (a visible window other than its main window),
    // brings it forward and presses the keys. False when no dialog shows up.
    bool repondreDialogue(pid_t pid, unsigned long principale, const std::string& touches,
                          std::chrono::milliseconds delai = 30s) {
        auto fin = std::chrono::steady_clock::now() + delai;
        while (std::chrono::steady_clock::now() < fin) {
            std::string commande = "xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null";
            FILE* f = ::popen(commande.c_str(), "r");
            unsigned long id = 0, trouve = 0;
            if (f) {
                while (std::fscanf(f, "%lu", &id) == 1)
                    if (id != principale) trouve = id;
                ::pclose(f);
            }
            if (trouve != 0) {
                std::this_thread::sleep_for(500ms);  // let the dialog take its keyboard focus
                std::string c = "xdotool windowactivate --sync " + std::to_string(trouve) + " key " + touches +
                                " >/dev/null 2>&1";
                (void)std::system(c.c_str());
                std::this_thread::sleep_for(400ms);
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Asks the window to close as the window manager's close button does.
    void demanderFermeture(unsigned long fenetre) {
        pid_t p = lancer({FERMER_FENETRE_BIN, std::to_string(fenetre)});
        attendre(p, 5s);
    }

    // The page's web processes started by the application.
    std::vector<pid_t> processusWeb(pid_t app) const {
        std::vector<pid_t> trouves;
        for (const auto& e : fs::directory_iterator("/proc")) {
            pid_t p = std::atoi(e.path().filename().c_str());
            if (p <= 0) continue;
            std::string cmd = lire(e.path() / "cmdline");
            if (cmd.find("WebKitWebProcess") == std::string::npos) continue;
            for (pid_t q = p; q > 1;) {
                std::string stat = lire("/proc/" + std::to_string(q) + "/stat");
                auto fin = stat.rfind(')');
                if (fin == std::string::npos) break;
                q = std::atoi(stat.c_str() + fin + 4); // field 4: the parent
                if (q == app) {
                    trouves.push_back(p);
                    break;
                }
            }
        }
        return trouves;
    }

    int occurrences(const std::string& ligne) const {
        int n = 0;
        for (const auto& l : lignesJournal(donnees())) n += l == ligne;
        return n;
    }

private:
    DossierTemporaire tmp_;
    fs::path binaire_ = KAVELO_BIN;
    std::vector<std::string> env_;
    std::vector<pid_t> enfants_;
};

// The window the window manager holds active (0 when none).
inline unsigned long fenetreActive() {
    std::string texte = sortieDe("xprop -root _NET_ACTIVE_WINDOW 2>/dev/null");
    auto diese = texte.find('#');
    return diese == std::string::npos ? 0 : std::strtoul(texte.c_str() + diese + 1, nullptr, 0);
}

// The window's states as the window manager sets them (_NET_WM_STATE_HIDDEN, _MAXIMIZED_VERT…).
inline std::string etatsFenetre(unsigned long fenetre) {
    return sortieDe("xprop -id " + std::to_string(fenetre) + " _NET_WM_STATE 2>/dev/null");
}

// The visible windows of a process, main window, dialogs and menus alike.
inline std::vector<unsigned long> fenetresVisibles(pid_t pid) {
    std::vector<unsigned long> ids;
    std::string texte = sortieDe("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
    for (const char* p = texte.c_str(); *p;) {
        char* fin = nullptr;
        unsigned long id = std::strtoul(p, &fin, 10);
        if (fin == p) break;
        ids.push_back(id);
        p = fin;
    }
    return ids;
}

// Polls a condition until it holds; false after the delay. For what the window manager
// and the application do at their own pace (geometry, full screen).
template <class Condition>
bool attendreQue(Condition condition, std::chrono::milliseconds delai = 10s) {
    auto fin = std::chrono::steady_clock::now() + delai;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= fin) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Drives the display's pointer and keyboard, then lets the application react.
inline void xdotool(const std::string& arguments) {
    std::string commande = "xdotool " + arguments + " >/dev/null 2>&1";
    (void)std::system(commande.c_str());
    std::this_thread::sleep_for(400ms);
}

// A desktop session manager of the test's own on the test's bus (tests/outils): each step
// of the session is a line of its output, and when it lets a logout go on, it copies the
// state file as it stands at that moment.
class GestionnaireSession {
public:
    explicit GestionnaireSession(Session& session) : session_(session) {
        sortie_ = session.racine() / "session.txt";
        copie_ = session.racine() / "etat-a-la-liberation.json";
        session.lancer({"sh", "-c", "exec \"$0\" \"$1\" \"$2\" \"$3\" > \"$4\"", GESTIONNAIRE_SESSION_BIN,
                        KAVELO_APP_ID, (session.donnees() / "etat.json").string(), copie_.string(),
                        sortie_.string()});
        pret_ = attendre("pret");
    }

    bool pret() const { return pret_; }

    std::vector<std::string> lignes() const {
        std::vector<std::string> l;
        std::istringstream flux(lire(sortie_));
        for (std::string ligne; std::getline(flux, ligne);) l.push_back(ligne);
        return l;
    }

    bool attendre(const std::string& ligne, std::chrono::milliseconds delai = 20s) const {
        return attendreQue([&] { return std::ranges::count(lignes(), ligne) > 0; }, delai);
    }

    // The desktop's "Log out" (without a confirmation dialog).
    int deconnecter() {
        pid_t p = session_.lancer({"dbus-send", "--session", "--print-reply", "--dest=org.gnome.SessionManager",
                                   "/org/gnome/SessionManager", "org.gnome.SessionManager.Logout", "uint32:1"});
        return session_.attendre(p, 10s).value_or(-1);
    }

    // The state file as it was when the logout was let go; nothing when there was none.
    std::optional<std::string> etatALaLiberation() const {
        if (!fs::exists(copie_)) return std::nullopt;
        return lire(copie_);
    }

private:
    Session& session_;
    fs::path sortie_, copie_;
    bool pret_ = false;
};

} // namespace kavelo::test
