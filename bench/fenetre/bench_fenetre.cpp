// Window benchmarks, side by side with the platform's floor (a bare WebKitGTK window):
// cold start to the page's load event, idle memory (PSS of the shell and its WebKit
// processes), a burst of 10,000 "journal" posts, and the round trip of a call-form reply.
// Run under a display (bench/run.sh starts one). Results: bench/results/fenetre.md.

#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "fenetre.h"

extern char** environ;

namespace fs = std::filesystem;
using Horloge = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

fs::path gRacine;

std::string lire(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void ecrire(const fs::path& p, const std::string& t) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << t;
}

// A fresh HOME for each run, so that every start is a first start with empty caches.
std::vector<std::string> environnement(const fs::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (v.starts_with("HOME=") || v.starts_with("XDG_")) continue;
        env.push_back(v);
    }
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    env.push_back("GSETTINGS_BACKEND=memory");
    return env;
}

pid_t lancer(const std::vector<std::string>& argv, std::vector<std::string> env, int sortie = -1) {
    std::vector<char*> a, e;
    for (const auto& x : argv) a.push_back(const_cast<char*>(x.c_str()));
    a.push_back(nullptr);
    for (auto& x : env) e.push_back(x.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (sortie >= 0) posix_spawn_file_actions_adddup2(&fa, sortie, 1);
    pid_t pid = -1;
    posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void arreter(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Proportional set size of a process and all its descendants, in KiB.
long pss(pid_t racine) {
    std::vector<pid_t> famille{racine};
    for (size_t i = 0; i < famille.size(); ++i) {
        for (const auto& e : fs::directory_iterator("/proc")) {
            pid_t p = std::atoi(e.path().filename().c_str());
            if (p <= 0) continue;
            std::string stat = lire(e.path() / "stat");
            auto f = stat.rfind(')');
            if (f != std::string::npos && std::atoi(stat.c_str() + f + 4) == famille[i]) famille.push_back(p);
        }
    }
    long total = 0;
    for (pid_t p : famille) {
        std::istringstream s(lire("/proc/" + std::to_string(p) + "/smaps_rollup"));
        for (std::string l; std::getline(s, l);)
            if (l.starts_with("Pss:")) total += std::atol(l.c_str() + 4);
    }
    return total;
}

// Waits until a file holds at least n lines.
bool attendreLignes(const fs::path& p, size_t n, std::chrono::milliseconds delai) {
    auto fin = Horloge::now() + delai;
    while (Horloge::now() < fin) {
        std::string t = lire(p);
        if (static_cast<size_t>(std::count(t.begin(), t.end(), '\n')) >= n) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

double mediane(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Appli {
    fs::path dossier;
    fs::path page;
};

Appli installer(const std::string& nom, const std::string& html) {
    fs::path app = gRacine / nom;
    fs::create_directories(app / "resources");
    fs::copy_file(KAVELO_BIN, app / "kavelo", fs::copy_options::overwrite_existing);
    std::error_code ec;
    fs::create_directory_symlink(KAVELO_EXTENSIONS, app / "web-extensions", ec);
    ecrire(app / "resources" / "tavero.html", html);
    return {app, app / "resources" / "tavero.html"};
}

struct Mesure {
    double demarrageMs;
    long pssKio;
};

Mesure mesurerKavelo(const Appli& a, int i) {
    fs::path home = gRacine / ("home-k" + std::to_string(i));
    fs::path journal = home / ".local/share/Kavelo/journal.txt";
    auto t0 = Horloge::now();
    pid_t p = lancer({(a.dossier / "kavelo").string()}, environnement(home));
    bool ok = attendreLignes(journal, 1, 30s);
    double ms = std::chrono::duration<double, std::milli>(Horloge::now() - t0).count();
    std::this_thread::sleep_for(3s);
    long kio = pss(p);
    arreter(p);
    return {ok ? ms : -1, kio};
}

Mesure mesurerNue(const Appli& a, int i) {
    fs::path home = gRacine / ("home-n" + std::to_string(i));
    int tube[2];
    if (::pipe(tube) != 0) return {-1, 0};
    auto t0 = Horloge::now();
    pid_t p = lancer({FENETRE_NUE_BIN, "file://" + a.page.string()}, environnement(home), tube[1]);
    ::close(tube[1]);
    char tampon[16];
    ssize_t n = ::read(tube[0], tampon, sizeof tampon); // blocks until "charge"
    double ms = std::chrono::duration<double, std::milli>(Horloge::now() - t0).count();
    ::close(tube[0]);
    std::this_thread::sleep_for(3s);
    long kio = pss(p);
    arreter(p);
    return {n > 0 ? ms : -1, kio};
}

// The call form's round trip, in this process: a FenetrePrincipale on a page, then calls
// one after the other, each waiting for its reply.
double allerRetourAppel(const Appli& a, int n) {
    gtk_init();
    GtkApplication* app = gtk_application_new("app.kavelo.BancAppel", G_APPLICATION_NON_UNIQUE);
    double resultat = -1;
    struct Etat {
        const Appli* a;
        int n;
        double* resultat;
        std::unique_ptr<kavelo::FenetrePrincipale> f;
    } etat{&a, n, &resultat, nullptr};
    g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* ap, gpointer d) {
        auto* e = static_cast<Etat*>(d);
        kavelo::FenetrePrincipale::Rappels r;
        e->f = std::make_unique<kavelo::FenetrePrincipale>(ap, e->a->page.parent_path(), gRacine / "config", r);
        e->f->charger("");
        gtk_window_present(e->f->fenetre());
        g_timeout_add(2000, +[](gpointer d2) -> gboolean {
            auto* e2 = static_cast<Etat*>(d2);
            auto t0 = std::make_shared<Horloge::time_point>(Horloge::now());
            auto reste = std::make_shared<int>(e2->n);
            auto suivant = std::make_shared<std::function<void()>>();
            *suivant = [e2, t0, reste, suivant] {
                if ((*reste)-- == 0) {
                    *e2->resultat = std::chrono::duration<double, std::micro>(Horloge::now() - *t0).count() / e2->n;
                    g_application_quit(G_APPLICATION(gtk_window_get_application(e2->f->fenetre())));
                    return;
                }
                kavelo::Valeur::Dictionnaire args{{"cle", kavelo::Valeur{std::string("q")}},
                                                  {"r", kavelo::Valeur{kavelo::Valeur::Dictionnaire{
                                                            {"texte", kavelo::Valeur{std::string("réponse")}}}}}};
                e2->f->appeler("return window.__retour ? window.__retour(cle, r) : null", args,
                               [suivant](std::optional<kavelo::Valeur>) { (*suivant)(); });
            };
            (*suivant)();
            return G_SOURCE_REMOVE;
        }, e);
    }), &etat);
    g_application_run(G_APPLICATION(app), 0, nullptr);
    etat.f.reset();
    g_object_unref(app);
    return resultat;
}

} // namespace

int main(int argc, char** argv) {
    fs::path sortie = argc > 1 ? fs::path(argv[1]) : fs::path("bench/results/fenetre.md");
    // Not under /var/tmp: WebKit's sandbox cannot start when HOME lies there.
    char modele[] = "/tmp/kavelo-banc-XXXXXX";
    gRacine = ::mkdtemp(modele);
    const std::string pageSimple =
        R"(<!doctype html><meta charset="utf-8"><title>Kavelo</title><body><h1>Bureau</h1>
<script>addEventListener("load", () => window.webkit && window.webkit.messageHandlers.journal.postMessage("charge"));</script>)";
    Appli simple = installer("simple", pageSimple);

    const int essais = 7;
    std::vector<double> kT, nT, kM, nM;
    for (int i = 0; i < essais; ++i) {
        // Alternated, so that the machine's state weighs on both alike.
        Mesure n = mesurerNue(simple, i);
        Mesure k = mesurerKavelo(simple, i);
        nT.push_back(n.demarrageMs);
        kT.push_back(k.demarrageMs);
        nM.push_back(static_cast<double>(n.pssKio));
        kM.push_back(static_cast<double>(k.pssKio));
        std::fprintf(stderr, "essai %d: kavelo %.0f ms %ld KiB, nue %.0f ms %ld KiB\n", i, k.demarrageMs, k.pssKio,
                     n.demarrageMs, n.pssKio);
        if (k.demarrageMs < 0 || n.demarrageMs < 0) {
            std::fprintf(stderr, "a window did not load its page: no measure\n");
            return 1;
        }
    }

    // 10,000 log lines posted in one burst at load: time until the last is on disk.
    Appli rafale = installer("rafale", R"(<!doctype html><meta charset="utf-8"><script>
const j = window.webkit.messageHandlers.journal;
j.postMessage("debut");
for (let i = 0; i < 10000; i++) j.postMessage("ligne " + i);
</script>)");
    fs::path home = gRacine / "home-rafale";
    pid_t p = lancer({(rafale.dossier / "kavelo").string()}, environnement(home));
    fs::path journal = home / ".local/share/Kavelo/journal.txt";
    attendreLignes(journal, 1, 30s);
    auto t0 = Horloge::now();
    bool complet = attendreLignes(journal, 10001, 60s);
    double rafaleMs = std::chrono::duration<double, std::milli>(Horloge::now() - t0).count();
    arreter(p);

    Appli appel = installer("appel", R"(<!doctype html><meta charset="utf-8"><script>
window.__retour = (cle, r) => cle + r.texte;
</script>)");
    double appelUs = allerRetourAppel(appel, 1000);

    double ratioT = mediane(kT) / mediane(nT);
    double ratioM = mediane(kM) / mediane(nM);
    std::ofstream md(sortie);
    md << "# Window benchmarks\n\n"
       << "Median of " << essais << " alternated runs, each with a fresh HOME (first start, empty caches). "
       << "Floor: a bare GTK 4 + WebKitGTK 6.0 window loading the same page.\n\n"
       << "| measure | Kavelo | bare window | ratio | goal |\n|---|---|---|---|---|\n";
    char ligne[256];
    std::snprintf(ligne, sizeof ligne, "| cold start to the page's load event | %.0f ms | %.0f ms | %.2f× | ≤ 1.15× |\n",
                  mediane(kT), mediane(nT), ratioT);
    md << ligne;
    std::snprintf(ligne, sizeof ligne, "| idle memory (PSS, all processes) | %.1f MiB | %.1f MiB | %.2f× | ≤ 1.15× |\n",
                  mediane(kM) / 1024, mediane(nM) / 1024, ratioM);
    md << ligne << "\n| bridge | result |\n|---|---|\n";
    std::snprintf(ligne, sizeof ligne, "| 10,000 \"journal\" posts in a burst, until the last line is on disk | %s%.0f ms |\n",
                  complet ? "" : "incomplete after ", rafaleMs);
    md << ligne;
    std::snprintf(ligne, sizeof ligne, "| call-form reply, round trip (mean of 1000) | %.0f µs |\n", appelUs);
    md << ligne;
    std::error_code ec;
    fs::remove_all(gRacine, ec);
    std::printf("%s", lire(sortie).c_str());
    return 0;
}
