// Document benchmarks, side by side in one run: the reduced material copy of a 4000 × 3000
// JPEG (Base64 included) against vipsthumbnail, a GdkPixbuf scale-and-save and ImageMagick,
// each as a process on the same file; then a ten-page PDF rendered by the application.
// Results: bench/results/documents.md. Run under a display (bench/run.sh starts one).

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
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

std::string lire(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Wall time of a command, in milliseconds, and its peak memory in MiB.
std::pair<double, double> mesurer(const std::string& commande) {
    auto t0 = Horloge::now();
    int r = std::system(commande.c_str());
    double ms = std::chrono::duration<double, std::milli>(Horloge::now() - t0).count();
    struct rusage u {};
    getrusage(RUSAGE_CHILDREN, &u);
    return {r == 0 ? ms : -1, static_cast<double>(u.ru_maxrss) / 1024};
}

std::pair<int, int> dimensions(const std::string& octets) {
    VipsImage* i = vips_image_new_from_buffer(octets.data(), octets.size(), "", nullptr);
    if (!i) return {0, 0};
    std::pair<int, int> d{vips_image_get_width(i), vips_image_get_height(i)};
    g_object_unref(i);
    return d;
}

double mediane(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    // Modes run as processes by the benchmark itself.
    if (argc == 4 && std::string(argv[1]) == "kavelo") {
        auto reduite = kavelo::copieReduiteFichier(argv[2]);
        if (!reduite) return 1;
        std::ofstream(argv[3], std::ios::binary) << kavelo::base64(*reduite);
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "gdkpixbuf") {
        GError* e = nullptr;
        GdkPixbuf* p = gdk_pixbuf_new_from_file(argv[2], &e);
        if (!p) return 1;
        GdkPixbuf* droit = gdk_pixbuf_apply_embedded_orientation(p);
        int l = gdk_pixbuf_get_width(droit), h = gdk_pixbuf_get_height(droit);
        double f = 1600.0 / std::max(l, h);
        GdkPixbuf* petit = gdk_pixbuf_scale_simple(droit, int(l * f + 0.5), int(h * f + 0.5), GDK_INTERP_BILINEAR);
        gchar* tampon = nullptr;
        gsize taille = 0;
        gdk_pixbuf_save_to_buffer(petit, &tampon, &taille, "jpeg", &e, "quality", "72", nullptr);
        std::ofstream(argv[3], std::ios::binary) << kavelo::base64(std::string_view(tampon, taille));
        return 0;
    }

    fs::path sortie = argc > 1 ? fs::path(argv[1]) : fs::path("bench/results/documents.md");
    // Not under /var/tmp: WebKit's sandbox cannot start when HOME lies there.
    fs::path dossier = "/tmp/kavelo-banc-documents";
    fs::remove_all(dossier);
    fs::create_directories(dossier);
    fs::path photo = dossier / "photo.jpg";
    // A photo-like 4000 × 3000 image, stored on its side with an EXIF orientation that
    // turns it upright: a correct reduction is 1200 × 1600.
    std::system(("convert -seed 5 -size 3000x4000 plasma: -blur 0x1 -quality 90 -orient RightTop '" + photo.string() +
                 "'").c_str());
    if (!fs::exists(photo)) return 1;
    const std::string moi = fs::canonical("/proc/self/exe").string();
    struct Outil {
        const char* nom;
        std::string commande;
        fs::path resultat;
        bool base64;
    };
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
    VIPS_INIT(argv[0]);
    std::vector<std::vector<double>> temps(outils.size());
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
        if (outils[i].base64) octets = kavelo::base64Strict(octets).value_or("");
        auto d = dimensions(octets);
        char ligne[256];
        std::snprintf(ligne, sizeof ligne, "| %s | %.0f ms | %d × %d | %.2f× |\n", outils[i].nom, mediane(temps[i]),
                      d.first, d.second, mediane(temps[i]) / nous);
        md << ligne;
    }
    md << "\nGoals: no slower than the fastest of vipsthumbnail and GdkPixbuf, at least 3× faster than "
          "ImageMagick, exactly 1600 pixels on the longer side, upright.\n";

    // A ten-page document rendered to PDF by the application: from the answer in the save
    // dialog until the file is in place, and the peak memory of the shell and its web process.
    fs::path app = dossier / "app";
    fs::create_directories(app / "resources");
    fs::copy_file(KAVELO_BIN, app / "kavelo", fs::copy_options::overwrite_existing);
    fs::create_directory_symlink(KAVELO_EXTENSIONS, app / "web-extensions");
    std::string page = "<!doctype html><meta charset='utf-8'><body style='margin: 0; font: 11pt sans-serif'>";
    for (int p = 0; p < 10; ++p) {
        page += "<section style='height: 1123px; padding: 60px; box-sizing: border-box'><h1>Devis n° " +
                std::to_string(p + 1) + "</h1>";
        for (int l = 0; l < 30; ++l) page += "<p>Prestation " + std::to_string(l) + " : création graphique, 420,00 €</p>";
        page += "</section>";
    }
    page += "<script>addEventListener('load', () => setTimeout(() => "
            "window.webkit.messageHandlers.pdf.postMessage({nom: 'Dix pages'}), 300));</script>";
    std::ofstream(app / "resources" / "tavero.html") << page;
    fs::path home = dossier / "home";
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    std::string env = "HOME='" + home.string() + "' XDG_RUNTIME_DIR='" + (home / "run").string() +
                      "' GSETTINGS_BACKEND=memory ";
    std::system((env + "'" + (app / "kavelo").string() + "' >/dev/null 2>&1 & echo $! > '" +
                 (dossier / "pid").string() + "'").c_str());
    std::this_thread::sleep_for(std::chrono::seconds(4));
    fs::path pdf = home / "Documents" / "Kavelo" / "Dix pages.pdf";
    std::system("xdotool key Return");
    auto t0 = Horloge::now();
    while (!fs::exists(pdf) && Horloge::now() - t0 < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double rendu = std::chrono::duration<double, std::milli>(Horloge::now() - t0).count();
    // Peak resident memory of the application and every process it started.
    std::string pid = lire(dossier / "pid");
    pid.erase(pid.find_last_not_of(" \n") + 1);
    std::string memoire = [&] {
        FILE* f = ::popen(("for p in " + pid + " $(pgrep -P " + pid + ") $(pgrep -f WebKitWebProcess); do "
                           "grep VmHWM /proc/$p/status 2>/dev/null; done | awk '{s+=$2} END {print s}'").c_str(), "r");
        char b[64] = {};
        if (f) {
            if (!std::fgets(b, sizeof b, f)) b[0] = 0;
            ::pclose(f);
        }
        return std::string(b);
    }();
    std::system(("kill " + pid).c_str());
    std::string pages;
    {
        FILE* f = ::popen(("pdfinfo '" + pdf.string() + "' | grep Pages").c_str(), "r");
        char b[128] = {};
        if (f) {
            if (!std::fgets(b, sizeof b, f)) b[0] = 0;
            ::pclose(f);
        }
        pages = b;
    }
    char ligne[512];
    std::snprintf(ligne, sizeof ligne,
                  "\n## Ten-page document to PDF\n\n| measure | result |\n|---|---|\n| rendering, from the dialog's "
                  "answer to the file in place | %.0f ms |\n| peak resident memory, shell and WebKit processes | %.0f MiB |\n"
                  "| file | %s, %.1f MB |\n",
                  rendu, std::atof(memoire.c_str()) / 1024, pages.empty() ? "?" : pages.substr(0, pages.find('\n')).c_str(),
                  fs::exists(pdf) ? static_cast<double>(fs::file_size(pdf)) / 1e6 : 0.0);
    md << ligne;
    md.close();
    std::printf("%s", lire(sortie).c_str());
    fs::remove_all(dossier);
    return 0;
}
