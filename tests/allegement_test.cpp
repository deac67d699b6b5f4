// The PDF lightening for mail and the compaction of every PDF, on PDFs the tests make,
// read back with qpdf and poppler's tools.

#include <gtest/gtest.h>

#include "allegement.h"
#include "pdfs.h"
#include "support.h"

using namespace kavelo;
using namespace kavelo::test;

namespace {

// Builds PDFs in a temporary folder, lightens or compacts them, then reads the results back to
// compare image sizes, filters, extracted text and rendered looks. Lightening writes a separate
// target and goes through numbered steps until the result fits a byte budget, while compaction
// works on the file in place, so its tests keep a copy or the bytes from before. The line of text
// here is drawn on the pages so that a rewrite which damages anything but the images is noticed.
const std::string texte = "BT /F1 14 Tf 40 60 Td (Devis 2026-117 : cinq cents euros) Tj ET\n";

// One page with a photograph of the given size filling most of it, and a line of text.
void pdfPhoto(const fs::path& vers, int largeur, int hauteur, int nombre = 1) {
    FabriquePdf f;
    for (int i = 0; i < nombre; ++i) {
        auto im = f.image(largeur, hauteur, "/DeviceRGB", 8, photo(largeur, hauteur, 3, static_cast<unsigned>(i + 1)));
        // The matrix stretches the image's unit square to 515 by 343 points. The q and Q around it
        // keep that scale from reaching the text that follows.
        f.page("q 515 0 0 343 40 400 cm /Im0 Do Q\n" + texte, {{"/Im0", im}});
    }
    f.ecrire(vers);
}

// The largest difference on one channel, so a shift in a single colour is not averaged away: (10,
// 20, 30) against (12, 20, 25) gives 5.
double ecartMax(std::array<double, 3> a, std::array<double, 3> b) {
    double m = 0;
    for (int i = 0; i < 3; ++i) m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

TEST(Allegement, LesEtapesAllegentDUnPasALAutre) {
    DossierTemporaire d;
    const fs::path source = d.chemin() / "photo.pdf";
    pdfPhoto(source, 2600, 1700);
    const std::string texteSource = texteDe(source);
    // Without this, two failed extractions could compare equal further down.
    ASSERT_NE(texteSource.find("cinq cents euros"), std::string::npos);

    // Starts at the source's size, so the first step must beat the source and each later one the
    // step before it.
    std::uint64_t precedente = tailleFichier(source);
    for (const auto& etape : etapesAllegement) {
        SCOPED_TRACE(etape.cote);
        const fs::path sortie = d.chemin() / ("etape-" + std::to_string(etape.cote) + ".pdf");
        // Each step starts again from the source, not from the previous output, so JPEG losses do
        // not pile up.
        Reecriture r = reecrireImages(source, sortie, etape);
        ASSERT_TRUE(r.lu && r.change) << r.erreur;
        EXPECT_EQ(r.taille, tailleFichier(sortie));
        EXPECT_LT(r.taille, precedente);
        precedente = r.taille;
        auto images = imagesDe(sortie);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].largeur, etape.cote);
        // The height follows the width's ratio, rounded to nearest: for a width of 800, 523.08 +
        // 0.5 is cut to 523.
        EXPECT_EQ(images[0].hauteur, static_cast<int>(1700.0 * etape.cote / 2600 + 0.5));
        EXPECT_EQ(images[0].filtre, "/DCTDecode");
        EXPECT_EQ(texteDe(sortie), texteSource);
    }
}

