// Material images and the application icon, with real JPEG and PNG files made by libvips.

#include <gtest/gtest.h>

#include <vips/vips.h>

#include "export.h"
#include "images.h"
#include "support.h"

using namespace kavelo;
using namespace kavelo::test;

namespace {

// An image of the given size, saved in the given format (".jpg", ".png"), with an EXIF
// orientation when one is given.
std::string image(int largeur, int hauteur, const char* format, int orientation = 0) {
    // A function-local static starts libvips on the first call and never again. dimensions() and
    // centre() do no start-up of their own, so they count on a picture having been made first.
    static const bool pret = VIPS_INIT("tests") == 0;
    (void)pret;
    VipsImage* bruit = nullptr;
    // Noise keeps the JPEG large, since it compresses badly; the size comparison in the Matiere
    // test relies on a big source file.
    vips_gaussnoise(&bruit, largeur, hauteur, nullptr);
    VipsImage* octets = nullptr;
    vips_cast_uchar(bruit, &octets, nullptr);
    g_object_unref(bruit);
    // This only writes the tag, the pixels stay as they are. With 0 no tag is set here.
    if (orientation) vips_image_set_int(octets, "orientation", orientation);
    void* tampon = nullptr;
    size_t taille = 0;
    vips_image_write_to_buffer(octets, format, &tampon, &taille, nullptr);
    g_object_unref(octets);
    // The length is passed explicitly because the encoded bytes contain zeros, which would cut a C
    // string short.
    std::string r(static_cast<char*>(tampon), taille);
    g_free(tampon);
    return r;
}

// Gives the stored width and height without applying any orientation tag, so a portrait result
// proves that the pixels themselves were turned. Bytes that libvips can't open give {0, 0}, which
// fails the comparison instead of crashing.
std::pair<int, int> dimensions(const std::string& octets) {
    VipsImage* i = vips_image_new_from_buffer(octets.data(), octets.size(), "", nullptr);
    if (!i) return {0, 0};
    std::pair<int, int> d{vips_image_get_width(i), vips_image_get_height(i)};
    g_object_unref(i);
    return d;
}

} // namespace

TEST(Images, CleDeMatiere) {
    // The last valid key has 40 characters, and the last invalid one below has 41, which pins the
    // length limit from both sides.
    for (const char* bonne : {"chene", "bois-2", "a", "0123456789012345678901234567890123456789"})
        EXPECT_TRUE(cleMatiereValide(bonne)) << bonne;
    for (const char* mauvaise : {"", "Chene", "bois.jpg", "../x", "a/b", "é", "a b",
                                 "01234567890123456789012345678901234567890"})
        EXPECT_FALSE(cleMatiereValide(mauvaise)) << mauvaise;
}

TEST(Images, Matiere) {
    DossierTemporaire tmp;
    fs::path ressources = tmp.chemin() / "resources";
    const std::string grande = image(4000, 3000, ".jpg");
    ecrire(ressources / "matieres" / "chene.jpg", grande);
    ecrire(ressources / "matieres" / "portrait.jpg", image(3000, 2000, ".jpg", 6)); // to be turned upright
    ecrire(ressources / "matieres" / "petite.jpg", image(800, 600, ".jpg"));
    ecrire(ressources / "matieres" / "casse.jpg", "pas une image");
    ecrire(tmp.chemin() / "secret.jpg", grande);

    auto leger = base64Strict(matiere(ressources, "chene", true));
    ASSERT_TRUE(leger);
    EXPECT_EQ(leger->substr(0, 3), "\xff\xd8\xff");
    // The long side is brought down to 1600: 4000 × 3000 is scaled by 0.4, giving 1600 × 1200. The
    // portrait is turned first, to 2000 × 3000, then 2000 × 1600 / 3000 = 1066.7 rounds to 1067.
    EXPECT_EQ(dimensions(*leger), std::make_pair(1600, 1200));
    EXPECT_LT(leger->size(), grande.size());
    EXPECT_EQ(dimensions(*base64Strict(matiere(ressources, "portrait", true))), std::make_pair(1067, 1600));
    EXPECT_EQ(dimensions(*base64Strict(matiere(ressources, "petite", true))), std::make_pair(800, 600)) << "never enlarged";
    // With false there is no reduction: the file's own bytes come back, byte for byte, in Base64.
    EXPECT_EQ(matiere(ressources, "chene", false), base64(grande));
    EXPECT_EQ(matiere(ressources, "casse", true), base64("pas une image")) << "a failed reduction gives the file";
    // An absent picture, a refused key and an empty resource folder all give an empty string, not
    // an error.
    EXPECT_EQ(matiere(ressources, "absente", true), "");
    EXPECT_EQ(matiere(ressources, "../secret", false), "");
    EXPECT_EQ(matiere(fs::path(), "chene", false), "");
    EXPECT_EQ(base64(grande).find('\n'), std::string::npos);
}

