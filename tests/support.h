#pragma once

// Shared pieces of the tests: a temporary folder, a fake clock, a fake page and fake alerts.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ports.h"

namespace kavelo::test {

namespace fs = std::filesystem;

// A fresh folder under $TMPDIR, removed with everything inside when the test ends.
class DossierTemporaire {
public:
    DossierTemporaire() {
        const char* base = std::getenv("TMPDIR");
        std::string modele = std::string(base && *base ? base : "/tmp") + "/kavelo-test-XXXXXX";
        chemin_ = ::mkdtemp(modele.data()) ? fs::path(modele) : fs::path();
    }
    ~DossierTemporaire() {
        std::error_code ec;
        fs::remove_all(chemin_, ec);
    }
    DossierTemporaire(const DossierTemporaire&) = delete;
    DossierTemporaire& operator=(const DossierTemporaire&) = delete;
    const fs::path& chemin() const { return chemin_; }

private:
    fs::path chemin_;
};

class HorlogeFausse final : public Horloge {
public:
    explicit HorlogeFausse(Instant t = std::chrono::system_clock::now()) : t_(t) {}
    Instant maintenant() const override { return t_; }
    void avancer(std::chrono::seconds d) { t_ += d; }
    void poser(Instant t) { t_ = t; }

private:
    Instant t_;
};

class PageFausse final : public Page {
public:
    void executer(std::string_view script) override { scripts.emplace_back(script); }
    std::vector<std::string> scripts;
};

class AlertesFausses final : public Alertes {
public:
    explicit AlertesFausses(int reponse = 1000) : reponse_(reponse) {}
    int montrer(const Alerte& alerte) override {
        vues.push_back(alerte);
        return reponse_;
    }
    std::vector<Alerte> vues;

private:
    int reponse_;
};

// Percent-encoded text decoded ("%20" is a space); a "%" not followed by two hexadecimal
// digits stays as it is.
inline std::string decoderPourcent(std::string_view texte) {
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    auto valeur = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string r;
    for (size_t i = 0; i < texte.size(); ++i) {
        if (texte[i] == '%' && i + 2 < texte.size() && hex(texte[i + 1]) && hex(texte[i + 2])) {
            r += static_cast<char>(valeur(texte[i + 1]) * 16 + valeur(texte[i + 2]));
            i += 2;
        } else {
            r += texte[i];
        }
    }
    return r;
}

// A path or a text as one word of a shell command line, whatever it holds.
inline std::string citer(const std::string& t) {
    std::string r = "'";
    for (char c : t) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// What a command prints on its standard output.
inline std::string sortieDe(const std::string& commande) {
    std::string texte;
    FILE* f = ::popen(commande.c_str(), "r");
    if (!f) return texte;
    char tampon[4096];
    for (size_t n; (n = std::fread(tampon, 1, sizeof tampon, f)) > 0;) texte.append(tampon, n);
    ::pclose(f);
    return texte;
}

// What poppler's pdfinfo reads of a PDF: its pages, and its first page's size in points.
// Nothing (0 pages) for a file it cannot read.
struct InfosPdf {
    int pages = 0;
    double largeur = 0, hauteur = 0;
};

inline InfosPdf infosPdf(const fs::path& pdf) {
    InfosPdf i;
    std::istringstream s(sortieDe("pdfinfo " + citer(pdf.string()) + " 2>/dev/null"));
    for (std::string l; std::getline(s, l);) {
        if (l.starts_with("Pages:")) i.pages = std::atoi(l.c_str() + 6);
        if (l.starts_with("Page size:")) std::sscanf(l.c_str() + 10, " %lf x %lf", &i.largeur, &i.hauteur);
    }
    return i;
}

inline std::string lire(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void ecrire(const fs::path& p, std::string_view contenu) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(contenu.data(), static_cast<std::streamsize>(contenu.size()));
}

inline unsigned droits(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Sets a file's modification time, so that retention and age rules meet real file dates.
inline void dater(const fs::path& p, Instant quand) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(quand.time_since_epoch()).count();
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    t[0].tv_nsec = t[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    ::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

// Lines of the log, without their time stamps.
inline std::vector<std::string> lignesJournal(const fs::path& donnees) {
    std::vector<std::string> lignes;
    std::ifstream f(donnees / "journal.txt");
    for (std::string l; std::getline(f, l);) lignes.push_back(l.size() > 21 ? l.substr(21) : l);
    return lignes;
}

// A 1×1 PNG, as Base64 text and as bytes.
inline constexpr const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
inline std::string pngMinimal() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string octets;
    unsigned v = 0;
    int bits = 0;
    for (const char* c = kPngBase64; *c && *c != '='; ++c) {
        v = (v << 6) | static_cast<unsigned>(std::string_view(alphabet).find(*c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            octets += static_cast<char>((v >> bits) & 0xff);
        }
    }
    return octets;
}

// A small state document.
inline std::string etatSimple(std::string_view nom = "Atelier") {
    return std::string(R"({"identite":{"nom":")") + std::string(nom) + R"("},"dossiers":[]})";
}

} // namespace kavelo::test