TEST(Allegement, LaPremiereEtapeQuiTientGagne) {
    DossierTemporaire d;
    const fs::path source = d.chemin() / "photos.pdf";
    pdfPhoto(source, 2600, 1700, 2);
    std::vector<std::uint64_t> tailles;
    // Measures each step alone to derive the budgets below. The sizes are later compared exactly,
    // so rewriting the same source must give the same size each time.
    for (const auto& etape : etapesAllegement) tailles.push_back(reecrireImages(source, d.chemin() / "etape.pdf", etape).taille);
    // Must go before the cases run, as they count the files in the folder.
    fs::remove(d.chemin() / "etape.pdf");

    struct Cas {
        const char* nom;
        std::uint64_t budget;
        std::vector<int> etapesVues;
        std::uint64_t taille; // 0: the source's own
    };
    // In turn: a budget that steps 1 and 2 exceed and step 3 meets; one equal to the first step's
    // size, which shows the limit is inclusive; one that no step meets, so all eight run and the
    // last result stays; and one the source already meets, so no step runs.
    const Cas cas[] = {
        {"la troisième", tailles[2] + 1, {1, 2, 3}, tailles[2]},
        {"juste la première", tailles[0], {1}, tailles[0]},
        {"aucune : la dernière reste", 1000, {1, 2, 3, 4, 5, 6, 7, 8}, tailles[7]},
        {"la source tient", tailleFichier(source), {}, 0},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        const fs::path cible = d.chemin() / "Devis.pdf";
        // An existing target must be replaced, not kept or appended to.
        ecrire(cible, "ancien contenu");
        std::vector<int> vues;
        const std::uint64_t taille = alleger(source, cible, c.budget, [&](int e) { vues.push_back(e); });
        EXPECT_EQ(vues, c.etapesVues);
        EXPECT_EQ(taille, c.taille ? c.taille : tailleFichier(source));
        EXPECT_EQ(taille, tailleFichier(cible));
        if (!c.taille) {
            EXPECT_EQ(lire(cible), lire(source));
        }
        // Nothing is left beside the target but the target.
        int fichiers = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(d.chemin())) ++fichiers;
        // The source and the target; a leftover intermediate file would make three.
        EXPECT_EQ(fichiers, 2);
    }
}

