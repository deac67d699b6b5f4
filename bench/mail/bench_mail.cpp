// Mail lightening benchmark, side by side in one run: Kavelo's lightening (qpdf + libvips)
// against Ghostscript's pdfwrite at the same pixel cap, each as a process on the same
// file, alternated: a 30 MB photo PDF and a 300 MB one of ten photographs stored as WebKit
// stores them (decoded, Flate-compressed, full size). Time, peak memory, size, and whether
// the text is intact. Results: bench/results/mail.md.
//
// bench_mail <results.md> [dossier de travail]
// bench_mail --alleger <source> <cible> <budget>   (the measured child)

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include <glib.h>

#include "allegement.h"
#include "pdfs.h"

// Runs Kavelo's lightening and Ghostscript in turn as child processes on the same PDF, and writes
// their time, peak memory, size and text check as a table with verdicts. The program is its own
// child: main starts it again with --fabriquer to make a source and with --alleger for each
// measured run, which prints a step and a size for main to parse. The measurements pass through
// mesurer, and the exit code tells whether every goal was met. The --brouillon mode is separate:
// it drives the whole application with a small script as the mail program, and compares the times
// noted at both ends.
extern char** environ;

namespace fs = std::filesystem;
using namespace kavelo;
using namespace kavelo::test;

