// Load benchmark of the real application: a burst of 10,000 page messages of every kind
// that opens no dialog and starts no outside program, a copies folder of 10,000 files
// pruned, a state of about 300 MB saved then reloaded by a new start, and PDFs one after
// the other. Throughout, a probe thread measures how long the shell's main loop takes to
// answer a D-Bus call that only the main loop can answer (org.gtk.Actions.List on the
// application's object: GApplication's exported action group is served in the main
// context), and samples the shell's resident memory. Run under a display (bench/run.sh
// starts one). Results: bench/results/charge.md.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "support.h"

extern char** environ;

namespace fs = std::filesystem;
using Horloge = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const Horloge::time_point gDebut = Horloge::now();
double maintenant() { return std::chrono::duration<double>(Horloge::now() - gDebut).count(); }

using kavelo::test::InfosPdf;
using kavelo::test::infosPdf;
using kavelo::test::ecrire;
using kavelo::test::lire;
using kavelo::test::sortieDe;

std::string format(const char* f, double a, double b = 0, double c = 0) {
    char t[160];
    std::snprintf(t, sizeof t, f, a, b, c);
    return t;
}

// ---------------------------------------------------------------------------------------
// The probe: main-loop round trips and resident memory of the shell

struct Ping {
    double envoi, retour;
};
struct Rss {
    double quand;
    long kio;
};

std::atomic<pid_t> gPid{0};
std::atomic<bool> gFini{false};
std::mutex gVerrou;
std::vector<Ping> gPings;
std::vector<Rss> gRss;
long gEchecs = 0; // calls that found no application on the bus (before it registers)

long rssKio(pid_t pid) {
    std::istringstream s(lire("/proc/" + std::to_string(pid) + "/status"));
    for (std::string l; std::getline(s, l);)
        if (l.starts_with("VmRSS:")) return std::atol(l.c_str() + 6);
    return 0;
}

// What the resident memory holds: the process's own memory, mapped files (libraries, fonts,
// caches the kernel can take back) and shared memory (the X server's images).
std::string genresRss(pid_t pid) {
    std::istringstream s(lire("/proc/" + std::to_string(pid) + "/status"));
    long anon = 0, fichiers = 0, partagee = 0;
    for (std::string l; std::getline(s, l);) {
        if (l.starts_with("RssAnon:")) anon = std::atol(l.c_str() + 8);
        else if (l.starts_with("RssFile:")) fichiers = std::atol(l.c_str() + 8);
        else if (l.starts_with("RssShmem:")) partagee = std::atol(l.c_str() + 9);
    }
    char t[128];
    std::snprintf(t, sizeof t, "%.0f | %.0f | %.0f", static_cast<double>(anon) / 1024,
                  static_cast<double>(fichiers) / 1024, static_cast<double>(partagee) / 1024);
    return t;
}

std::string cheminObjet() {
    std::string c = "/" + std::string(KAVELO_ID);
    std::replace(c.begin(), c.end(), '.', '/');
    return c;
}

void sonder() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    const std::string objet = cheminObjet();
    while (!gFini) {
        pid_t pid = gPid;
        if (pid <= 0) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        long kio = rssKio(pid);
        double t0 = maintenant();
        GError* erreur = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus, KAVELO_ID, objet.c_str(), "org.gtk.Actions", "List", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 120000,
                                                  nullptr, &erreur);
        double t1 = maintenant();
        {
            std::lock_guard<std::mutex> g(gVerrou);
            if (kio > 0) gRss.push_back({t0, kio});
            if (r) gPings.push_back({t0, t1});
            else ++gEchecs;
        }
        if (r) g_variant_unref(r);
        if (erreur) g_error_free(erreur);
        std::this_thread::sleep_for(r ? 10ms : 50ms);
    }
    g_object_unref(bus);
}

// ---------------------------------------------------------------------------------------
// The application

fs::path gRacine, gApp, gHome;

fs::path donnees() { return gHome / ".local/share/Kavelo"; }
fs::path anciennes() { return donnees() / "anciennes"; }