// Images of every kind a PDF may hold, each on its own page over a white ground, lightened
// by the last step: each comes out no larger than 800 pixels, its mask at its size, and the
// page looks the same (a CMYK photograph turned to its negative would not).
TEST(Allegement, ImagesDeToutesSortes) {
    DossierTemporaire d;
    FabriquePdf f;
    // Both sides exceed 800, so no image can meet the size limit without being resampled.
    const int L = 1200, H = 900;
    const std::string dessin = "q 400 0 0 300 100 300 cm /Im Do Q\n" + texte;

    auto rgb = f.image(L, H, "/DeviceRGB", 8, photo(L, H, 3));
    std::string alpha(static_cast<size_t>(L) * H, '\0');
    // A horizontal ramp from 0 at the left edge to 254 at the right (1199 * 255 / 1200).
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < L; ++x) alpha[static_cast<size_t>(y) * L + x] = static_cast<char>(x * 255 / L);
    // Colours premultiplied against black, as /Matte says.
    std::string premult = photo(L, H, 3, 2);
    // Three colour bytes share one alpha value, hence i / 3. A colour of 200 under alpha 127 is
    // stored as 99.
    for (size_t i = 0; i < premult.size(); ++i)
        premult[i] = static_cast<char>(static_cast<unsigned char>(premult[i]) *
                                       static_cast<unsigned char>(alpha[i / 3]) / 255);
    auto masque = f.masque(L, H, alpha, "/Matte [0 0 0]");
    auto transparente = f.image(L, H, "/DeviceRGB", 8, premult);
    transparente.getDict().replaceKey("/SMask", masque);

    auto cmjn = f.image(L, H, "/DeviceCMYK", 8, photo(L, H, 4, 3));
    std::string palette, indices(static_cast<size_t>(L) * H, '\0');
    for (int i = 0; i < 16; ++i) palette += {static_cast<char>(i * 16), static_cast<char>(255 - i * 16), static_cast<char>(90)};
    // Tiles of 75 pixels, 16 to a row, so every palette entry is used. The indices are not
    // colours: averaging them while shrinking would pick unrelated entries.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < L; ++x) indices[static_cast<size_t>(y) * L + x] = static_cast<char>((x / 75 + y / 75) % 16);
    auto indexee = f.image(L, H, "[/Indexed /DeviceRGB 15 " + QPDFObjectHandle::newString(palette).unparse() + "]", 8, indices);
    std::string seize;
    // Doubling each byte (0xAB becomes 0xABAB) keeps the same brightness at 16 bits.
    for (unsigned char c : photo(L, H, 3, 4)) seize += {static_cast<char>(c), static_cast<char>(c)};
    auto profonde = f.image(L, H, "/DeviceRGB", 16, seize);
    // Rows are padded to whole bytes, here 150 each, with the leftmost pixel in the highest bit: x
    // = 10 is bit 0x20 of byte 1.
    std::string bits(static_cast<size_t>((L + 7) / 8) * H, '\0');
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < L; ++x)
            if ((x / 40 + y / 40) % 2) bits[static_cast<size_t>(y) * ((L + 7) / 8) + x / 8] |= static_cast<char>(0x80 >> (x % 8));
    auto unBit = f.image(L, H, "/DeviceGray", 1, bits);
    // One image drawn twice: on its page and inside a form.
    auto partagee = f.image(L, H, "/DeviceRGB", 8, photo(L, H, 3, 5));
    auto forme = f.formulaire("q 200 0 0 150 300 100 cm /Im Do Q", {{"/Im", partagee}});

    const std::vector<std::pair<const char*, QPDFObjectHandle>> pages = {
        {"RVB", rgb}, {"transparente", transparente}, {"CMJN", cmjn}, {"indexée", indexee}, {"16 bits", profonde}, {"1 bit", unBit}};
    for (const auto& [nom, im] : pages) f.page(dessin, {{"/Im", im}});
    f.page(dessin + "q /Fm Do Q\n", {{"/Im", partagee}, {"/Fm", forme}});
    const fs::path source = d.chemin() / "images.pdf", cible = d.chemin() / "leger.pdf";
    f.ecrire(source);

    // No PDF fits in one byte, so every step is tried and the last one's result is kept.
    ASSERT_LT(alleger(source, cible, 1, {}), tailleFichier(source));
    const auto images = imagesDe(cible);
    // The image shared by the page and the form counts once; a copy for each use would raise the
    // total.
    ASSERT_EQ(images.size(), pages.size() + 1);
    for (const auto& i : images) {
        EXPECT_LE(std::max(i.largeur, i.hauteur), 800);
        EXPECT_EQ(i.filtre, "/DCTDecode");
        if (i.largeurMasque) {
            // Colours premultiplied with /Matte can only be undone pixel by pixel, so mask and
            // image must keep equal dimensions.
            EXPECT_EQ(i.largeurMasque, i.largeur);
            EXPECT_EQ(i.hauteurMasque, i.hauteur);
            EXPECT_TRUE(i.matte);
        }
    }
    EXPECT_EQ(texteDe(cible), texteDe(source));
    for (int p = 1; p <= static_cast<int>(pages.size()) + 1; ++p) {
        // Pages count from 1 and the list from 0; the page past the list's end is the one with the
        // form.
        SCOPED_TRACE(p <= static_cast<int>(pages.size()) ? pages[static_cast<size_t>(p - 1)].first : "formulaire");
        const Rendu avant = rendre(source, p, 30), apres = rendre(cible, p, 30);
        ASSERT_GT(apres.largeur, 0);
        // The mean colour catches an overall shift, and the structural similarity below catches
        // lost or displaced detail.
        EXPECT_LT(ecartMax(moyenne(avant), moyenne(apres)), 3.0);
        EXPECT_GT(ssim(avant, apres), 0.9);
    }
}

