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

// Starts windows as separate processes, waits for proof that each page loaded, and turns the times
// and memory readings into a Markdown table. installer lays out an application directory under
// gRacine, then mesurerKavelo or mesurerNue runs it in a private home directory and kills it. The
// application's proof is a line in its journal file, the bare window's is a line on a pipe.
// Figures collect in Serie objects, whose medians main compares with the goals. The call-form test
// differs: it runs its GTK window inside this process. gRacine must be set before any of these
// helpers run, and main removes it at the end.
extern char** environ;

namespace fs = std::filesystem;
using Horloge = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Root of the temporary tree. main sets it with mkdtemp before the first installer call, and the
// applications and home directories all lie below it.
fs::path gRacine;

// Gives an empty string when the file cannot be opened. attendreLignes counts on this while the
// journal does not exist yet, and pss when a process ends between the listing and the read.
std::string lire(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The stream is a temporary, closed at the end of its statement, so a process started afterwards
// finds the whole text on disk.
void ecrire(const fs::path& p, const std::string& t) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << t;
}

// A fresh HOME for each run, so that every start is a first start with empty caches.
std::vector<std::string> environnement(const fs::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        // Without the caller's XDG_ variables the data directory falls back to .local/share under
        // the new HOME, which is where mesurerKavelo looks for the journal.
        if (v.starts_with("HOME=") || v.starts_with("XDG_")) continue;
        env.push_back(v);
    }
    fs::create_directories(home / "run");
    // The XDG convention wants the runtime directory closed to other users, hence mode 0700.
    fs::permissions(home / "run", fs::perms::owner_all);
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    // Settings stay in the process's memory, so no run reads or changes the user's stored ones.
    env.push_back("GSETTINGS_BACKEND=memory");
    return env;
}

// Starts argv[0], which must be a path since posix_spawn does not search PATH. A sortie of 0 or
// more becomes the child's standard output, and -1 leaves it shared with the parent. The pointer
// arrays refer to the strings' own storage, so argv and env must stay unchanged until the spawn
// returns.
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