pid_t lancer() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("GSETTINGS_BACKEND=")) continue;
        env.push_back(v);
    }
    env.push_back("HOME=" + gHome.string());
    env.push_back("XDG_RUNTIME_DIR=" + (gHome / "run").string());
    env.push_back("GSETTINGS_BACKEND=memory");
    env.push_back("NO_AT_BRIDGE=1");
    std::vector<char*> e;
    for (auto& x : env) e.push_back(x.data());
    e.push_back(nullptr);
    std::string binaire = (gApp / "kavelo").string();
    char* argv[] = {binaire.data(), nullptr};
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], nullptr, nullptr, argv, e.data());
    return pid;
}

void arreter(pid_t pid) {
    gPid = 0;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// The page's log lines, both files of the rotation, without their time stamps.
std::vector<std::string> journal() {
    std::vector<std::string> lignes;
    for (const char* nom : {"journal-1.txt", "journal.txt"}) {
        std::istringstream s(lire(donnees() / nom));
        for (std::string l; std::getline(s, l);) lignes.push_back(l.size() > 21 ? l.substr(21) : l);
    }
    return lignes;
}

// Waits for a log line that begins with the marker; returns it (empty after the delay).
std::string attendreMarque(const std::string& marque, std::chrono::seconds delai) {
    auto fin = Horloge::now() + delai;
    while (Horloge::now() < fin) {
        for (const auto& l : journal())
            if (l.starts_with(marque)) return l;
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

// The page waits for these files (through the "matiere" message) before each phase.
void signaler(const std::string& cle, const std::string& contenu = "ok") {
    ecrire(gApp / "resources" / "matieres" / (cle + ".jpg"), contenu);
}

uint32_t empreinte(std::string_view t) {
    uint32_t x = 0x811c9dc5;
    for (unsigned char c : t) x = (x ^ c) * 0x01000193u;
    return x;
}

std::string hex(uint32_t x) {
    char t[16];
    std::snprintf(t, sizeof t, "%x", x);
    return t;
}

// ---------------------------------------------------------------------------------------
// Phases and what they found

struct Phase {
    explicit Phase(std::string n) : nom(std::move(n)) {}
    std::string nom;
    double debut = 0, fin = 0;
    long rssAvant = 0;
    std::string verification;
    bool juste = false;
    // Filled from the probe.
    double blocage = 0, blocageSauvegarde = 0, mediane = 0, p99 = 0;
    size_t pings = 0;
    std::string genres; // RSS by kind once the phase is over
    long rssPic = 0, rssApresMin = 0, rssApresMax = 0, rssApres = 0;
};

long rssEntre(double de, double a, bool maximum) {
    std::lock_guard<std::mutex> g(gVerrou);
    long v = maximum ? 0 : LONG_MAX;
    for (const auto& r : gRss)
        if (r.quand >= de && r.quand <= a) v = maximum ? std::max(v, r.kio) : std::min(v, r.kio);
    return v == LONG_MAX ? 0 : v;
}

long rssMediane(double de, double a) {
    std::vector<long> v;
    {
        std::lock_guard<std::mutex> g(gVerrou);
        for (const auto& r : gRss)
            if (r.quand >= de && r.quand <= a) v.push_back(r.kio);
    }
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The resident memory once the phase is over: the median of the last two seconds of a
// settling pause, with its range.
void mesurerApres(Phase& p, std::chrono::seconds repos) {
    std::this_thread::sleep_for(repos);
    p.fin = maintenant();
    p.rssApres = rssMediane(p.fin - 2, p.fin);
    p.rssApresMin = rssEntre(p.fin - 2, p.fin, false);
    p.rssApresMax = rssEntre(p.fin - 2, p.fin, true);
    if (const pid_t pid = gPid; pid > 0) p.genres = genresRss(pid);
}

void depouiller(Phase& p, double sauvegardeDe, double sauvegardeA) {
    std::vector<double> lat;
    std::lock_guard<std::mutex> g(gVerrou);
    for (const auto& x : gPings) {
        if (x.retour < p.debut || x.envoi > p.fin) continue;
        double d = x.retour - x.envoi;
        lat.push_back(d);
        bool dansSauvegarde = x.retour >= sauvegardeDe && x.envoi <= sauvegardeA;
        if (dansSauvegarde) p.blocageSauvegarde = std::max(p.blocageSauvegarde, d);
        else p.blocage = std::max(p.blocage, d);
    }
    for (const auto& r : gRss)
        if (r.quand >= p.debut && r.quand <= p.fin) p.rssPic = std::max(p.rssPic, r.kio);
    p.pings = lat.size();
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
        p.mediane = lat[lat.size() / 2];
        p.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
}

// The pruning rule of the copies folder, applied to names and dates the benchmark knows:
// the 20 most recent copies; every immediate copy ("-avant.json") younger than 30 days;
// the most recent regular copy of each hour of the last 2 days and of each day of the
// last 30 days (hours and days in local time).
struct CopieConnue {
    std::string nom;
    std::time_t date;
};

std::set<std::string> attenduApresElagage(std::vector<CopieConnue> copies, std::time_t t) {
    std::stable_sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.date > b.date; });
    std::set<std::string> garder, heures, jours;
    auto tranche = [](std::time_t d, const char* motif) {
        std::tm tm{};
        localtime_r(&d, &tm);
        char b[32];
        std::strftime(b, sizeof b, motif, &tm);
        return std::string(b);
    };
    for (size_t i = 0; i < copies.size(); ++i) {
        const auto& c = copies[i];
        if (i < 20) garder.insert(c.nom);
        const double age = std::difftime(t, c.date);
        if (c.nom.ends_with("-avant.json")) {
            if (age < 2'592'000) garder.insert(c.nom);
            continue;
        }
        if (age < 172'800 && heures.insert(tranche(c.date, "%Y%m%d%H")).second) garder.insert(c.nom);
        if (age < 2'592'000 && jours.insert(tranche(c.date, "%Y%m%d")).second) garder.insert(c.nom);
    }
    return garder;
}

std::set<std::string> nomsDesCopies() {
    std::set<std::string> noms;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(anciennes(), ec)) noms.insert(e.path().filename().string());
    return noms;
}

std::vector<std::string> mots(const std::string& ligne) {
    std::vector<std::string> m;
    std::istringstream s(ligne);
    for (std::string x; s >> x;) m.push_back(x);
    return m;
}

} // namespace

int main(int argc, char** argv) {
    // Usage: bench_charge [result file] [number of PDFs]
    fs::path sortie = argc > 1 ? fs::path(argv[1]) : fs::path("bench/results/charge.md");
    const int nombrePdf = argc > 2 ? std::atoi(argv[2]) : 100;
    // Not under /var/tmp: WebKit's sandbox cannot start when HOME lies there.
    char modele[] = "/tmp/kavelo-banc-charge-XXXXXX";
    gRacine = ::mkdtemp(modele);
    gApp = gRacine / "app";
    gHome = gRacine / "home";
    fs::create_directories(gApp / "resources" / "matieres");
    fs::copy_file(KAVELO_BIN, gApp / "kavelo");
    fs::create_directory_symlink(KAVELO_EXTENSIONS, gApp / "web-extensions");
    fs::copy_file(PAGE_CHARGE, gApp / "resources" / "tavero.html");
    fs::create_directories(gHome / "run");
    fs::permissions(gHome / "run", fs::perms::owner_all);
    signaler("nombre-pdf", std::to_string(nombrePdf));

    std::thread sonde(sonder);
    std::vector<Phase> phases;
    double sauvegardeDe = -1, sauvegardeA = -1;
    auto echec = [&](const std::string& quoi) {
        std::fprintf(stderr, "%s\n", quoi.c_str());
        return quoi;
    };

    pid_t pid = lancer();
    gPid = pid;
    // Idle: five seconds after the page's first marker.
    Phase repos("start, then 5 s idle");
    repos.debut = maintenant();
    repos.juste = !attendreMarque("@pret", 120s).empty();
    repos.verification = repos.juste ? "page loaded" : echec("the page never loaded");
    mesurerApres(repos, 5s);
    const long idle = repos.rssApres;
    phases.push_back(repos);

    // A phase starts only while the page still answers (its previous marker came).
    bool enVie = repos.juste;

    // 1. The burst.
    if (enVie) {
        Phase p("burst of 10,000 messages");
        p.debut = maintenant();
        p.rssAvant = rssMediane(p.debut - 1, p.debut);
        signaler("rafale");
        std::string fin = attendreMarque("@rafale-fin", 300s);
        std::string retours = attendreMarque("@rafale-retours", 300s);
        auto m = mots(fin);
        if (m.size() == 6) {
            const int journaux = std::atoi(m[1].c_str()), sauves = std::atoi(m[2].c_str()),
                      refuses = std::atoi(m[4].c_str()), dernier = std::atoi(m[5].c_str());
            std::set<int> vus;
            int lignes = 0;
            for (const auto& l : journal())
                if (l.starts_with("r ")) {
                    ++lignes;
                    vus.insert(std::atoi(l.c_str() + 2));
                }
            const std::string etatAttendu = "{\"identite\":{\"nom\":\"Zoé\"},\"dossiers\":[{\"n\":" +
                                            std::to_string(dernier) + ",\"texte\":\"Zoé r " +
                                            std::to_string(dernier) + "\"}]}";
            const std::string etatLu = lire(donnees() / "etat.json");
            const bool etatJuste = etatLu == etatAttendu;
            auto r = mots(retours);
            const bool retoursJustes = r.size() == 2 && r[1].substr(0, r[1].find('/')) == r[1].substr(r[1].find('/') + 1);
            p.juste = lignes == journaux && static_cast<int>(vus.size()) == journaux && etatJuste && retoursJustes;
            p.verification = std::to_string(lignes) + "/" + std::to_string(journaux) + " log lines, each once; " +
                             std::to_string(sauves) + " saves, etat.json holds the last (" +
                             (etatJuste ? "yes" : "NO, it holds " + etatLu.substr(0, 60)) + "); \"matiere\" replies " + (r.size() == 2 ? r[1] : "?") +
                             "; " + std::to_string(refuses) + " invalid bodies or unknown names dropped";
        } else {
            p.verification = echec("the burst did not end");
            enVie = false;
        }
        mesurerApres(p, 8s);
        phases.push_back(p);
    }

    // 2. A copies folder of 10,000 files, pruned by the app at the page's immediate copy.
    if (enVie) {
        Phase p("copies folder of 10,000 files pruned");
        std::vector<CopieConnue> connues;
        std::time_t t = std::time(nullptr);
        for (const auto& nom : nomsDesCopies()) {
            struct stat st {};
            if (::stat((anciennes() / nom).c_str(), &st) == 0) connues.push_back({nom, st.st_mtime});
        }
        // 9,000 regular and 1,000 immediate copies over the last 60 days, one every 518 s.
        for (int i = 0; i < 10000; ++i) {
            std::time_t d = t - 120 - static_cast<std::time_t>(i) * 518;
            std::tm tm{};
            localtime_r(&d, &tm);
            char nom[64];
            std::strftime(nom, sizeof nom, i % 10 == 3 ? "etat-%Y%m%d-%H%M%S-avant.json" : "etat-%Y%m%d-%H%M.json", &tm);
            fs::path f = anciennes() / nom;
            ecrire(f, "{\"n\":" + std::to_string(i) + "}");
            struct timeval tv[2] = {{d, 0}, {d, 0}};
            ::utimes(f.c_str(), tv);
            connues.push_back({nom, d});
        }
        const auto avant = nomsDesCopies();
        p.debut = maintenant();
        p.rssAvant = rssMediane(p.debut - 1, p.debut);
        signaler("copies");
        const bool fini = !attendreMarque("@copies-fin", 120s).empty();
        enVie = fini;
        // The page's immediate copy is written before its reply; the pruning that follows
        // runs on a worker thread, and counts that copy among the 20 most recent.
        std::vector<std::string> nouvelles;
        for (const auto& n : nomsDesCopies())
            if (!avant.contains(n)) nouvelles.push_back(n);
        for (const auto& n : nouvelles) {
            struct stat st {};
            if (::stat((anciennes() / n).c_str(), &st) == 0) connues.push_back({n, st.st_mtime});
        }
        const std::set<std::string> attendu = attenduApresElagage(connues, std::time(nullptr));
        auto apres = nomsDesCopies();
        for (const double limite = maintenant() + 60; fini && apres != attendu && maintenant() < limite;
             apres = nomsDesCopies())
            std::this_thread::sleep_for(50ms);
        p.juste = fini && nouvelles.size() == 1 && apres == attendu;
        p.verification = std::to_string(avant.size()) + " files before, then the page's immediate copy; " +
                         std::to_string(apres.size()) + " after, the rule keeps " + std::to_string(attendu.size()) +
                         (apres == attendu ? " (the same names)" : " (DIFFERENT names)");
        mesurerApres(p, 5s);
        phases.push_back(p);
    }

    // 3. About 300 MB saved.
    std::string gros;
    if (enVie) {
        Phase p("state of ~300 MB saved");
        p.debut = maintenant();
        p.rssAvant = rssMediane(p.debut - 1, p.debut);
        signaler("sauvegarde");
        gros = attendreMarque("@gros", 300s);
        std::string debut = attendreMarque("@sauvegarde-debut", 60s);
        // The window of the save: from the marker the page posts just before the message
        // until the one it posts just after is written (messages are handled in order).
        double de = maintenant();
        std::string fin = attendreMarque("@sauvegarde-fin", 600s);
        double a = maintenant();
        enVie = !fin.empty();
        if (!debut.empty() && !fin.empty()) {
            // The marker was seen within 20 ms of its writing; the window starts a poll earlier.
            sauvegardeDe = de - 0.05;
            sauvegardeA = a;
        }
        auto m = mots(gros);
        const std::string etat = lire(donnees() / "etat.json");
        p.juste = m.size() == 3 && std::to_string(etat.size()) == m[1] && hex(empreinte(etat)) == m[2];
        p.verification = "page: " + (m.size() == 3 ? m[1] + " bytes, FNV-1a " + m[2] : std::string("?")) +
                         "; etat.json: " + std::to_string(etat.size()) + " bytes, FNV-1a " + hex(empreinte(etat)) +
                         format("; the save took %.2f s", a - de);
        mesurerApres(p, 8s);
        phases.push_back(p);
    }

    // 4. PDFs one after the other, each through the save dialog, answered with Return.
    if (enVie && nombrePdf > 0) {
        Phase p(std::to_string(nombrePdf) + " PDFs in a row");
        p.debut = maintenant();
        p.rssAvant = rssMediane(p.debut - 1, p.debut);
        const fs::path dossierPdf = gHome / "Documents" / "Kavelo";
        signaler("pdf");
        int faits = 0;
        long rssPremier = 0;
        std::string genresPremier;
        for (int i = 1; i <= nombrePdf; ++i) {
            bool dialogue = false;
            for (int k = 0; k < 600 && !dialogue; ++k) {
                std::string f = sortieDe("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
                dialogue = std::count(f.begin(), f.end(), '\n') >= 2;
                if (!dialogue) std::this_thread::sleep_for(50ms);
            }
            if (!dialogue) break;
            std::this_thread::sleep_for(500ms); // the dialog takes its keyboard focus
            (void)std::system("xdotool key Return >/dev/null 2>&1");
            const fs::path pdf = dossierPdf / ("Devis " + std::to_string(i) + ".pdf");
            auto limite = Horloge::now() + 60s;
            while (!fs::exists(pdf) && Horloge::now() < limite) std::this_thread::sleep_for(10ms);
            if (!fs::exists(pdf)) break;
            ++faits;
            if (i == 1) {
                // What the first PDF leaves once the shell has given its freed memory back
                // (two seconds after a PDF ends): the printing and the save dialog load
                // their libraries, fonts and caches once; what comes after it is growth.
                // Read as the phase's end is: the median of the probe's last 2 s.
                std::this_thread::sleep_for(4s);
                rssPremier = rssMediane(maintenant() - 2, maintenant());
                genresPremier = genresRss(pid);
            }
            signaler("pdf-" + std::to_string(i));
        }
        attendreMarque("@pdf-fin", 30s);
        // Each one whole: the page asked for (210 × 297 mm, in points) and as many pages as
        // the first, since the page prints the same content every time.
        int justes = 0;
        InfosPdf premier;
        for (int i = 1; i <= faits; ++i) {
            const InfosPdf info = infosPdf(dossierPdf / ("Devis " + std::to_string(i) + ".pdf"));
            if (i == 1) premier = info;
            justes += info.pages > 0 && info.pages == premier.pages && std::abs(info.largeur - 595.28) < 0.5 &&
                      std::abs(info.hauteur - 841.89) < 0.5;
        }
        p.juste = faits == nombrePdf && justes == nombrePdf;
        p.verification = std::to_string(faits) + "/" + std::to_string(nombrePdf) + " written, " +
                         std::to_string(justes) + " read back by pdfinfo with " + std::to_string(premier.pages) +
                         format(" page(s) of %.2f × %.2f pt", premier.largeur, premier.hauteur);
        mesurerApres(p, 8s);
        if (rssPremier > 0) {
            p.verification += format("; RSS %.0f MiB 4 s after the first", static_cast<double>(rssPremier) / 1024) +
                              " (own | files | shared: " + genresPremier + " MiB), ";
            if (faits > 1)
                p.verification += format("then %+.1f KiB a PDF up to the last",
                                         static_cast<double>(p.rssApres - rssPremier) / (faits - 1));
        }
        phases.push_back(p);
    }

    // 5. The saved state reloaded by a new start of the application.
    if (!gros.empty()) {
        arreter(pid);
        Phase p("new start reloading the ~300 MB state");
        p.debut = maintenant();
        pid = lancer();
        gPid = pid;
        std::string relu = attendreMarque("@relu", 600s);
        p.verification = format("the page had its state %.1f s after the launch", maintenant() - p.debut);
        auto m = mots(relu), g = mots(gros);
        p.juste = m.size() == 3 && g.size() == 3 && m[1] == g[1] && m[2] == g[2];
        p.verification = "page re-serialised " + (m.size() == 3 ? m[1] + " bytes, FNV-1a " + m[2] : "nothing") +
                         (p.juste ? ", identical to what was saved; " : ", NOT what was saved; ") + p.verification;
        mesurerApres(p, 8s);
        phases.push_back(p);
    }
    arreter(pid);
    gFini = true;
    sonde.join();

    for (auto& p : phases) depouiller(p, sauvegardeDe, sauvegardeA);

    // The report.
    auto mio = [](long kio) { return format("%.0f MiB", static_cast<double>(kio) / 1024); };
    double pire = 0;
    std::string pirePhase;
    for (const auto& p : phases)
        if (p.blocage > pire) {
            pire = p.blocage;
            pirePhase = p.nom;
        }
    std::ofstream md(sortie);
    md << "# Load benchmark\n\n"
       << "One run of the real application (a copy of `kavelo` with its web process extension and a page of the "
          "benchmark's own, `bench/charge/page.html`) under a private X server and D-Bus session, with a fresh "
          "HOME, on a machine of " << std::thread::hardware_concurrency()
       << " logical cores (Mesa's software renderer, llvmpipe, runs a thread a core in the shell, so the idle memory "
          "depends on it).\n\n"
       << "**How stalls are measured.** A thread of the benchmark calls `org.gtk.Actions.List` on the application's "
          "object (`" << cheminObjet() << "` on the session bus) again and again, 10 ms apart. GApplication serves "
          "its exported action group in the main context, so the reply leaves only when the shell's main loop gets "
          "to it: a round trip of d seconds means the main loop was busy for up to d seconds. The resolution is the "
          "10 ms pause plus the bus's own round trip (median below). The page's own timers would measure the web "
          "process, not the shell. The same thread samples the shell's resident memory (VmRSS of the UI process "
          "only; the web processes are not counted) before each call.\n\n"
       << "**The save's own window** runs from the moment the benchmark sees the page's marker posted just before "
          "the \"sauver\" message to the moment it sees the marker posted just after it (the shell handles the "
          "page's messages in order on its main thread): it covers the message's transfer and conversion and the "
          "save. Stalls in it are shown apart and are not held against the goal.\n\n"
       << "**PDFs.** Every \"pdf\" message goes through the save dialog, with no unattended path; the benchmark "
          "answers each dialog with Return (half a second for it to take the focus), then waits for the file "
          "before the page posts the next, about 1.5 s a PDF; it waits 4 s more after the first, for the memory "
          "it leaves. This run makes " << nombrePdf
       << " of them (the second argument sets the number; 100 by default).\n\n"
       << "**The first row** (start, then idle) only gives the idle memory; the goals are held against the "
          "loads after it.\n\n"
       << "| phase | longest stall | round trip: median, p99 (pings) | RSS before | peak | after (range of the last "
          "2 s) | nothing lost |\n|---|---|---|---|---|---|---|\n";
    for (const auto& p : phases) {
        md << "| " << p.nom << " | " << format("%.3f s", p.blocage);
        if (p.blocageSauvegarde > 0) md << format(" (in the save itself: %.2f s)", p.blocageSauvegarde);
        md << " | " << format("%.1f ms, %.1f ms", p.mediane * 1000, p.p99 * 1000) << " (" << p.pings << ") | "
           << (p.rssAvant ? mio(p.rssAvant) : std::string("—")) << " | " << mio(p.rssPic) << " | " << mio(p.rssApres)
           << " (" << mio(p.rssApresMin) << "–" << mio(p.rssApresMax) << ") | " << (p.juste ? "yes: " : "NO: ")
           << p.verification << " |\n";
    }
    md << "\nIdle memory of the shell: " << mio(idle) << ". Longest stall outside the save itself: "
       << format("%.3f s", pire) << " (" << pirePhase << ").";
    {
        std::lock_guard<std::mutex> g(gVerrou);
        md << " " << gPings.size() << " round trips in all; " << gEchecs
           << " calls found no application on the bus (while it started).\n\n";
    }
    md << "What the shell's resident memory holds once each phase is over (MiB, from /proc/<pid>/status): its "
          "own memory (RssAnon), mapped files (RssFile) and shared memory (RssShmem).\n\n"
       << "| phase | own | files | shared |\n|---|---|---|---|\n";
    for (const auto& p : phases) md << "| " << p.nom << " | " << (p.genres.empty() ? "— | — | —" : p.genres) << " |\n";
    md << "\n| goal | verdict |\n|---|---|\n";
    for (const auto& p : phases) {
        if (&p == &phases.front()) continue;
        const bool stall = p.blocage <= 1.0;
        const double ratio = idle ? static_cast<double>(p.rssApres) / static_cast<double>(idle) : 0;
        md << "| " << p.nom << ": main loop never stalls more than 1 s (outside the save itself) | "
           << (stall ? "met" : "MISSED") << format(" (%.3f s)", p.blocage) << " |\n";
        md << "| " << p.nom << ": memory back within 10 % of idle | " << (ratio <= 1.10 ? "met" : "MISSED")
           << format(" (%.2f× idle)", ratio) << " |\n";
        md << "| " << p.nom << ": nothing lost | " << (p.juste ? "met" : "MISSED") << " |\n";
    }
    md.close();
    std::error_code ec;
    fs::remove_all(gRacine, ec);
    std::printf("%s", lire(sortie).c_str());
    // The times and the memory are verdicts of the report; losing anything, or a load that
    // never ran, fails the run.
    const size_t attendues = nombrePdf > 0 ? 6 : 5;
    bool rienPerdu = phases.size() == attendues;
    for (const auto& p : phases)
        if (!p.juste) {
            std::fprintf(stderr, "lost or wrong: %s (%s)\n", p.nom.c_str(), p.verification.c_str());
            rienPerdu = false;
        }
    if (phases.size() != attendues)
        std::fprintf(stderr, "only %zu of the %zu phases ran\n", phases.size(), attendues);
    return rienPerdu ? 0 : 1;
}
