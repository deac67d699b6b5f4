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
    static const bool pret = VIPS_INIT("tests") == 0;
    (void)pret;
    VipsImage* bruit = nullptr;
    vips_gaussnoise(&bruit, largeur, hauteur, nullptr);
    VipsImage* octets = nullptr;
    vips_cast_uchar(bruit, &octets, nullptr);
    g_object_unref(bruit);
    if (orientation) vips_image_set_int(octets, "orientation", orientation);
    void* tampon = nullptr;
    size_t taille = 0;
    vips_image_write_to_buffer(octets, format, &tampon, &taille, nullptr);
    g_object_unref(octets);
    std::string r(static_cast<char*>(tampon), taille);
    g_free(tampon);
    return r;
}

std::pair<int, int> dimensions(const std::string& octets) {
    VipsImage* i = vips_image_new_from_buffer(octets.data(), octets.size(), "", nullptr);
    if (!i) return {0, 0};
    std::pair<int, int> d{vips_image_get_width(i), vips_image_get_height(i)};
    g_object_unref(i);
    return d;
}

} // namespace

TEST(Images, CleDeMatiere) {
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
    EXPECT_EQ(dimensions(*leger), std::make_pair(1600, 1200));
    EXPECT_LT(leger->size(), grande.size());
    EXPECT_EQ(dimensions(*base64Strict(matiere(ressources, "portrait", true))), std::make_pair(1067, 1600));
    EXPECT_EQ(dimensions(*base64Strict(matiere(ressources, "petite", true))), std::make_pair(800, 600)) << "never enlarged";
    EXPECT_EQ(matiere(ressources, "chene", false), base64(grande));
    EXPECT_EQ(matiere(ressources, "casse", true), base64("pas une image")) << "a failed reduction gives the file";
    EXPECT_EQ(matiere(ressources, "absente", true), "");
    EXPECT_EQ(matiere(ressources, "../secret", false), "");
    EXPECT_EQ(matiere(fs::path(), "chene", false), "");
    EXPECT_EQ(base64(grande).find('\n'), std::string::npos);
}

TEST(Images, Icone) {
    DossierTemporaire tmp;
    fs::path fichier = tmp.chemin() / "icone.png";
    const std::string png = image(64, 64, ".png");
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
        {"trop long", corps(std::string(12'000'000, 'A'))},
        {"pas un texte", Valeur{Valeur::Dictionnaire{{"png", Valeur{3.0}}}}},
        {"vide", Valeur{Valeur::Dictionnaire{}}},
    };
    for (const auto& c : retirent) {
        ecrire(fichier, png);
        EXPECT_FALSE(icone(c.corps, fichier)) << c.nom;
        EXPECT_FALSE(fs::exists(fichier)) << c.nom;
    }
    EXPECT_FALSE(icone(Valeur{Valeur::Dictionnaire{}}, fichier)) << "no file, nothing to remove, no error";
}
