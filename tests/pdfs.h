/*
 * Gives tests both ends of a PDF: a factory that assembles one in memory, and readers that work
 * from the file on disk. Samples from photo() become stream handles, the handles go to page() or
 * formulaire() under their resource names, and ecrire() saves the result. From that path poppler
 * yields text or pixels, which moyenne() and ssim() reduce to numbers, while imagesDe() reopens
 * the file with qpdf and lists its images. Stream handles belong to the QPDF inside the factory
 * that made them, so use them with that factory and while it lives.
 */
#pragma once
// PDFs for the tests: made with qpdf's object model, read back with poppler's tools.

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "support.h"

namespace kavelo::test {

namespace fs = std::filesystem;

inline std::string texteDe(const fs::path& pdf) { return sortieDe("pdftotext -layout " + citer(pdf) + " - 2>/dev/null"); }

// A page rendered by poppler, RGB.
struct Rendu {
    int largeur = 0, hauteur = 0;
    std::vector<unsigned char> pixels;
};

inline Rendu rendre(const fs::path& pdf, int page, int dpi) {
    // The image lands next to the PDF, so that folder must be writable. -singlefile makes pdftoppm
    // add just .ppm, without a page number, which is the name read back below.
    const std::string prefixe = pdf.string() + ".rendu";
    (void)sortieDe("pdftoppm -r " + std::to_string(dpi) + " -f " + std::to_string(page) + " -l " + std::to_string(page) +
                   " -singlefile " + citer(pdf) + " " + citer(prefixe) + " 2>/dev/null");
    std::string ppm;
    {
        std::ifstream f(prefixe + ".ppm", std::ios::binary);
        ppm.assign(std::istreambuf_iterator<char>(f), {});
    }
    std::filesystem::remove(prefixe + ".ppm");
    Rendu r;
    int max = 0, lus = 0;
    // %n is not counted in the return value, so 3 means both sizes and the maximum were read. An
    // absent or empty image matches nothing and gives an empty Rendu. A maximum of 255 means one
    // byte per channel, which the size below relies on.
    if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &r.largeur, &r.hauteur, &max, &lus) != 3 || max != 255) return {};
    const size_t taille = static_cast<size_t>(r.largeur) * r.hauteur * 3;
    // One whitespace byte separates the header from the samples. With P6, 595 842 and 255 on three
    // lines, lus is 14 and the samples begin at byte 15, counted from 0.
    const size_t debut = static_cast<size_t>(lus) + 1;
    if (ppm.size() < debut + taille) return {};
    r.pixels.assign(ppm.begin() + static_cast<long>(debut), ppm.begin() + static_cast<long>(debut + taille));
    return r;
}

// The mean of each channel, 0 to 255.
inline std::array<double, 3> moyenne(const Rendu& r) {
    std::array<double, 3> s{};
    for (size_t i = 0; i < r.pixels.size(); ++i) s[i % 3] += r.pixels[i];
    const double n = static_cast<double>(r.pixels.size()) / 3;
    for (auto& v : s) v = n > 0 ? v / n : 0;
    return s;
}

// Structural similarity of two renderings of the same size, on luminance, over 8 × 8 windows.
inline double ssim(const Rendu& a, const Rendu& b) {
    // A failed rendering or a size mismatch scores 0, so a test that asks for a minimum score
    // fails instead of reading outside the pixels.
    if (a.largeur != b.largeur || a.hauteur != b.hauteur || a.pixels.empty()) return 0;
    auto lum = [](const Rendu& r, int x, int y) {
        const unsigned char* p = &r.pixels[(static_cast<size_t>(y) * r.largeur + x) * 3];
        return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
    };
    // The squares of 2.55 and 7.65, which are 1 % and 3 % of 255. They keep the quotient finite
    // when both windows are black or flat: two identical ones then score 1.
    const double c1 = 6.5025, c2 = 58.5225;
    double total = 0;
    int fenetres = 0;
    // Windows do not overlap, and columns or rows that do not fill one are skipped: a width of 595
    // gives 74 windows and leaves out the last 3 columns.
    for (int y = 0; y + 8 <= a.hauteur; y += 8)
        for (int x = 0; x + 8 <= a.largeur; x += 8) {
            double ma = 0, mb = 0, va = 0, vb = 0, cov = 0;
            for (int j = 0; j < 8; ++j)
                for (int i = 0; i < 8; ++i) {
                    ma += lum(a, x + i, y + j);
                    mb += lum(b, x + i, y + j);
                }
            ma /= 64;
            mb /= 64;
            for (int j = 0; j < 8; ++j)
                for (int i = 0; i < 8; ++i) {
                    const double da = lum(a, x + i, y + j) - ma, db = lum(b, x + i, y + j) - mb;
                    va += da * da;
                    vb += db * db;
                    cov += da * db;
                }
            va /= 63;
            vb /= 63;
            cov /= 63;
            total += ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
            ++fenetres;
        }
    return fenetres ? total / fenetres : 0;
}

// Samples that look like a photograph: smooth shapes, many colours, a little grain.
inline std::string photo(int largeur, int hauteur, int composantes, unsigned graine = 1) {
    std::string s(static_cast<size_t>(largeur) * hauteur * composantes, '\0');
    unsigned x0 = graine * 2654435761U;
    size_t i = 0;
    for (int y = 0; y < hauteur; ++y)
        for (int x = 0; x < largeur; ++x)
            for (int c = 0; c < composantes; ++c) {
                x0 = x0 * 1664525U + 1013904223U;
                // The waves depend on c, so the channels drift apart and give colours. The grain
                // uses the high byte of x0, because the low bits of such a generator repeat
                // quickly, and spans -6 to 6. The sum stays between 42 and 214.
                const double v = 128 + 80 * std::sin(x * (0.004 + 0.0013 * c) + y * 0.0021 + graine) *
                                           std::cos(y * (0.0035 + 0.001 * c) - x * 0.0007) +
                                 static_cast<int>((x0 >> 24) % 13) - 6;
                s[i++] = static_cast<char>(std::lround(std::fmin(255, std::fmax(0, v))));
            }
    return s;
}