TEST(Images, Icone) {
    DossierTemporaire tmp;
    fs::path fichier = tmp.chemin() / "icone.png";
    const std::string png = image(64, 64, ".png");
    // Builds the message body that icone() receives: a dictionary whose "png" entry is Base64
    // text.
    auto corps = [](std::string png64) {
        return Valeur{Valeur::Dictionnaire{{"png", Valeur{std::move(png64)}}}};
    };
    EXPECT_TRUE(estPng(png));
    EXPECT_TRUE(icone(corps(base64(png)), fichier));
    EXPECT_EQ(lire(fichier), png);
    EXPECT_EQ(droits(fichier), 0600u);
    struct Cas {
        const char* nom;
        Valeur corps;
    } retirent[] = {
        {"jpeg", corps(base64(image(64, 64, ".jpg")))},
        {"base64 invalide", corps("pas du base64")},
        // A real PNG followed by bytes that decoders skip, exactly 12,000,000 characters of Base64.
        {"trop long", corps(base64(png + std::string(9'000'000 - png.size(), '\0')))},
        {"pas un texte", Valeur{Valeur::Dictionnaire{{"png", Valeur{3.0}}}}},
        {"vide", Valeur{Valeur::Dictionnaire{}}},
    };
    for (const auto& c : retirent) {
        // The picture is put back before each case, as the previous one removed it; otherwise the
        // check for its absence would prove nothing.
        ecrire(fichier, png);
        EXPECT_FALSE(icone(c.corps, fichier)) << c.nom;
        EXPECT_FALSE(fs::exists(fichier)) << c.nom;
    }
    // The last pass of the loop has already removed the file, so this call finds none.
    EXPECT_FALSE(icone(Valeur{Valeur::Dictionnaire{}}, fichier)) << "no file, nothing to remove, no error";
}

namespace {

// A PNG whose header declares the given size (the pixel data stays that of a 64 × 64 picture).
std::string pngDeclarant(std::uint32_t largeur, std::uint32_t hauteur) {
    std::string png = image(64, 64, ".png");
    // The 8-byte signature, the chunk length and the chunk type take 16 bytes, so the width starts
    // at 16 and the height at 20, both with the high byte first: 4096 is written 00 00 10 00. The
    // chunk's checksum is not recomputed, so the accepted cases need icone() to take a header
    // whose checksum no longer matches.
    for (int i = 0; i < 4; ++i) {
        png[16 + i] = static_cast<char>(largeur >> (24 - 8 * i));
        png[20 + i] = static_cast<char>(hauteur >> (24 - 8 * i));
    }
    return png;
}

} // namespace

TEST(Images, IconeBornee) {
    DossierTemporaire tmp;
    fs::path fichier = tmp.chemin() / "icone.png";
    auto corps = [](const std::string& octets) {
        return Valeur{Valeur::Dictionnaire{{"png", Valeur{base64(octets)}}}};
    };
    const std::string png = image(64, 64, ".png");
    // Just under the length limit: 11,999,996 characters of Base64, written byte for byte.
    const std::string long_ = png + std::string(8'999'997 - png.size(), '\0');
    ASSERT_EQ(base64(long_).size(), 11'999'996u);
    EXPECT_TRUE(icone(corps(long_), fichier));
    EXPECT_TRUE(lire(fichier) == long_);

    std::string sansIhdr = png;
    sansIhdr.replace(12, 4, "IDAT");
    std::string ihdrCourt = png;
    ihdrCourt[11] = 12;
    struct Cas {
        const char* nom;
        std::string octets;
        bool accepte;
    } cas[] = {
        {"4096 × 4096", pngDeclarant(4096, 4096), true},
        {"1 × 4096", pngDeclarant(1, 4096), true},
        {"20000 × 20000", pngDeclarant(20000, 20000), false},
        {"4097 de large", pngDeclarant(4097, 16), false},
        {"4097 de haut", pngDeclarant(16, 4097), false},
        {"largeur nulle", pngDeclarant(0, 16), false},
        {"2^32 - 1", pngDeclarant(0xffffffff, 0xffffffff), false},
        {"premier bloc autre que IHDR", sansIhdr, false},
        {"IHDR de 12 octets", ihdrCourt, false},
        {"signature seule", png.substr(0, 8), false},
        {"IHDR tronqué", png.substr(0, 30), false},
    };
    for (const auto& c : cas) {
        ecrire(fichier, png);
        EXPECT_EQ(icone(corps(c.octets), fichier), c.accepte) << c.nom;
        // A refused PNG leaves the icon there was (only a text that is not a PNG removes it).
        EXPECT_EQ(lire(fichier), c.accepte ? c.octets : png) << c.nom;
    }
}

