// Document benchmarks, side by side in one run: the reduced material copy of a 4000 × 3000
// JPEG (Base64 included) against vipsthumbnail, a GdkPixbuf scale-and-save and ImageMagick,
// each as a process on the same file; then a ten-page PDF rendered by the application.
// Results: bench/results/documents.md. Run under a display (bench/run.sh starts one).

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <vips/vips.h>

#include "export.h"
#include "images.h"

namespace fs = std::filesystem;
using Horloge = std::chrono::steady_clock;

namespace {

// A file that cannot be opened gives an empty string, which callers treat as no result. Reading to
// the end of the stream also suits /proc files, whose size is not known beforehand.
std::string lire(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Wall time of a command, in milliseconds, and its peak memory in MiB.
std::pair<double, double> mesurer(const std::string& commande) {
    auto t0 = Horloge::now();
    // std::system waits for the command to end, so the span covers the shell and process start-up.
    // A non-zero exit is reported as -1 instead of a time.
    int r = std::system(commande.c_str());
    double ms = std::chrono::duration<double, std::milli>(Horloge::now() - t0).count();
    struct rusage u {};
    getrusage(RUSAGE_CHILDREN, &u);
    return {r == 0 ? ms : -1, static_cast<double>(u.ru_maxrss) / 1024};
}

// Reads the size from the encoded image's header, without applying an orientation tag. Data that
// cannot be loaded, such as an empty string, gives 0 × 0. The buffer must outlive the image,
// because libvips does not copy it.
std::pair<int, int> dimensions(const std::string& octets) {
    VipsImage* i = vips_image_new_from_buffer(octets.data(), octets.size(), "", nullptr);
    if (!i) return {0, 0};
    std::pair<int, int> d{vips_image_get_width(i), vips_image_get_height(i)};
    g_object_unref(i);
    return d;
}

// Takes the list by value, so that sorting leaves the caller's runs in order. Seven runs give the
// fourth value and five give the third; an even count would give the upper of the two middle ones.
double mediane(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    // Modes run as processes by the benchmark itself.
    if (argc == 4 && std::string(argv[1]) == "kavelo") {
        auto reduite = kavelo::copieReduiteFichier(argv[2]);
        // The exit code is how a failure reaches the parent process: mesurer turns it into -1.
        if (!reduite) return 1;
        std::ofstream(argv[3], std::ios::binary) << kavelo::base64(*reduite);
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "gdkpixbuf") {
        GError* e = nullptr;
        GdkPixbuf* p = gdk_pixbuf_new_from_file(argv[2], &e);
        if (!p) return 1;
        // Scaling ignores the orientation tag, so the pixels are turned first, and the width and
        // height below are those of the turned image.
        GdkPixbuf* droit = gdk_pixbuf_apply_embedded_orientation(p);
        int l = gdk_pixbuf_get_width(droit), h = gdk_pixbuf_get_height(droit);
        // Brings the longer side to 1600 and keeps the proportions: 3000 × 4000 gives a factor of
        // 0.4, hence 1200 × 1600. Adding 0.5 rounds to the nearest pixel.
        double f = 1600.0 / std::max(l, h);
        GdkPixbuf* petit = gdk_pixbuf_scale_simple(droit, int(l * f + 0.5), int(h * f + 0.5), GDK_INTERP_BILINEAR);
        gchar* tampon = nullptr;
        gsize taille = 0;
        gdk_pixbuf_save_to_buffer(petit, &tampon, &taille, "jpeg", &e, "quality", "72", nullptr);
        // The length is passed explicitly because JPEG data contains zero bytes. The temporary
        // stream is closed at the end of the statement, so the file is complete before the process
        // exits.
        std::ofstream(argv[3], std::ios::binary) << kavelo::base64(std::string_view(tampon, taille));
        return 0;
    }

    fs::path sortie = argc > 1 ? fs::path(argv[1]) : fs::path("bench/results/documents.md");
    // Not under /var/tmp: WebKit's sandbox cannot start when HOME lies there.
    fs::path dossier = "/tmp/kavelo-banc-documents";
    // Starting from an empty directory keeps a result of an earlier run from being taken for one
    // of this run.
    fs::remove_all(dossier);
    fs::create_directories(dossier);
    fs::path photo = dossier / "photo.jpg";
    // A photo-like 4000 × 3000 image, stored on its side with an EXIF orientation that
    // turns it upright: a correct reduction is 1200 × 1600.
    std::system(("convert -seed 5 -size 3000x4000 plasma: -blur 0x1 -quality 90 -orient RightTop '" + photo.string() +
                 "'").c_str());
    if (!fs::exists(photo)) return 1;
    // Resolved through /proc, so the program can launch itself again in one of the modes above
    // whatever its argv[0] or working directory.
    const std::string moi = fs::canonical("/proc/self/exe").string();
    struct Outil {
        const char* nom;
        std::string commande;
        fs::path resultat;
        // True when the result file holds Base64 text, which must be decoded before its dimensions
        // are read.
        bool base64;
    };
    // The order matters: the verdicts below use index 0 as the reference, 1 and 2 as the rivals to
    // match and 3 as the one to beat threefold.
    std::vector<Outil> outils = {
        {"Kavelo (libvips in process, Base64 included)", "'" + moi + "' kavelo '" + photo.string() + "' '" +
                                                             (dossier / "k.b64").string() + "'",
         dossier / "k.b64", true},
        {"vipsthumbnail", "vipsthumbnail '" + photo.string() + "' --size 1600x1600 -o '" +
                              (dossier / "v.jpg").string() + "[Q=72,strip]'",
         dossier / "v.jpg", false},
        {"GdkPixbuf scale and save (Base64 included)", "'" + moi + "' gdkpixbuf '" + photo.string() + "' '" +
                                                            (dossier / "g.b64").string() + "'",
         dossier / "g.b64", true},
        {"ImageMagick", "convert '" + photo.string() + "' -auto-orient -resize 1600x1600 -quality 72 '" +
                            (dossier / "m.jpg").string() + "'",
         dossier / "m.jpg", false},
    };
    // Must come before the first call to dimensions, which uses libvips in this process.
    VIPS_INIT(argv[0]);
    std::vector<std::vector<double>> temps(outils.size());
    // Each round runs the tools one after the other, so a slow drift of the machine's load touches
    // them all instead of penalising one. Each run overwrites its tool's result file.
    for (int essai = 0; essai < 7; ++essai)
        for (size_t i = 0; i < outils.size(); ++i) temps[i].push_back(mesurer(outils[i].commande + " >/dev/null 2>&1").first);

    std::ofstream md(sortie);
    md << "# Document benchmarks\n\n## Reduced material copy\n\n"
       << "A 4000 × 3000 photo-like JPEG stored on its side with EXIF orientation 6; every tool runs as a "
          "process on the same file (median of 7 alternated runs, start-up included).\n\n"
       << "| tool | time | result | ratio to Kavelo |\n|---|---|---|---|\n";
    double nous = mediane(temps[0]);
    for (size_t i = 0; i < outils.size(); ++i) {
        std::string octets = lire(outils[i].resultat);
        // Text that is not valid Base64 becomes an empty string, and the row then shows 0 × 0.
        if (outils[i].base64) octets = kavelo::base64Strict(octets).value_or("");
        auto d = dimensions(octets);
        char ligne[256];
        std::snprintf(ligne, sizeof ligne, "| %s | %.0f ms | %d × %d | %.2f× |\n", outils[i].nom, mediane(temps[i]),
                      d.first, d.second, mediane(temps[i]) / nous);
        md << ligne;
    }
    // Needs at least one run, since it dereferences the smallest and largest elements.
    auto etendue = [](const std::vector<double>& v) {
        char t[64];
        std::snprintf(t, sizeof t, "%.0f–%.0f ms", *std::min_element(v.begin(), v.end()),
                      *std::max_element(v.begin(), v.end()));
        return std::string(t);
    };
    {
        // With medians of 200 and 260 ms, the limit is 200 × 1.05, so 210 ms still meets the goal.
        const double plusRapide = std::min(mediane(temps[1]), mediane(temps[2]));
        const auto d = dimensions(kavelo::base64Strict(lire(outils[0].resultat)).value_or(""));
        md << "\nSpread of the runs: ";
        for (size_t i = 0; i < outils.size(); ++i) md << (i ? "; " : "") << outils[i].nom << " " << etendue(temps[i]);
        md << ".\n\n| goal | verdict |\n|---|---|\n"
           << "| no slower than the fastest of vipsthumbnail and GdkPixbuf (5 % allowance for noise) | "
           << (nous <= plusRapide * 1.05 ? "met" : "missed") << " |\n"
           << "| at least 3× faster than ImageMagick | " << (mediane(temps[3]) >= 3 * nous ? "met" : "missed") << " |\n"
           << "| 1200 × 1600, upright | " << (d == std::pair{1200, 1600} ? "met" : "missed") << " |\n";
    }

    // A ten-page document rendered to PDF by the application, from the answer in the save
    // dialog until the file is in place, against the bare print of the same page by a web
    // view of its own (impression-nue), alternated; then what the file holds.
    fs::path app = dossier / "app";
    fs::create_directories(app / "resources");
    fs::copy_file(KAVELO_BIN, app / "kavelo", fs::copy_options::overwrite_existing);
    fs::create_directory_symlink(KAVELO_EXTENSIONS, app / "web-extensions");
    constexpr int kPages = 10;
    // The body is left open so that the application's version can append its script to the same
    // content. With border-box the padding counts within the 297 mm, and hidden overflow keeps the
    // text from lengthening a section, so one section fills one A4 page.
    std::string corps = "<!doctype html><meta charset='utf-8'><body style='margin: 0; font: 11pt sans-serif'>";
    for (int p = 0; p < kPages; ++p) {
        corps += "<section style='height: 297mm; padding: 20mm; box-sizing: border-box; overflow: hidden'><h1>Devis " +
                 std::to_string(p + 1) + "</h1>";
        for (int l = 0; l < 30; ++l) corps += "<p>Prestation " + std::to_string(l) + " : création graphique, 420,00 €</p>";
        corps += "</section>";
    }
    std::ofstream(dossier / "nue.html") << corps;
    std::ofstream(app / "resources" / "tavero.html")
        << corps << "<script>addEventListener('load', () => setTimeout(() => "
                    "window.webkit.messageHandlers.pdf.postMessage({nom: 'Dix pages', mm: [210, 297]}), 300));</script>";
    fs::path home = dossier / "home";
    fs::create_directories(home / "run");
    // The runtime directory must be accessible to its owner alone, as the XDG specification
    // requires.
    fs::permissions(home / "run", fs::perms::owner_all);
    // Gives the launched programs a throwaway home and settings held in memory, so the user's own
    // are neither read nor changed. The trailing space lets it prefix a command directly.
    const std::string env = "HOME='" + home.string() + "' XDG_RUNTIME_DIR='" + (home / "run").string() +
                            "' GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 ";
    // The file name must match the nom posted by the page's script, or the wait below runs to its
    // limit.
    const fs::path pdf = home / "Documents" / "Kavelo" / "Dix pages.pdf";
    const fs::path pdfNu = dossier / "nue.pdf";
    // Returns what the command prints, read until it closes its output. The exit status is
    // dropped, and a command that cannot be started gives an empty string.
    auto sortieDe = [](const std::string& commande) {
        std::string r;
        FILE* f = ::popen(commande.c_str(), "r");
        char b[4096];
        size_t n;
        while (f && (n = std::fread(b, 1, sizeof b, f)) > 0) r.append(b, n);
        if (f) ::pclose(f);
        return r;
    };
    // The save dialog is the second visible window of a process: answered with Return.
    auto repondre = [&](const std::string& pid) {
        // xdotool prints one window per line, so two newlines mean the dialog is up. The pauses
        // add up to 30 s at most, after which the key is sent anyway.
        for (int i = 0; i < 600; ++i) {
            std::string fenetres = sortieDe("xdotool search --onlyvisible --pid " + pid + " 2>/dev/null");
            if (std::count(fenetres.begin(), fenetres.end(), '\n') >= 2) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Leaves the dialog time to take the keyboard focus, since the key goes to whichever
        // window has it.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        std::system("xdotool key Return");
        // Both timings start here, once the key is sent, so start-up and page loading are not
        // counted.
        return Horloge::now();
    };
    // The shell puts the program in the background and writes its process number to a file, so the
    // call returns while the program is still running.
    auto demarrer = [&](const std::string& commande) {
        std::system((env + commande + " >/dev/null 2>&1 & echo $! > '" + (dossier / "pid").string() + "'").c_str());
        std::string pid = lire(dossier / "pid");
        // Drops the final newline, because the number is spliced into /proc paths and shell
        // commands.
        pid.erase(pid.find_last_not_of(" \n") + 1);
        return pid;
    };
    std::vector<double> rendus, nus;
    double memoire = 0;
    for (int essai = 0; essai < 5; ++essai) {
        // The loop below takes the file's existence as the end of rendering, so the previous run's
        // copy must go first.
        fs::remove(pdf);
        std::string pid = demarrer("'" + (app / "kavelo").string() + "'");
        auto t0 = repondre(pid);
        // The application's file appears complete, in one rename.
        while (!fs::exists(pdf) && Horloge::now() - t0 < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A run that never produces the file is recorded at about 60,000 ms, the limit of the
        // wait.
        rendus.push_back(std::chrono::duration<double, std::milli>(Horloge::now() - t0).count());
        // Peak resident memory of the application and every process it started.
        memoire = std::max(memoire, std::atof(sortieDe("for p in " + pid + " $(pgrep -P " + pid +
                                                       "); do grep VmHWM "
                                                       "/proc/$p/status 2>/dev/null; done | awk '{s+=$2} END {print s}'")
                                                  .c_str()) / 1024);
        // Comes after the memory reading, which needs the processes' /proc entries. The one-second
        // pause lets them go before the other program starts.
        std::system(("kill " + pid + "; sleep 1").c_str());

        // The bare print's file is written as it goes: it is complete when the process ends.
        fs::remove(pdfNu);
        pid = demarrer("'" IMPRESSION_NUE_BIN "' '" + (dossier / "nue.html").string() + "' '" + dossier.string() + "'");
        t0 = repondre(pid);
        auto vivant = [&] {
            // Orphaned, it may stay a zombie until someone reaps it: dead is state "Z" too.
            std::string stat = lire("/proc/" + pid + "/stat");
            // The process name stands in parentheses and may itself contain spaces or parentheses,
            // so the last closing one is sought. In "4321 (impression-nue) S 1", the state is two
            // characters after it. An ended process has no such file, which counts as dead.
            size_t f = stat.rfind(") ");
            return f != std::string::npos && stat[f + 2] != 'Z';
        };
        while (vivant() && Horloge::now() - t0 < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        nus.push_back(std::chrono::duration<double, std::milli>(Horloge::now() - t0).count());
    }
    auto pagesDe = [&](const fs::path& f) {
        std::string info = sortieDe("pdfinfo '" + f.string() + "' 2>/dev/null");
        // The number follows the six characters of the label, and atoi skips the spaces between.
        // No label gives 0 pages, hence a missed goal.
        size_t i = info.find("Pages:");
        return i == std::string::npos ? 0 : std::atoi(info.c_str() + i + 6);
    };
    // The heading's left edge on the first page: 20 mm of padding.
    double marge = -1;
    {
        std::string bbox = sortieDe("pdftotext -f 1 -l 1 -bbox '" + pdf.string() + "' - 2>/dev/null");
        // The coordinates come before the word in its tag, so the search goes back from the first
        // heading to the nearest xMin. They are in points: 56.69 × 25.4 / 72 is 20 mm. If nothing
        // is found, the margin stays at -1 and misses its goal.
        size_t m = bbox.find(">Devis</word>");
        size_t d = m == std::string::npos ? m : bbox.rfind("xMin=\"", m);
        if (d != std::string::npos) marge = std::atof(bbox.c_str() + d + 6) * 25.4 / 72;
    }
    // These are the files of the last run, since each run removes the one before.
    const int pages = pagesDe(pdf), pagesNues = pagesDe(pdfNu);
    char ligne[2048];
    std::snprintf(ligne, sizeof ligne,
                  "\n## Ten-page document to PDF\n\nTen sections of 297 mm with 20 mm of padding, printed on A4 "
                  "(210 × 297 mm); 5 alternated runs of the application and of a bare web view printing the same "
                  "page (impression-nue).\n\n| measure | Kavelo | bare web view |\n|---|---|---|\n"
                  "| rendering, median (spread) | %.0f ms (%s) | %.0f ms (%s) |\n"
                  "| pages, expected %d | %d | %d |\n| left margin, expected 20 mm | %.2f mm | — |\n"
                  "| peak resident memory, shell and WebKit processes | %.0f MiB | — |\n| file size | %.1f MB | %.1f MB |\n"
                  "\n| goal | verdict |\n|---|---|\n| exactly %d pages | %s |\n| 20 mm margin within 3 %% | %s |\n"
                  "| rendering within 1.3× of the bare print | %s (%.2f×) |\n",
                  mediane(rendus), etendue(rendus).c_str(), mediane(nus), etendue(nus).c_str(), kPages, pages,
                  pagesNues, marge, memoire,
                  fs::exists(pdf) ? static_cast<double>(fs::file_size(pdf)) / 1e6 : 0.0,
                  fs::exists(pdfNu) ? static_cast<double>(fs::file_size(pdfNu)) / 1e6 : 0.0, kPages,
                  pages == kPages ? "met" : "missed", std::abs(marge - 20) <= 0.6 ? "met" : "missed",
                  mediane(rendus) <= 1.3 * mediane(nus) ? "met" : "missed", mediane(rendus) / mediane(nus));
    md << ligne;
    // Closing flushes the report, which the next line reads back from disk.
    md.close();
    std::printf("%s", lire(sortie).c_str());
    fs::remove_all(dossier);
    return 0;
}
