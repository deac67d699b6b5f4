#include "images.h"

#include <mutex>

#include <vips/vips.h>

#include "export.h"
#include "fichiers.h"

namespace kavelo {

void initialiserVips() {
    static std::once_flag fait;
    std::call_once(fait, [] {
        (void)VIPS_INIT("kavelo");
        // Every request reads its file again; a cache would only hold decoded images.
        vips_cache_set_max(0);
    });
}

bool cleMatiereValide(std::string_view cle) {
    if (cle.empty() || cle.size() > 40) return false;
    for (char c : cle)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

bool estPng(std::string_view octets) { return octets.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8); }

namespace {

std::optional<std::string> enJpeg(VipsImage* vignette) {
    void* tampon = nullptr;
    size_t taille = 0;
    int r = vips_jpegsave_buffer(vignette, &tampon, &taille, "Q", 72, "strip", TRUE, nullptr);
    g_object_unref(vignette);
    if (r != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    std::string jpeg(static_cast<char*>(tampon), taille);
    g_free(tampon);
    return jpeg;
}

} // namespace

// Shrink-on-load decodes the full image at a reduced scale (never an embedded preview),
// and the EXIF orientation is applied, so the photo stays the right way up.
std::optional<std::string> copieReduiteFichier(const fs::path& image) {
    initialiserVips();
    // The copy is saved without a profile, and a picture without one is shown as sRGB. A
    // photo tagged with a wider space (Adobe RGB, Display P3) is therefore converted to sRGB
    // through its profile first; otherwise its values would be shown as sRGB values, dull
    // and off in hue. An untagged picture is taken to be sRGB already and left as it is.
    // Only the header is read here; the thumbnail reads the file again, for its pixels.
    bool profil = false;
    if (VipsImage* entete = vips_image_new_from_file(image.c_str(), nullptr)) {
        profil = vips_image_get_typeof(entete, VIPS_META_ICC_NAME) != 0;
        g_object_unref(entete);
    } else {
        vips_error_clear();
    }
    VipsImage* vignette = nullptr;
    // From the file itself: libvips reads only what the reduced decode needs.
    int r = -1;
    if (profil) {
        r = vips_thumbnail(image.c_str(), &vignette, 1600, "height", 1600, "size", VIPS_SIZE_DOWN, "export_profile",
                           "srgb", nullptr);
        // A profile lcms cannot use still leaves the picture itself to be reduced.
        if (r != 0) vips_error_clear();
    }
    if (r != 0) r = vips_thumbnail(image.c_str(), &vignette, 1600, "height", 1600, "size", VIPS_SIZE_DOWN, nullptr);
    if (r != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    return enJpeg(vignette);
}

std::string matiere(const fs::path& ressources, const std::string& cle, bool leger) {
    if (!cleMatiereValide(cle) || ressources.empty()) return {};
    const fs::path fichier = ressources / "matieres" / (cle + ".jpg");
    if (leger) {
        if (auto reduite = copieReduiteFichier(fichier)) return base64(*reduite);
    }
    auto octets = lireFichier(fichier);
    return octets ? base64(*octets) : std::string();
}

namespace {

std::uint32_t grandBoutiste(std::string_view octets, size_t debut) {
    std::uint32_t v = 0;
    for (size_t i = debut; i < debut + 4; ++i) v = (v << 8) | static_cast<unsigned char>(octets[i]);
    return v;
}

// Whether the PNG's first chunk is a proper IHDR (13 bytes of data, the type "IHDR") and
// declares a picture of 1 to kCoteIconeMax pixels each way. The header alone is read: a
// decoder would allocate the declared size before it finds out that the data is short.
bool enTeteIconeAcceptable(std::string_view png) {
    constexpr size_t kFinIhdr = 8 + 4 + 4 + 13 + 4; // signature, length, type, data, CRC
    if (png.size() < kFinIhdr || grandBoutiste(png, 8) != 13 || png.substr(12, 4) != "IHDR") return false;
    const std::uint32_t largeur = grandBoutiste(png, 16), hauteur = grandBoutiste(png, 20);
    return largeur >= 1 && hauteur >= 1 && largeur <= kCoteIconeMax && hauteur <= kCoteIconeMax;
}

} // namespace

bool icone(const Valeur& corps, const fs::path& fichierIcone) {
    const std::string* png = corps.texteDe("png");
    if (png && png->size() < 12'000'000) {
        auto octets = base64Strict(*png);
        if (octets && estPng(*octets)) {
            // A PNG too large to be decoded safely (or whose header does not hold) is refused,
            // and the user's icon stays as it was: only what is not a PNG at all removes it.
            if (!enTeteIconeAcceptable(*octets)) return false;
            // A write failure leaves whatever icon was there; the icon shown follows the file.
            (void)ecrireAtomique(fichierIcone, *octets, 0600);
            std::error_code ec;
            return fs::exists(fichierIcone, ec);
        }
    }
    std::error_code ec;
    fs::remove(fichierIcone, ec);
    return false;
}

} // namespace kavelo