namespace {

// ms keeps its -1 unless the program ended normally with code 0. sortie is what it wrote to
// standard output.
struct Mesure {
    double ms = -1;
    double mio = 0; // peak resident memory
    std::string sortie;
};

// Runs a program and measures it alone: wall time, and its own peak memory (wait4).
Mesure mesurer(const std::vector<std::string>& commande) {
    std::vector<char*> argv;
    for (const auto& a : commande) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int tube[2];
    if (::pipe(tube) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, tube[1], 1);
    // The child has no use for the read end. Its write end becomes standard output.
    posix_spawn_file_actions_addclose(&actions, tube[0]);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // This variant searches PATH, which lets main name Ghostscript simply as "gs". It returns the
    // error number itself instead of setting errno.
    const int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(tube[1]);
    Mesure m;
    if (r != 0) {
        ::close(tube[0]);
        return m;
    }
    char tampon[512];
    // The output is drained before the wait. In the other order, a child that writes more than the
    // pipe holds would block, and the parent would wait for it without end.
    for (ssize_t n; (n = ::read(tube[0], tampon, sizeof tampon)) > 0;) m.sortie.append(tampon, static_cast<size_t>(n));
    ::close(tube[0]);
    int statut = 0;
    // wait4 fills this for the one child it reaps. RUSAGE_CHILDREN would give the largest peak
    // among all the children so far, and so mix the two tools.
    struct rusage u {};
    ::wait4(pid, &statut, 0, &u);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (WIFEXITED(statut) && WEXITSTATUS(statut) == 0) m.ms = ms;
    // Linux gives ru_maxrss in KiB, hence the division for MiB.
    m.mio = static_cast<double>(u.ru_maxrss) / 1024;
    return m;
}

// Pages each showing one photograph 515 points wide, and a line of text.
void fabriquer(const fs::path& vers, int photos, int largeur, int hauteur) {
    FabriquePdf f;
    for (int i = 0; i < photos; ++i) {
        auto im = f.image(largeur, hauteur, "/DeviceRGB", 8, photo(largeur, hauteur, 3, static_cast<unsigned>(i + 1)));
        // The matrix stretches the image to 515 points wide, with its height in proportion. The
        // product comes first because these are integers: 515 * 2000 / 3000 = 343, while 2000 /
        // 3000 alone would be 0. The text line at height 60 stays clear of the image, which starts
        // at 300.
        f.page("q 515 0 0 " + std::to_string(515 * hauteur / largeur) + " 40 300 cm /Im Do Q\nBT /F1 14 Tf 40 60 Td (Photo " +
                   std::to_string(i + 1) + " : chantier de la rue des Lilas) Tj ET\n",
               {{"/Im", im}});
    }
    f.ecrire(vers);
}

// Takes a copy to sort. The 5 and 3 runs used by main are odd counts, so this is the exact middle
// one.
double mediane(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Adding 0.5 before the cut to an integer rounds to the nearest: 12.6 becomes 13.
std::string ms(double v) { return std::to_string(static_cast<long>(v + 0.5)) + " ms"; }
std::string mio(double v) { return std::to_string(static_cast<long>(v + 0.5)) + " MiB"; }
// Decimal megabytes, as the mail budget is counted: 9,500,000 bytes gives "9.50 MB". Memory above
// is in units of 1024 × 1024 instead.
std::string mo(std::uint64_t v) {
    char t[32];
    std::snprintf(t, sizeof t, "%.2f MB", static_cast<double>(v) / 1e6);
    return t;
}

// From the page's mail message to the draft in the mail program, for a ten-page document
// with a photograph on each page: the application as a user runs it (rendering, compaction,
// lightening, the launcher), a mail program of our own that notes when it gets the draft.
// Appends its section to the results. Needs a display and a session bus (run.sh gives them).
int brouillon(const fs::path& resultats) {
    const fs::path dossier = fs::temp_directory_path() / "kavelo-bench-brouillon";
    // Remains of an interrupted run must go first, since the copy and the link below throw if
    // their target exists.
    fs::remove_all(dossier);
    const fs::path app = dossier / "app", home = dossier / "home";
    fs::create_directories(app / "resources");
    fs::copy_file(KAVELO_BIN, app / "kavelo");
    fs::create_directory_symlink(KAVELO_EXTENSIONS, app / "web-extensions");
    for (const char* d : {"data/applications", "config", "run", "tmp"}) fs::create_directories(home / d);
    fs::permissions(home / "run", fs::perms::owner_all);
    // The photograph: 3000 × 2000, as a camera's JPEG.
    {
        // A PPM is a short text header followed by raw bytes, here three for each pixel. The inner
        // block closes the stream, so that vips reads a complete file.
        std::ofstream ppm(dossier / "photo.ppm", std::ios::binary);
        ppm << "P6 3000 2000 255\n" << photo(3000, 2000, 3);
    }
    if (std::system(("vips copy '" + (dossier / "photo.ppm").string() + "' '" + (dossier / "photo.jpg").string() +
                     "[Q=90]'").c_str()) != 0)
        return 1;
    std::string b64;
    {
        std::ifstream f(dossier / "photo.jpg", std::ios::binary);
        const std::string octets((std::istreambuf_iterator<char>(f)), {});
        // GLib allocates the text, so it is copied into the string and then freed with g_free.
        gchar* t = g_base64_encode(reinterpret_cast<const guchar*>(octets.data()), octets.size());
        b64 = t;
        g_free(t);
    }
    // The photograph is embedded in the page as base64, ten times over, so the page needs no other
    // file. Each section is 297 mm high, the height of an A4 sheet, which gives one photograph per
    // page.
    std::string page = "<!doctype html><meta charset='utf-8'><body style='margin: 0; font: 11pt sans-serif'>";
    for (int p = 0; p < 10; ++p)
        page += "<section style='height: 297mm; padding: 20mm; box-sizing: border-box; overflow: hidden'><h1>Chantier " +
                std::to_string(p + 1) + "</h1><img style='width: 170mm' src='data:image/jpeg;base64," + b64 +
                "'><p>Pose de l’enseigne, finitions, 1 200,00 €</p></section>";
    // The page notes its clock in the journal just before it posts the mail message. Date.now()
    // counts milliseconds since the epoch, the same unit that the script's date command writes, so
    // the two can be subtracted.
    page += "<script>addEventListener('load', () => setTimeout(() => { const m = window.webkit.messageHandlers;"
            "m.journal.postMessage('envoi ' + Date.now()); m.mail.postMessage({nom: 'Dix chantiers', a: 'client@exemple.fr',"
            "objet: 'Vos chantiers', corps: 'Bonjour'}); }, 500));</script>";
    std::ofstream(app / "resources" / "tavero.html") << page;
    const fs::path recu = dossier / "recu", script = dossier / "courrier.sh";
    // The time is written to a .part file and then renamed. The loop below watches for the final
    // name, so it cannot find the file while it is still empty.
    std::ofstream(script) << "#!/bin/sh\ndate +%s%3N > '" << recu.string() << ".part'; mv '" << recu.string() << ".part' '"
                          << recu.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    // Declares the script as a handler for mailto links. The mimeapps.list below makes it the
    // default one, and both lie in the private directories given to the application.
    std::ofstream(home / "data" / "applications" / "courrier.desktop")
        << "[Desktop Entry]\nType=Application\nName=Courrier\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/mailto;\n";
    std::ofstream(home / "config" / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/mailto=courrier.desktop\n";

    std::vector<double> temps;
    std::uint64_t taille = 0;
    for (int essai = 0; essai < 3; ++essai) {
        // Each of these would falsify the next run: an old receipt would end the wait at once, an
        // old PDF would give its size, and an old journal its sending time.
        fs::remove(recu);
        fs::remove_all(home / "Documents");
        fs::remove_all(home / "data" / "Kavelo");
        const std::string env = "HOME='" + home.string() + "' XDG_DATA_HOME='" + (home / "data").string() +
                                "' XDG_CONFIG_HOME='" + (home / "config").string() + "' XDG_RUNTIME_DIR='" +
                                (home / "run").string() + "' TMPDIR='" + (home / "tmp").string() +
                                "' XDG_CURRENT_DESKTOP= GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 ";
        // The shell puts the application in the background and returns at once. $! is that job's
        // process number, kept in a file for the kill at the end of the run.
        std::system((env + "'" + (app / "kavelo").string() + "' >/dev/null 2>&1 & echo $! > '" +
                     (dossier / "pid").string() + "'").c_str());
        // This clock only limits the wait to three minutes. The measured time comes from the two
        // noted times, so the 20 ms polling step does not affect it.
        const auto debut = std::chrono::steady_clock::now();
        while (!fs::exists(recu) && std::chrono::steady_clock::now() - debut < std::chrono::minutes(3))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::ifstream j(home / "data" / "Kavelo" / "journal.txt");
        // The number starts 6 characters after the match, the length of "envoi ". If several lines
        // match, the last one counts.
        long long envoi = 0;
        for (std::string l; std::getline(j, l);)
            if (auto i = l.find("envoi "); i != std::string::npos) envoi = std::atoll(l.c_str() + i + 6);
        std::ifstream r(recu);
        long long arrivee = 0;
        r >> arrivee;
        // A run that lacks either time is left out, so the number of runs in the report is that of
        // the successful ones.
        if (envoi > 0 && arrivee > 0) temps.push_back(static_cast<double>(arrivee - envoi));
        // The file's name comes from the nom field that the page posted. The size reported is that
        // of the last run.
        taille = tailleFichier(home / "Documents" / "Kavelo" / "Dix chantiers.pdf");
        std::system(("kill $(cat '" + (dossier / "pid").string() + "'); sleep 1").c_str());
    }
    std::ostringstream md;
    md << "## From the mail message to the draft\n\nA ten-page document with a 3000 × 2000 photograph on each page, "
          "mailed by the application (rendering, compaction, lightening when needed, the launcher through xdg-email) "
          "to a mail program of our own that notes when it gets the draft; "
       << temps.size() << " runs.\n\n| measure | value |\n|---|---|\n";
    // The minimum and maximum of an empty list cannot be read, so the row is left out when no run
    // succeeded.
    if (!temps.empty())
        md << "| message to draft, median (spread) | " << ms(mediane(temps)) << " (" << ms(*std::min_element(temps.begin(), temps.end()))
           << "–" << ms(*std::max_element(temps.begin(), temps.end())) << ") |\n";
    md << "| attached PDF | " << mo(taille) << " |\n";
    // Appends, whereas the main benchmark replaces the file. This mode must therefore come after
    // it, or its section is lost.
    std::ofstream(resultats, std::ios::app) << "\n" << md.str();
    std::cout << md.str();
    fs::remove_all(dossier);
    return temps.empty() ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    // The measured child. The callback keeps the last step reported, and the printed line, step
    // then size, is what the parent reads with sscanf.
    if (argc == 5 && std::string(argv[1]) == "--alleger") {
        int derniere = 0;
        const std::uint64_t taille =
            alleger(argv[2], argv[3], std::stoull(argv[4]), [&](int e) { derniere = e; });
        std::printf("%d %llu\n", derniere, static_cast<unsigned long long>(taille));
        return 0;
    }
    if (argc == 6 && std::string(argv[1]) == "--fabriquer") {
        fabriquer(argv[2], std::stoi(argv[3]), std::stoi(argv[4]), std::stoi(argv[5]));
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--brouillon") return brouillon(argv[2]);
    if (argc < 2) {
        std::fprintf(stderr, "bench_mail <results.md> [dossier de travail]\n");
        return 2;
    }
    const fs::path resultats = argv[1];
    const fs::path travail = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "kavelo-bench-mail";
    fs::create_directories(travail);
    // The program's real path, so that it can start itself again from whatever directory it was
    // called.
    const std::string moi = fs::read_symlink("/proc/self/exe");

    struct Fichier {
        std::string nom;
        int photos, largeur, hauteur, essais;
    };
    const std::vector<Fichier> fichiers = {{"30 MB, two photographs", 2, 3000, 2000, 5},
                                           {"300 MB, ten photographs", 10, 4200, 2800, 3}};
    std::ostringstream md;
    md << "# Mail lightening benchmark\n\n"
       << "Kavelo's lightening (qpdf, row-by-row area averaging and libjpeg, the eight steps, budget 9,500,000 bytes) against Ghostscript's "
          "pdfwrite with the same pixel cap (the cap of the step that Kavelo kept, as a resolution for the "
          "photographs' drawn width) and JPEG for colour images. Each tool runs as a process on the same file, "
          "alternated; time is the median with the spread of the runs, memory the peak resident size of the "
          "process. The sources are made the way WebKit's printing stores photographs: decoded, "
          "Flate-compressed, at full size.\n\n";
    bool tout = true;
    for (const auto& f : fichiers) {
        // The name carries the number of photographs and the width, as in source-2-3000.pdf. A
        // source already in the working directory is used again, since making one is not part of
        // the measure.
        const fs::path source = travail / ("source-" + std::to_string(f.photos) + "-" + std::to_string(f.largeur) + ".pdf");
        // Made by a child: the measured processes start from this one, whose own peak
        // memory must stay small (a child's peak counts the parent's at its start).
        if (!fs::exists(source))
            mesurer({moi, "--fabriquer", source.string(), std::to_string(f.photos), std::to_string(f.largeur),
                     std::to_string(f.hauteur)});
        // The reference text, taken from the source before either tool runs.
        const std::string texteSource = texteDe(source);
        const fs::path nous = travail / "kavelo.pdf", gs = travail / "gs.pdf";
        std::vector<double> tNous, tGs, mNous, mGs;
        // Each run sets the step and size again and overwrites the same two PDFs, so the report
        // shows those of the last run, while times and memory cover all of them.
        int etape = 0;
        std::uint64_t tailleNous = 0;
        for (int i = 0; i < f.essais; ++i) {
            Mesure a = mesurer({moi, "--alleger", source.string(), nous.string(), std::to_string(limiteMail)});
            unsigned long long t = 0;
            // t starts at 0, so a run that printed nothing counts as size 0.
            std::sscanf(a.sortie.c_str(), "%d %llu", &etape, &t);
            tailleNous = t;
            tNous.push_back(a.ms);
            mNous.push_back(a.mio);
            // The same cap for Ghostscript: the step's larger side over the drawn width.
            const int cote = etapesAllegement[static_cast<size_t>(std::max(etape, 1) - 1)].cote;
            // 515 points are 515 / 72 = 7.15 inches. A side of 1430 pixels would give 199.9 dots
            // per inch, passed on as 199 after the cut to an integer.
            const double dpi = cote / (515.0 / 72.0);
            // The threshold of 1.0 makes Ghostscript reduce any image above the wanted resolution.
            // Its automatic choice of filter must be off for the JPEG filter to apply.
            Mesure b = mesurer({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                                "-dDownsampleColorImages=true", "-dColorImageDownsampleType=/Bicubic",
                                "-dColorImageDownsampleThreshold=1.0", "-dColorImageResolution=" + std::to_string(static_cast<int>(dpi)),
                                "-dAutoFilterColorImages=false", "-dColorImageFilter=/DCTEncode",
                                "-sOutputFile=" + gs.string(), source.string()});
            tGs.push_back(b.ms);
            mGs.push_back(b.mio);
        }
        const bool texteNous = texteDe(nous) == texteSource, texteGs = texteDe(gs) == texteSource;
        const std::uint64_t tailleGs = tailleFichier(gs);
        // Needs at least one value, which the 5 and 3 runs of the table above ensure.
        auto etendue = [](const std::vector<double>& v) {
            return ms(*std::min_element(v.begin(), v.end())) + "–" + ms(*std::max_element(v.begin(), v.end()));
        };
        const double rapport = mediane(tNous) / mediane(tGs);
        const bool tempsOk = rapport <= 0.8;
        // Worst run against worst run, since a peak matters even if it occurs once.
        const bool memoireOk = *std::max_element(mNous.begin(), mNous.end()) <= *std::max_element(mGs.begin(), mGs.end());
        const bool budgetOk = tailleNous <= limiteMail;
        // One missed goal on either file makes the whole benchmark fail. Ghostscript's text check
        // is reported but does not count here.
        tout = tout && tempsOk && memoireOk && budgetOk && texteNous;
        // The ratio is shown as its first four characters, cut and not rounded: 0.7964 appears as
        // 0.79. The verdict uses the full value.
        md << "## " << f.nom << "\n\nSource: " << mo(tailleFichier(source)) << ", " << f.photos << " photographs of "
           << f.largeur << " × " << f.hauteur << "; Kavelo kept step " << etape << " (larger side "
           << etapesAllegement[static_cast<size_t>(std::max(etape, 1) - 1)].cote << " px); " << f.essais
           << " alternated runs.\n\n"
           << "| measure | Kavelo | Ghostscript |\n|---|---|---|\n"
           << "| time, median (spread) | " << ms(mediane(tNous)) << " (" << etendue(tNous) << ") | " << ms(mediane(tGs))
           << " (" << etendue(tGs) << ") |\n"
           << "| peak memory | " << mio(*std::max_element(mNous.begin(), mNous.end())) << " | "
           << mio(*std::max_element(mGs.begin(), mGs.end())) << " |\n"
           << "| size | " << mo(tailleNous) << " | " << mo(tailleGs) << " |\n"
           << "| text identical (pdftotext) | " << (texteNous ? "yes" : "no") << " | " << (texteGs ? "yes" : "no")
           << " |\n\n"
           << "| goal | verdict |\n|---|---|\n"
           << "| at most 0.8× Ghostscript's time (" << std::to_string(rapport).substr(0, 4) << "×) | "
           << (tempsOk ? "met" : "missed") << " |\n"
           << "| no more peak memory than Ghostscript | " << (memoireOk ? "met" : "missed") << " |\n"
           << "| text identical | " << (texteNous ? "met" : "missed") << " |\n"
           << "| within the budget of 9,500,000 bytes | " << (budgetOk ? "met" : "missed") << " |\n\n";
        std::cout << f.nom << ": Kavelo " << ms(mediane(tNous)) << ", Ghostscript " << ms(mediane(tGs)) << "\n";
    }
    // Replaces earlier results, including a section that --brouillon added.
    std::ofstream(resultats) << md.str();
    std::cout << md.str();
    return tout ? 0 : 1;
}