// A PDF built object by object.
class FabriquePdf {
public:
    FabriquePdf() { pdf_.emptyPDF(); }

    // An image XObject with its samples stored as they are (the writer compresses them with
    // Flate, as WebKit's printing stores its images).
    QPDFObjectHandle image(int largeur, int hauteur, const std::string& espace, int bpc, const std::string& echantillons,
                           const std::string& autres = "") {
        // espace and autres are pasted in as PDF syntax, for example /DeviceRGB, and parsing
        // against pdf_ lets autres hold references such as 7 0 R. The length of echantillons is
        // not compared with the dimensions; matching them is up to the caller.
        auto d = QPDFObjectHandle::parse(&pdf_, "<< /Type /XObject /Subtype /Image /Width " + std::to_string(largeur) +
                                                    " /Height " + std::to_string(hauteur) + " /ColorSpace " + espace +
                                                    " /BitsPerComponent " + std::to_string(bpc) + " " + autres + " >>");
        return flux(d, echantillons);
    }
    // A soft mask, 8 bits per sample.
    QPDFObjectHandle masque(int largeur, int hauteur, const std::string& echantillons, const std::string& autres = "") {
        auto d = QPDFObjectHandle::parse(&pdf_, "<< /Type /XObject /Subtype /Image /Width " + std::to_string(largeur) +
                                                    " /Height " + std::to_string(hauteur) +
                                                    " /ColorSpace /DeviceGray /BitsPerComponent 8 " + autres + " >>");
        return flux(d, echantillons);
    }
    QPDFObjectHandle formulaire(const std::string& contenu, const std::map<std::string, QPDFObjectHandle>& images) {
        auto d = QPDFObjectHandle::parse(&pdf_, "<< /Type /XObject /Subtype /Form /BBox [0 0 595 842] >>");
        d.replaceKey("/Resources", ressources(images));
        return flux(d, contenu);
    }
    // A page of the given size drawing `contenu` with these XObjects and Helvetica as /F1.
    void page(const std::string& contenu, const std::map<std::string, QPDFObjectHandle>& xobjets, double largeur = 595,
              double hauteur = 842) {
        auto p = QPDFObjectHandle::parse(&pdf_, "<< /Type /Page /MediaBox [0 0 " + std::to_string(largeur) + " " +
                                                    std::to_string(hauteur) + "] >>");
        p.replaceKey("/Resources", ressources(xobjets));
        p.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf_, contenu));
        QPDFPageDocumentHelper(pdf_).addPage(QPDFPageObjectHelper(pdf_.makeIndirectObject(p)), false);
    }
    void ecrire(const fs::path& vers) {
        QPDFWriter w(pdf_, vers.c_str());
        w.write();
    }
    QPDF& pdf() { return pdf_; }

private:
    QPDFObjectHandle flux(QPDFObjectHandle dict, const std::string& donnees) {
        auto s = QPDFObjectHandle::newStream(&pdf_, donnees);
        // Copied key by key so that entries set by newStream() survive, unless dict names them
        // too.
        for (const auto& k : dict.getKeys()) s.getDict().replaceKey(k, dict.getKey(k));
        return s;
    }
    QPDFObjectHandle ressources(const std::map<std::string, QPDFObjectHandle>& xobjets) {
        auto r = QPDFObjectHandle::parse(
            &pdf_, "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> /XObject << >> >>");
        // x refers to the dictionary inside r, not to a copy, so adding keys to x fills r. Map
        // keys need their leading slash, as in /Im1.
        auto x = r.getKey("/XObject");
        for (const auto& [nom, o] : xobjets) x.replaceKey(nom, o);
        return r;
    }
    QPDF pdf_;
};

// The images of a PDF file as its reader finds them.
struct ImageLue {
    int largeur = 0, hauteur = 0;
    // Empty when there is no filter, and also when /Filter is an array.
    std::string filtre;
    int largeurMasque = 0, hauteurMasque = 0;
    bool matte = false;
};
inline std::vector<ImageLue> imagesDe(const fs::path& fichier) {
    QPDF pdf;
    pdf.processFile(fichier.c_str());
    std::vector<ImageLue> r;
    std::set<QPDFObjGen> masques;
    // Soft masks are image XObjects too and may come before their owner, so a first pass collects
    // them; the second skips them and reports their size with the image that uses them.
    for (auto& o : pdf.getAllObjects())
        if (o.isStream() && o.getDict().getKey("/SMask").isStream()) masques.insert(o.getDict().getKey("/SMask").getObjGen());
    for (auto& o : pdf.getAllObjects()) {
        if (!o.isStream() || !o.getDict().getKey("/Subtype").isNameAndEquals("/Image") || masques.count(o.getObjGen()))
            continue;
        auto d = o.getDict();
        ImageLue i{d.getKey("/Width").getIntValueAsInt(), d.getKey("/Height").getIntValueAsInt(),
                   d.getKey("/Filter").isName() ? d.getKey("/Filter").getName() : ""};
        if (auto m = d.getKey("/SMask"); m.isStream()) {
            i.largeurMasque = m.getDict().getKey("/Width").getIntValueAsInt();
            i.hauteurMasque = m.getDict().getKey("/Height").getIntValueAsInt();
            i.matte = m.getDict().hasKey("/Matte");
        }
        r.push_back(i);
    }
    return r;
}

} // namespace kavelo::test