namespace {

// A uniform picture of one colour as a JPEG, tagged with the ICC profile given (none when empty).
std::string jpegUni(int largeur, int hauteur, std::array<unsigned char, 3> rgb, const std::string& profil) {
    static const bool pret = VIPS_INIT("tests") == 0;
    (void)pret;
    // The cast comes first so that the product is computed in size_t rather than int.
    std::vector<unsigned char> pixels(static_cast<size_t>(largeur) * hauteur * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = rgb[i % 3];
    VipsImage* brute = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), largeur, hauteur, 3,
                                                       VIPS_FORMAT_UCHAR);
    VipsImage* rvb = nullptr;
    // Raw memory says nothing about its colour space, so the three bands are labelled sRGB before
    // saving.
    vips_copy(brute, &rvb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
    g_object_unref(brute);
    if (!profil.empty()) vips_image_set_blob_copy(rvb, VIPS_META_ICC_NAME, profil.data(), profil.size());
    void* tampon = nullptr;
    size_t taille = 0;
    // High quality keeps the JPEG's own colour error small beside the tolerances of 2 and 3 used
    // below.
    vips_jpegsave_buffer(rvb, &tampon, &taille, "Q", 95, nullptr);
    g_object_unref(rvb);
    std::string r(static_cast<char*>(tampon), taille);
    g_free(tampon);
    return r;
}

// The colour at the picture's centre, and whether it carries an ICC profile.
std::pair<std::array<double, 3>, bool> centre(const std::string& jpeg) {
    // A picture that can't be opened gives black and no profile. The colour is the stored value,
    // with no profile applied to it.
    std::array<double, 3> rgb{};
    VipsImage* i = vips_image_new_from_buffer(jpeg.data(), jpeg.size(), "", nullptr);
    if (!i) return {rgb, false};
    double* v = nullptr;
    int n = 0;
    if (vips_getpoint(i, &v, &n, i->Xsize / 2, i->Ysize / 2, nullptr) == 0 && n >= 3)
        for (int k = 0; k < 3; ++k) rgb[k] = v[k];
    g_free(v);
    bool profil = vips_image_get_typeof(i, VIPS_META_ICC_NAME) != 0;
    g_object_unref(i);
    return {rgb, profil};
}

// The largest difference on one channel: {100, 160, 90} against {103, 159, 90} gives 3.
double ecartMax(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    double e = 0;
    for (int k = 0; k < 3; ++k) e = std::max(e, std::abs(a[k] - b[k]));
    return e;
}

} // namespace

// The reduced copy carries no profile, so the page reads it as sRGB: a photo tagged with a
// wider space (here Adobe RGB) must have its colours converted, as lcms2's own jpgicc
// converts them, and an untagged one (sRGB already) must keep them.
TEST(Images, CopieReduiteEnSrgb) {
    const std::string adobe = lire("/usr/share/color/icc/colord/AdobeRGB1998.icc");
    ASSERT_FALSE(adobe.empty()) << "colord-data is missing: scripts/installer.sh test";
    DossierTemporaire tmp;
    const fs::path matieres = tmp.chemin() / "resources" / "matieres";
    // A muted green well inside sRGB, whose Adobe RGB values read as sRGB are far too red.
    const std::array<unsigned char, 3> vert = {100, 160, 90};
    // Both files hold the same numbers and differ only by the profile, so a different result can
    // only come from the conversion.
    ecrire(matieres / "adobe.jpg", jpegUni(2400, 1600, vert, adobe));
    ecrire(matieres / "srgb.jpg", jpegUni(2400, 1600, vert, ""));

    const fs::path reference = tmp.chemin() / "reference.jpg";
    ASSERT_EQ(std::system(("jpgicc -q 95 '" + (matieres / "adobe.jpg").string() + "' '" + reference.string() +
                           "' >/dev/null 2>&1").c_str()),
              0)
        << "liblcms2-utils is missing: scripts/installer.sh test";
    const auto attendu = centre(lire(reference)).first;
    const auto [brut, tague] = centre(lire(matieres / "adobe.jpg"));
    // Without the tag the reduction would have nothing to convert from, and the comparison would
    // be meaningless.
    ASSERT_TRUE(tague);
    EXPECT_GT(ecartMax(brut, attendu), 30) << "the fixture must tell a conversion from none";

    auto leger = base64Strict(matiere(tmp.chemin() / "resources", "adobe", true));
    ASSERT_TRUE(leger);
    EXPECT_EQ(dimensions(*leger), std::make_pair(1600, 1067));
    const auto [converti, profilGarde] = centre(*leger);
    EXPECT_FALSE(profilGarde);
    // The margin of 3 absorbs rounding and the losses of separate JPEG encodings, and stays far
    // below the gap of over 30 required above.
    EXPECT_LE(ecartMax(converti, attendu), 3) << converti[0] << " " << converti[1] << " " << converti[2] << " for "
                                              << attendu[0] << " " << attendu[1] << " " << attendu[2];

    const auto sansProfil = centre(*base64Strict(matiere(tmp.chemin() / "resources", "srgb", true))).first;
    EXPECT_LE(ecartMax(sansProfil, {100, 160, 90}), 2);
}