// A file we cannot rewrite goes to the mail as it is.
TEST(Allegement, UnPdfIlliblePasseTelQuel) {
    DossierTemporaire d;
    const fs::path bon = d.chemin() / "bon.pdf";
    pdfPhoto(bon, 1500, 1000);
    const std::string octets = lire(bon);
    const fs::path tronque = d.chemin() / "tronque.pdf", chiffre = d.chemin() / "chiffre.pdf";
    // Cutting the last third removes the cross-reference data at the end of the file.
    ecrire(tronque, octets.substr(0, octets.size() * 2 / 3));
    // The user password is empty, so the file opens without one yet is still encrypted, and must
    // pass through untouched.
    ASSERT_EQ(std::system(("qpdf --encrypt '' proprio 256 -- '" + bon.string() + "' '" + chiffre.string() + "'").c_str()), 0);
    ecrire(d.chemin() / "pas-un-pdf.pdf", "bonjour");
    for (const char* nom : {"tronque.pdf", "chiffre.pdf", "pas-un-pdf.pdf"}) {
        SCOPED_TRACE(nom);
        const fs::path source = d.chemin() / nom, cible = d.chemin() / "Devis.pdf";
        const std::uint64_t taille = alleger(source, cible, 1000, {});
        EXPECT_EQ(lire(cible), lire(source));
        EXPECT_EQ(taille, tailleFichier(source));
    }
    // A missing file counts as the largest size possible, so it cannot seem to fit a budget.
    EXPECT_EQ(tailleFichier(d.chemin() / "absent.pdf"), std::numeric_limits<std::uint64_t>::max());
    // The sum stops at the maximum; plain unsigned addition would wrap round to 11.
    EXPECT_EQ(sommeBornee(std::numeric_limits<std::uint64_t>::max(), 12), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(sommeBornee(9'000'000, 1'000'000), 10'000'000u);
}

// Every PDF: photographs become JPEG at their own size and look the same; drawings and
// transparent images stay lossless.
TEST(Compactage, PhotosEnJpegLeResteSansPerte) {
    DossierTemporaire d;
    FabriquePdf f;
    const int L = 1800, H = 1200;
    auto ph = f.image(L, H, "/DeviceRGB", 8, photo(L, H, 3));
    std::string logo(static_cast<size_t>(600) * 400 * 3, '\0');
    // Two flat halves: i / 3 is the pixel and its remainder by 600 the column, so columns 0 to 299
    // are light and the rest dark.
    for (size_t i = 0; i < logo.size(); ++i) logo[i] = static_cast<char>(((i / 3) % 600 < 300) ? 0xE9 : 0x1D);
    auto plat = f.image(600, 400, "/DeviceRGB", 8, logo);
    auto transparente = f.image(L, H, "/DeviceRGB", 8, photo(L, H, 3, 2));
    transparente.getDict().replaceKey("/SMask", f.masque(L, H, std::string(static_cast<size_t>(L) * H, '\x80')));
    f.page("q 515 0 0 343 40 440 cm /Ph Do Q q 200 0 0 133 40 250 cm /Lo Do Q\n" + texte, {{"/Ph", ph}, {"/Lo", plat}});
    f.page("q 515 0 0 343 40 440 cm /Tr Do Q\n" + texte, {{"/Tr", transparente}});
    const fs::path source = d.chemin() / "page.pdf", compact = d.chemin() / "compact.pdf";
    f.ecrire(source);
    fs::copy_file(source, compact);

    ASSERT_TRUE(compacterPdf(compact));
    // The photograph's share of the file falls to a fraction; the transparent one stays.
    EXPECT_LT(tailleFichier(compact), tailleFichier(source) * 6 / 10);
    const auto images = imagesDe(compact);
    ASSERT_EQ(images.size(), 3u);
    std::map<std::string, int> filtres;
    for (const auto& i : images) {
        if (i.filtre == "/DCTDecode") {
            // Unlike lightening, compaction changes the encoding but never the pixel dimensions.
            EXPECT_EQ(i.largeur, L);
            EXPECT_EQ(i.hauteur, H);
        }
        ++filtres[i.filtre];
    }
    EXPECT_EQ(filtres["/DCTDecode"], 1);
    // The flat drawing and the masked photograph; the mask itself is not listed as an image.
    EXPECT_EQ(filtres["/FlateDecode"], 2);
    EXPECT_EQ(texteDe(compact), texteDe(source));
    EXPECT_GE(ssim(rendre(source, 1, 100), rendre(compact, 1, 100)), 0.98);

    // A PDF with nothing to compact is left as it is, byte for byte.
    FabriquePdf g;
    g.page(texte, {});
    const fs::path simple = d.chemin() / "texte.pdf";
    g.ecrire(simple);
    const std::string avant = lire(simple);
    // Having nothing to do still counts as success.
    ASSERT_TRUE(compacterPdf(simple));
    EXPECT_EQ(lire(simple), avant);
}

} // namespace