// SIGKILL gives the process no chance to finish its work, so read whatever is needed from it
// first. The wait then reaps it, which keeps killed runs from piling up as zombies.
void arreter(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Proportional set size of a process and all its descendants, in KiB.
long pss(pid_t racine) {
    std::vector<pid_t> famille{racine};
    // The list grows while it is walked: each process found is later searched for children of its
    // own. The index stays valid when push_back moves the storage, which an iterator would not.
    for (size_t i = 0; i < famille.size(); ++i) {
        for (const auto& e : fs::directory_iterator("/proc")) {
            pid_t p = std::atoi(e.path().filename().c_str());
            if (p <= 0) continue;
            std::string stat = lire(e.path() / "stat");
            // The command name in parentheses may itself hold spaces or parentheses, so parsing
            // starts from the last one. In "12 (a) b) S 7 ..." the parent's number 7 begins four
            // characters after that last parenthesis, past a space, the state letter and another
            // space.
            auto f = stat.rfind(')');
            if (f != std::string::npos && std::atoi(stat.c_str() + f + 4) == famille[i]) famille.push_back(p);
        }
    }
    long total = 0;
    // PSS divides each shared page among the processes that map it, so adding up the family does
    // not count shared libraries several times. A process that has ended reads as empty and adds
    // nothing.
    for (pid_t p : famille) {
        std::istringstream s(lire("/proc/" + std::to_string(p) + "/smaps_rollup"));
        for (std::string l; std::getline(s, l);)
            if (l.starts_with("Pss:")) total += std::atol(l.c_str() + 4);
    }
    return total;
}

// Waits until a file holds at least n lines.
bool attendreLignes(const fs::path& p, size_t n, std::chrono::milliseconds delai) {
    // The whole file is read again about every millisecond, which bounds the precision of the
    // times built on this. Only newlines count, so a line still being written does not end the
    // wait.
    auto fin = Horloge::now() + delai;
    while (Horloge::now() < fin) {
        std::string t = lire(p);
        if (static_cast<size_t>(std::count(t.begin(), t.end(), '\n')) >= n) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Sorts its own copy, so the caller's order is kept. An even count gives the upper of the two
// middle values: 1, 2, 3, 4 gives 3.
double mediane(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// An installed copy: the directory that holds the executable, and the page inside it, which the
// bare window opens by its file URI.
struct Appli {
    fs::path dossier;
    fs::path page;
};

// The application is later launched without arguments, so it can find the page only by its place
// in this layout. Each caller passes a different name, which keeps the copies apart.
Appli installer(const std::string& nom, const std::string& html) {
    fs::path app = gRacine / nom;
    fs::create_directories(app / "resources");
    fs::copy_file(KAVELO_BIN, app / "kavelo", fs::copy_options::overwrite_existing);
    // The error code overload keeps a link that already exists from throwing.
    std::error_code ec;
    fs::create_directory_symlink(KAVELO_EXTENSIONS, app / "web-extensions", ec);
    ecrire(app / "resources" / "tavero.html", html);
    return {app, app / "resources" / "tavero.html"};
}

// demarrageMs is -1 when the page did not report, and pssKio stays 0 when memory was not asked
// for.
struct Mesure {
    double demarrageMs;
    long pssKio;
    std::string message; // what the page posted at its load event
};

// Time from the launch to the page's load event as the page reports it through the
// "journal" handler, then (optionally) the memory of the idle window.
Mesure mesurerKavelo(const Appli& a, const std::string& nom, const fs::path& etat = {}, bool memoire = true) {
    fs::path home = gRacine / ("home-k-" + nom);
    fs::path donnees = home / ".local/share/Kavelo";
    // The state goes in place before the clock starts. copy_file refuses to overwrite, so the home
    // directory must be new. The removal at the end of each run is what lets the 10 MB and 100 MB
    // series use the same names.
    if (!etat.empty()) {
        fs::create_directories(donnees);
        fs::copy_file(etat, donnees / "etat.json");
        ::sync(); // the copy's writing is not part of the measure
    }
    fs::path journal = donnees / "journal.txt";
    // The clock starts before environnement creates the home directories, so that small cost is
    // included. mesurerNue does the same, which keeps the two comparable.
    auto t0 = Horloge::now();
    pid_t p = lancer({(a.dossier / "kavelo").string()}, environnement(home));
    bool ok = attendreLignes(journal, 1, 120s);
    double ms = std::chrono::duration<double, std::milli>(Horloge::now() - t0).count();
    std::string ligne = lire(journal);
    // The message follows a 21-character prefix on the journal line. With the newline at index 27,
    // substr takes 27 - 21 = 6 characters, such as "charge". A shorter file gives an empty
    // message.
    ligne = ligne.size() > 21 ? ligne.substr(21, ligne.find('\n') - 21) : "";
    long kio = 0;
    if (memoire) {
        // Lets the window settle before its memory is read. The start time is already taken, so
        // the pause does not enter it.
        std::this_thread::sleep_for(3s);
        kio = pss(p);
    }
    arreter(p);
    std::error_code ec;
    fs::remove_all(home, ec);
    return {ok ? ms : -1, kio, ligne};
}

// Counterpart of mesurerKavelo for the bare window, with the same clock, pause and cleanup, but
// the message comes through a pipe on the child's standard output. fichiers lets the page read
// files beside it.
Mesure mesurerNue(const Appli& a, const std::string& nom, bool fichiers = false, bool memoire = true) {
    fs::path home = gRacine / ("home-n-" + nom);
    int tube[2];
    if (::pipe(tube) != 0) return {-1, 0, ""};
    std::vector<std::string> argv{FENETRE_NUE_BIN, "file://" + a.page.string()};
    if (fichiers) argv.push_back("--fichiers");
    auto t0 = Horloge::now();
    // The parent gives up its write end right after the launch. As long as it held one, the read
    // loop below could not see the end of the pipe if the window quit without a message.
    pid_t p = lancer(argv, environnement(home), tube[1]);
    ::close(tube[1]);
    std::string ligne;
    char c = 0;
    while (::read(tube[0], &c, 1) == 1 && c != '\n') ligne += c; // blocks until the page's message
    double ms = std::chrono::duration<double, std::milli>(Horloge::now() - t0).count();
    ::close(tube[0]);
    long kio = 0;
    if (memoire) {
        std::this_thread::sleep_for(3s);
        kio = pss(p);
    }
    arreter(p);
    std::error_code ec;
    fs::remove_all(home, ec);
    // An empty line means the pipe closed before the page posted anything, which counts as a
    // failed start.
    return {ligne.empty() ? -1 : ms, kio, ligne};
}

// Median and range of a series, for the tables.
struct Serie {
    std::vector<double> v;
    // The :: is needed, since the member of the same name hides the free function.
    double mediane() const { return ::mediane(v); }
    double min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
    double max() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
};

// All three values are passed each time and printf ignores those the format does not use. The
// format may therefore hold at most three conversions, all for doubles, and the result is cut at
// 127 bytes.
std::string format(const char* f, double a, double b = 0, double c = 0) {
    char t[128];
    std::snprintf(t, sizeof t, f, a, b, c);
    return t;
}

// A state of about the given size, made of client folders as the page writes them.
void ecrireEtat(const fs::path& p, size_t octets, size_t& dossiers) {
    std::string t = R"({"identite":{"nom":"Zoé Müller","ville":"Sion"},"dossiers":[)";
    dossiers = 0;
    while (t.size() < octets) {
        if (dossiers) t += ',';
        // In these raw strings the backslashes reach the file as they are, so \n and \" there are
        // JSON escapes.
        t += R"({"client":"Atelier « Dupont » )" + std::to_string(dossiers) +
             R"(","ville":"Genève","notes":"Maquette validée\nlogo 🎨 \"final\"","devis":[)";
        // Ten quote lines per folder, from a price of 120.5 with quantity 1 to 129.5 with quantity
        // 10.
        for (int i = 0; i < 10; ++i)
            t += (i ? "," : "") + std::string(R"({"ligne":"Affiche A2, impression quadri","prix":)") +
                 std::to_string(120 + i) + ".5,\"qte\":" + std::to_string(i + 1) + "}";
        t += "]}";
        ++dossiers;
    }
    t += "]}";
    ecrire(p, t);
}

// The call form's round trip, in this process: a FenetrePrincipale on a page, then calls
// one after the other, each waiting for its reply.
double allerRetourAppel(const Appli& a, int n) {
    gtk_init();
    GtkApplication* app = gtk_application_new("app.kavelo.BancAppel", G_APPLICATION_NON_UNIQUE);
    double resultat = -1;
    // Lives on this function's stack and is reached by pointer from the callbacks. That holds
    // because g_application_run returns only once the application has quit.
    struct Etat {
        const Appli* a;
        int n;
        double* resultat;
        std::unique_ptr<kavelo::FenetrePrincipale> f;
    } etat{&a, n, &resultat, nullptr};
    // The + turns the lambda into a plain function pointer for the C interface. Such a lambda
    // cannot capture, so the state travels through the gpointer.
    g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* ap, gpointer d) {
        auto* e = static_cast<Etat*>(d);
        kavelo::FenetrePrincipale::Rappels r;
        e->f = std::make_unique<kavelo::FenetrePrincipale>(ap, e->a->page.parent_path(), gRacine / "config", r);
        e->f->charger("");
        gtk_window_present(e->f->fenetre());
        // Two seconds for the page to load and define __retour, outside the measured time.
        g_timeout_add(2000, +[](gpointer d2) -> gboolean {
            auto* e2 = static_cast<Etat*>(d2);
            auto t0 = std::make_shared<Horloge::time_point>(Horloge::now());
            auto reste = std::make_shared<int>(e2->n);
            // The function is shared so that each reply's callback can hold it and start the next
            // call. Only one call is under way at a time, so the total divided by n is a true
            // round trip.
            auto suivant = std::make_shared<std::function<void()>>();
            *suivant = [e2, t0, reste, suivant] {
                // The test comes before the decrement: with n = 1000, the values 1000 down to 1
                // each send a call, and 0, reached after the last reply, ends the run.
                if ((*reste)-- == 0) {
                    *e2->resultat = std::chrono::duration<double, std::micro>(Horloge::now() - *t0).count() / e2->n;
                    g_application_quit(G_APPLICATION(gtk_window_get_application(e2->f->fenetre())));
                    return;
                }
                // The dictionary's keys are the variable names that the script uses. The page's
                // function joins them, here "q" and "réponse" into "qréponse".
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
    // The window object goes before the application it was built on.
    etat.f.reset();
    g_object_unref(app);
    return resultat;
}

} // namespace

int main(int argc, char** argv) {
    // Usage: bench_fenetre [result file] [runs of the start] [runs with a large state]
    fs::path sortie = argc > 1 ? fs::path(argv[1]) : fs::path("bench/results/fenetre.md");
    const int essais = argc > 2 ? std::atoi(argv[2]) : 15;
    const int essaisGrands = argc > 3 ? std::atoi(argv[3]) : 5;
    // Not under /var/tmp: WebKit's sandbox cannot start when HOME lies there.
    char modele[] = "/tmp/kavelo-banc-XXXXXX";
    // mkdtemp writes the chosen name into modele itself, which is why that is a writable array.
    gRacine = ::mkdtemp(modele);
    // Both windows show the same page, which reports its load event through the same handler.
    const std::string pageSimple =
        R"(<!doctype html><meta charset="utf-8"><title>Kavelo</title><body><h1>Bureau</h1>
<script>addEventListener("load", () => window.webkit.messageHandlers.journal.postMessage("charge"));</script>)";
    Appli simple = installer("simple", pageSimple);

    // k is for Kavelo and n for the bare window, T for times in milliseconds and M for memory in
    // MiB.
    Serie kT, nT, kM, nM;
    for (int i = 0; i < essais; ++i) {
        // Alternated, so that the machine's state weighs on both alike.
        Mesure n = mesurerNue(simple, std::to_string(i));
        Mesure k = mesurerKavelo(simple, std::to_string(i));
        std::fprintf(stderr, "essai %d: kavelo %.0f ms %ld KiB, nue %.0f ms %ld KiB\n", i, k.demarrageMs, k.pssKio,
                     n.demarrageMs, n.pssKio);
        // A -1 in a series would pull its median down, so one failed start ends the benchmark
        // before any result is written.
        if (k.demarrageMs < 0 || n.demarrageMs < 0) {
            std::fprintf(stderr, "a window did not load its page: no measure\n");
            return 1;
        }
        nT.v.push_back(n.demarrageMs);
        kT.v.push_back(k.demarrageMs);
        nM.v.push_back(static_cast<double>(n.pssKio) / 1024);
        kM.v.push_back(static_cast<double>(k.pssKio) / 1024);
    }

    // A large state: the page reads it at its start. Floor: the bare window's page reads the
    // same JSON from disk itself (a synchronous request beside it) and parses it.
    struct Grand {
        size_t mo;
        Serie k, n;
        size_t dossiers = 0;
        bool juste = true;
    } grands[] = {{10, {}, {}}, {100, {}, {}}};
    // The common end of both pages, which needs e to be declared just before it. A page without a
    // state posts "charge -1", which can match no expected count.
    const std::string lecture = R"(addEventListener("load", () =>
  window.webkit.messageHandlers.journal.postMessage("charge " + (e ? e.dossiers.length : -1)));</script>)";
    Appli grandK = installer("grand-k", "<!doctype html><meta charset=\"utf-8\"><script>const e = window.__etatInitial;\n" +
                                            lecture);
    // The request is synchronous, so e is parsed before the script ends and the load event cannot
    // come before the state is there.
    Appli grandN = installer("grand-n", "<!doctype html><meta charset=\"utf-8\"><script>const x = new XMLHttpRequest();"
                                        "x.open(\"GET\", \"etat.json\", false); x.send();"
                                        "const e = JSON.parse(x.responseText);\n" + lecture);
    for (auto& g : grands) {
        if (essaisGrands <= 0) break;
        // Written beside the bare window's page, where its relative address leads, and copied from
        // there into Kavelo's home directory. The second size replaces the first.
        fs::path etat = grandN.page.parent_path() / "etat.json";
        ecrireEtat(etat, g.mo * 1'000'000, g.dossiers);
        const std::string attendu = "charge " + std::to_string(g.dossiers);
        for (int i = 0; i < essaisGrands; ++i) {
            Mesure n = mesurerNue(grandN, "g" + std::to_string(i), true, false);
            Mesure k = mesurerKavelo(grandK, "g" + std::to_string(i), etat, false);
            std::fprintf(stderr, "%zu Mo, essai %d: kavelo %.0f ms (%s), nue %.0f ms (%s)\n", g.mo, i, k.demarrageMs,
                         k.message.c_str(), n.demarrageMs, n.message.c_str());
            // Speed means nothing if the state was not read. A run without a report has an empty
            // message, so it also fails this test and the table shows no verdict for that size.
            g.juste = g.juste && k.message == attendu && n.message == attendu;
            g.k.v.push_back(k.demarrageMs);
            g.n.v.push_back(n.demarrageMs);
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
    // The page's "debut" line starts the clock, which leaves the application's start out of the
    // burst's time.
    attendreLignes(journal, 1, 30s);
    auto t0 = Horloge::now();
    // 10,001 lines: "debut" and the 10,000 that follow it.
    bool complet = attendreLignes(journal, 10001, 60s);
    double rafaleMs = std::chrono::duration<double, std::milli>(Horloge::now() - t0).count();
    arreter(p);

    Appli appel = installer("appel", R"(<!doctype html><meta charset="utf-8"><script>
window.__retour = (cle, r) => cle + r.texte;
</script>)");
    double appelUs = allerRetourAppel(appel, 1000);

    // A ratio that is not a number compares false and so reads as missed.
    auto verdict = [](double ratio, double but) { return ratio <= but ? std::string("met") : std::string("MISSED"); };
    std::ofstream md(sortie);
    md << "# Window benchmarks\n\n"
       << "Start: median [min–max] of " << essais << " alternated runs, each with a fresh HOME (first start, empty "
       << "caches), from the launch to the page's load event as the page reports it through its \"journal\" "
       << "handler. Floor: a bare GTK 4 + WebKitGTK 6.0 window loading the same page, with a script message "
       << "handler of the same name.\n\n"
       << "| measure | Kavelo | bare window | ratio | goal | verdict |\n|---|---|---|---|---|---|\n";
    double ratioT = kT.mediane() / nT.mediane();
    double ratioM = kM.mediane() / nM.mediane();
    md << "| cold start to the page's load event | " << format("%.0f ms [%.0f–%.0f]", kT.mediane(), kT.min(), kT.max())
       << " | " << format("%.0f ms [%.0f–%.0f]", nT.mediane(), nT.min(), nT.max()) << " | "
       << format("%.2f×", ratioT) << " | ≤ 1.10× | " << verdict(ratioT, 1.10) << " |\n";
    md << "| idle memory (PSS, all processes) | " << format("%.1f MiB [%.1f–%.1f]", kM.mediane(), kM.min(), kM.max())
       << " | " << format("%.1f MiB [%.1f–%.1f]", nM.mediane(), nM.min(), nM.max()) << " | "
       << format("%.2f×", ratioM) << " | ≤ 1.15× | " << verdict(ratioM, 1.15) << " |\n";
    md << "\nStart with a large state: median [min–max] of " << essaisGrands << " alternated runs. Kavelo's page reads "
       << "`window.__etatInitial`; the floor's page reads the same JSON from disk itself (a synchronous request for "
       << "the file beside it, file access allowed) and parses it with `JSON.parse`. Both report the number of "
       << "client folders they see at their load event; the run counts only when both see all of them.\n\n"
       << "| state | Kavelo | bare window | ratio | goal | verdict |\n|---|---|---|---|---|---|\n";
    for (const auto& g : grands) {
        double r = g.k.mediane() / g.n.mediane();
        md << "| " << g.mo << " MB (" << g.dossiers << " folders) | "
           << format("%.0f ms [%.0f–%.0f]", g.k.mediane(), g.k.min(), g.k.max()) << " | "
           << format("%.0f ms [%.0f–%.0f]", g.n.mediane(), g.n.min(), g.n.max()) << " | " << format("%.2f×", r)
           << " | ≤ 1.30× | " << (g.juste ? verdict(r, 1.30) : std::string("WRONG: a page did not see the state"))
           << " |\n";
    }
    md << "\n| bridge | result |\n|---|---|\n";
    md << "| 10,000 \"journal\" posts in a burst, until the last line is on disk | " << (complet ? "" : "incomplete after ")
       << format("%.0f ms", rafaleMs) << " |\n";
    md << "| call-form reply, round trip (mean of 1000) | " << format("%.0f µs", appelUs) << " |\n";
    std::error_code ec;
    fs::remove_all(gRacine, ec);
    std::printf("%s", lire(sortie).c_str());
    return 0;
}
