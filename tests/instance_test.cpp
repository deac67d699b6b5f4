// The real application, started under the test session's display and bus with HOME and
// the XDG folders in a temporary folder: single instance, the lock, the start-up dialog.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <optional>
#include <thread>

#include "support.h"

extern char** environ;

using namespace kavelo::test;
using namespace std::chrono_literals;

namespace {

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

    fs::path donnees() const { return tmp_.chemin() / "data" / "Kavelo"; }

    pid_t lancer(const std::vector<std::string>& commande = {KAVELO_BIN}) {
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
        pid_t p = lancer({"sh", "-c",
                          "w=$(timeout 20 xdotool search --sync --onlyvisible --name '^Kavelo$' | head -n1) && "
                          "[ -n \"$w\" ] && sleep 0.5 && xdotool key Return"});
        return attendre(p, 30s).value_or(-1);
    }

    int occurrences(const std::string& ligne) const {
        int n = 0;
        for (const auto& l : lignesJournal(donnees())) n += l == ligne;
        return n;
    }

private:
    DossierTemporaire tmp_;
    std::vector<std::string> env_;
    std::vector<pid_t> enfants_;
};

TEST(Instance, LaSecondeSeRetireEnSilence) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run the tests under Xvfb";
    Session s;
    pid_t premiere = s.lancer();
    ASSERT_TRUE(s.attendreVerrou(premiere));
    pid_t seconde = s.lancer();
    EXPECT_EQ(s.attendre(seconde, 20s), 0);
    EXPECT_EQ(s.occurrences("deuxième instance refusée"), 1);
    EXPECT_FALSE(s.attendre(premiere, 0ms)) << "the first instance goes on";
    EXPECT_EQ(droits(s.donnees() / ".verrou"), 0600u);
    EXPECT_EQ(fs::file_size(s.donnees() / ".verrou"), 0u);
    EXPECT_FALSE(fs::exists(s.donnees() / "etat.json")) << "a refused instance never touches the state";
}

TEST(Instance, UnVerrouLaisseParUneInstanceTueeNeBloquePas) {
    Session s;
    pid_t premiere = s.lancer();
    ASSERT_TRUE(s.attendreVerrou(premiere));
    s.tuer(premiere);
    EXPECT_FALSE(s.verrouTenu());
    pid_t suivante = s.lancer();
    EXPECT_TRUE(s.attendreVerrou(suivante));
    EXPECT_EQ(s.occurrences("deuxième instance refusée"), 0);
}

TEST(Instance, SansInstanceQuiRepondLAlerteEstMontree) {
    // The lock is held by a process that does not answer on this bus: the refused
    // instance tells the user, then leaves.
    Session s;
    fs::create_directories(s.donnees());
    int fd = ::open((s.donnees() / ".verrou").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    pid_t refusee = s.lancer();
    EXPECT_FALSE(s.attendre(refusee, 500ms)) << "it waits for the user";
    EXPECT_EQ(s.repondreEntree(), 0);
    EXPECT_EQ(s.attendre(refusee, 20s), 0);
    EXPECT_EQ(s.occurrences("deuxième instance refusée"), 1);
    ::close(fd);
}

TEST(Instance, EtatAbimeRepris) {
    Session s;
    const std::string copie = "{\"identite\":{\"nom\":\"Zoé\"},\"dossiers\":[{\"client\":\"Dupont\"}]}";
    ecrire(s.donnees() / "etat.json", "{\"identite\":{\"nom\":\"Zo");
    ecrire(s.donnees() / "anciennes" / "etat-20250101-1200.json", copie);
    ecrire(s.donnees() / "anciennes" / "etat-20250102-1200.json", "{\"abîmée\"");
    dater(s.donnees() / "anciennes" / "etat-20250101-1200.json", std::chrono::system_clock::now() - 48h);
    pid_t app = s.lancer();
    ASSERT_EQ(s.repondreEntree(), 0);
    for (int i = 0; i < 250 && !fs::exists(s.donnees() / "etat.json"); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(lire(s.donnees() / "etat.json"), copie);
    EXPECT_EQ(droits(s.donnees() / "etat.json"), 0600u);
    EXPECT_EQ(s.occurrences("copie reprise : etat-20250101-1200.json"), 1);
    bool misDeCote = false;
    for (const auto& e : fs::directory_iterator(s.donnees()))
        if (e.path().filename().string().starts_with("etat-illisible-"))
            misDeCote = lire(e.path()) == "{\"identite\":{\"nom\":\"Zo";
    EXPECT_TRUE(misDeCote);
    EXPECT_FALSE(s.attendre(app, 0ms)) << "the application goes on after the dialog";
}

} // namespace
