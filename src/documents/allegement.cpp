#include "allegement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_DCT.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <vips/vips.h>

#include "fichiers.h"
#include "images.h"

namespace kavelo {

std::uint64_t tailleFichier(const fs::path& fichier) {
    struct stat s {};
    if (::stat(fichier.c_str(), &s) != 0 || s.st_size < 0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(s.st_size);
}

std::uint64_t sommeBornee(std::uint64_t a, std::uint64_t b) {
    constexpr auto plein = std::numeric_limits<std::uint64_t>::max();
    return a > plein - b ? plein : a + b;
}

namespace {

// Samples of an image, eight bits each, components interleaved, rows packed.
struct Pixels {
    int largeur = 0;
    int hauteur = 0;
    int composantes = 0;
    std::vector<unsigned char> octets;
};

// A colour space an image may be re-encoded in: the same object, as many components.
struct Espace {
    QPDFObjectHandle objet;
    int composantes = 0;
    J_COLOR_SPACE jpeg = JCS_UNKNOWN;
};

std::optional<Espace> espaceDirect(QPDFObjectHandle cs) {
    int n = 0;
    if (cs.isName()) {
        const std::string nom = cs.getName();
        n = nom == "/DeviceGray" ? 1 : nom == "/DeviceRGB" ? 3 : nom == "/DeviceCMYK" ? 4 : 0;
    } else if (cs.isArray() && cs.getArrayNItems() >= 2 && cs.getArrayItem(0).isName()) {
        const std::string nom = cs.getArrayItem(0).getName();
        if (nom == "/ICCBased") {
            auto profil = cs.getArrayItem(1);
            if (profil.isStream() && profil.getDict().getKey("/N").isInteger())
                n = profil.getDict().getKey("/N").getIntValueAsInt();
        } else if (nom == "/CalRGB") {
            n = 3;
        } else if (nom == "/CalGray") {
            n = 1;
        }
    }
    if (n != 1 && n != 3 && n != 4) return std::nullopt;
    // CMYK is written without a colour transform and in the sample values the PDF gives,
    // which is what a PDF reader expects of a four-component JPEG.
    return Espace{cs, n, n == 1 ? JCS_GRAYSCALE : n == 3 ? JCS_RGB : JCS_CMYK};
}

std::vector<std::string> filtres(QPDFObjectHandle dict) {
    std::vector<std::string> noms;
    auto f = dict.getKey("/Filter");
    if (f.isName()) noms.push_back(f.getName());
    if (f.isArray())
        for (auto& x : f.getArrayAsVector())
            if (x.isName()) noms.push_back(x.getName());
    return noms;
}

bool decodable(QPDFObjectHandle dict) {
    for (const auto& f : filtres(dict))
        if (f == "/JBIG2Decode" || f == "/CCITTFaxDecode" || f == "/JPXDecode") return false;
    return true;
}

int entier(QPDFObjectHandle dict, const char* cle) {
    auto v = dict.getKey(cle);
    return v.isInteger() ? v.getIntValueAsInt() : -1;
}

// The raw sample values of each row, one per byte (not yet scaled to eight bits).
std::optional<std::vector<unsigned char>> echantillons(const Buffer& donnees, int largeur, int hauteur, int n, int bpc) {
    const std::size_t parLigne = (static_cast<std::size_t>(largeur) * n * bpc + 7) / 8;
    if (donnees.getSize() < parLigne * static_cast<std::size_t>(hauteur)) return std::nullopt;
    const std::size_t valeurs = static_cast<std::size_t>(largeur) * n;
    std::vector<unsigned char> sortie(valeurs * static_cast<std::size_t>(hauteur));
    const unsigned char* src = donnees.getBuffer();
    for (int y = 0; y < hauteur; ++y) {
        const unsigned char* ligne = src + parLigne * static_cast<std::size_t>(y);
        unsigned char* dst = sortie.data() + valeurs * static_cast<std::size_t>(y);
        switch (bpc) {
        case 8:
            std::memcpy(dst, ligne, valeurs);
            break;
        case 16: // big-endian: the high byte is the eight-bit value
            for (std::size_t i = 0; i < valeurs; ++i) dst[i] = ligne[2 * i];
            break;
        default: // 1, 2 or 4 bits, from the high bits of each byte
            for (std::size_t i = 0; i < valeurs; ++i) {
                const std::size_t bit = i * static_cast<std::size_t>(bpc);
                const int decalage = 8 - bpc - static_cast<int>(bit % 8);
                dst[i] = static_cast<unsigned char>((ligne[bit / 8] >> decalage) & ((1 << bpc) - 1));
            }
        }
    }
    return sortie;
}

bool bpcValide(int bpc) { return bpc == 1 || bpc == 2 || bpc == 4 || bpc == 8 || bpc == 16; }

// Decodes an image into eight-bit samples in `espace`; an Indexed image is expanded into
// its base colour space, which `espace` then is.
std::optional<Pixels> decoder(QPDFObjectHandle image, Espace& espace, bool& indexe) {
    auto dict = image.getDict();
    const int largeur = entier(dict, "/Width");
    const int hauteur = entier(dict, "/Height");
    const int bpc = entier(dict, "/BitsPerComponent");
    if (largeur <= 0 || hauteur <= 0 || largeur > 100000 || hauteur > 100000 || !bpcValide(bpc)) return std::nullopt;
    if (static_cast<std::uint64_t>(largeur) * static_cast<std::uint64_t>(hauteur) > 400'000'000) return std::nullopt;

    auto cs = dict.getKey("/ColorSpace");
    indexe = cs.isArray() && cs.getArrayNItems() == 4 && cs.getArrayItem(0).isNameAndEquals("/Indexed");
    std::string palette;
    int maxIndex = 0;
    if (indexe) {
        // An index array maps samples, not colours: such an image is left alone.
        if (dict.hasKey("/Decode") || bpc == 16) return std::nullopt;
        auto base = espaceDirect(cs.getArrayItem(1));
        auto hival = cs.getArrayItem(2);
        auto table = cs.getArrayItem(3);
        if (!base || !hival.isInteger()) return std::nullopt;
        espace = *base;
        maxIndex = hival.getIntValueAsInt();
        if (maxIndex < 0 || maxIndex > 255) return std::nullopt;
        if (table.isString()) {
            palette = table.getStringValue();
        } else if (table.isStream()) {
            auto t = table.getStreamData(qpdf_dl_all);
            palette.assign(reinterpret_cast<const char*>(t->getBuffer()), t->getSize());
        }
        if (palette.size() < static_cast<std::size_t>(maxIndex + 1) * static_cast<std::size_t>(espace.composantes))
            return std::nullopt;
    } else {
        auto e = espaceDirect(cs);
        if (!e) return std::nullopt;
        espace = *e;
    }

    auto donnees = image.getStreamData(qpdf_dl_all);
    const int n = indexe ? 1 : espace.composantes;
    auto valeurs = echantillons(*donnees, largeur, hauteur, n, bpc);
    if (!valeurs) return std::nullopt;

    Pixels p{largeur, hauteur, espace.composantes, {}};
    if (indexe) {
        const auto c = static_cast<std::size_t>(espace.composantes);
        p.octets.resize(valeurs->size() * c);
        for (std::size_t i = 0; i < valeurs->size(); ++i) {
            const int index = std::min<int>((*valeurs)[i], maxIndex);
            std::memcpy(p.octets.data() + i * c, palette.data() + static_cast<std::size_t>(index) * c, c);
        }
    } else {
        if (bpc < 8) {
            const int max = (1 << bpc) - 1;
            for (auto& v : *valeurs) v = static_cast<unsigned char>(v * 255 / max);
        }
        p.octets = std::move(*valeurs);
    }
    return p;
}

// A soft mask's samples: one gray component, no colour space of its own.
std::optional<Pixels> decoderMasque(QPDFObjectHandle masque) {
    auto dict = masque.getDict();
    const int largeur = entier(dict, "/Width");
    const int hauteur = entier(dict, "/Height");
    const int bpc = entier(dict, "/BitsPerComponent");
    if (largeur <= 0 || hauteur <= 0 || largeur > 100000 || hauteur > 100000 || !bpcValide(bpc)) return std::nullopt;
    if (!decodable(dict)) return std::nullopt;
    auto donnees = masque.getStreamData(qpdf_dl_all);
    auto valeurs = echantillons(*donnees, largeur, hauteur, 1, bpc);
    if (!valeurs) return std::nullopt;
    if (bpc < 8) {
        const int max = (1 << bpc) - 1;
        for (auto& v : *valeurs) v = static_cast<unsigned char>(v * 255 / max);
    }
    return Pixels{largeur, hauteur, 1, std::move(*valeurs)};
}

// Scaled with libvips' reduce (Lanczos 3 interpolation), which stays fast for large
// shrink factors where resize does not.
std::optional<Pixels> redimensionner(const Pixels& p, int largeur, int hauteur) {
    if (largeur == p.largeur && hauteur == p.hauteur) return p;
    initialiserVips();
    VipsImage* entree = vips_image_new_from_memory(p.octets.data(), p.octets.size(), p.largeur, p.hauteur,
                                                   p.composantes, VIPS_FORMAT_UCHAR);
    if (!entree) return std::nullopt;
    VipsImage* sortie = nullptr;
    const double h = static_cast<double>(p.largeur) / largeur;
    const double v = static_cast<double>(p.hauteur) / hauteur;
    int r = vips_reduce(entree, &sortie, h, v, nullptr);
    g_object_unref(entree);
    if (r != 0 || !sortie) {
        vips_error_clear();
        return std::nullopt;
    }
    std::size_t taille = 0;
    void* memoire = vips_image_write_to_memory(sortie, &taille);
    Pixels q{vips_image_get_width(sortie), vips_image_get_height(sortie), p.composantes, {}};
    g_object_unref(sortie);
    if (!memoire) {
        vips_error_clear();
        return std::nullopt;
    }
    auto* debut = static_cast<unsigned char*>(memoire);
    q.octets.assign(debut, debut + taille);
    g_free(memoire);
    if (q.octets.size() != static_cast<std::size_t>(q.largeur) * q.hauteur * q.composantes) return std::nullopt;
    return q;
}

class Qualite final : public Pl_DCT::CompressConfig {
public:
    explicit Qualite(int qualite) : qualite_(qualite) {}
    void apply(jpeg_compress_struct* c) override {
        jpeg_set_quality(c, qualite_, TRUE);
        c->optimize_coding = TRUE;
    }

private:
    int qualite_;
};

// JPEG with qpdf's own encoder (libjpeg): CMYK samples are written as they are, where
// libvips would write them inverted, as Adobe's applications do, and flip the colours.
std::shared_ptr<Buffer> jpeg(const Pixels& p, J_COLOR_SPACE espace, int qualite) {
    Pl_Buffer sortie("jpeg");
    Qualite reglage(qualite);
    Pl_DCT dct("jpeg", &sortie, static_cast<JDIMENSION>(p.largeur), static_cast<JDIMENSION>(p.hauteur), p.composantes,
               espace, &reglage);
    dct.write(p.octets.data(), p.octets.size());
    dct.finish();
    return sortie.getBufferSharedPointer();
}

std::shared_ptr<Buffer> brut(const Pixels& p) {
    auto b = std::make_shared<Buffer>(p.octets.size());
    std::memcpy(b->getBuffer(), p.octets.data(), p.octets.size());
    return b;
}

// Whether an image looks like a photograph: many distinct colours. Drawings, logos and
// text rendered as images have few, and stay lossless.
bool photographique(const Pixels& p) {
    if (static_cast<long long>(p.largeur) * p.hauteur < 64LL * 64) return false;
    const std::size_t pixels = static_cast<std::size_t>(p.largeur) * p.hauteur;
    const auto c = static_cast<std::size_t>(p.composantes);
    if (c == 1) {
        std::array<bool, 256> vus{};
        int n = 0;
        for (std::size_t i = 0; i < pixels; ++i)
            if (!vus[p.octets[i]]) {
                vus[p.octets[i]] = true;
                ++n;
            }
        return n > 160;
    }
    // 24 bits of colour per pixel (the high six bits of each of four components).
    std::vector<std::uint64_t> vus((1U << 24) / 64);
    int n = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        const unsigned char* x = p.octets.data() + i * c;
        std::uint32_t cle = c == 3 ? (std::uint32_t{x[0]} << 16 | std::uint32_t{x[1]} << 8 | x[2])
                                   : ((std::uint32_t{x[0]} >> 2) << 18 | (std::uint32_t{x[1]} >> 2) << 12 |
                                      (std::uint32_t{x[2]} >> 2) << 6 | (std::uint32_t{x[3]} >> 2));
        auto& mot = vus[cle / 64];
        const std::uint64_t bit = std::uint64_t{1} << (cle % 64);
        if (!(mot & bit)) {
            mot |= bit;
            if (++n > 4096) return true;
        }
    }
    return false;
}

// The size an image gets under a step: its larger side at most `cote`, never below 64.
std::pair<int, int> tailleCible(int largeur, int hauteur, int cote) {
    const int grand = std::max(largeur, hauteur);
    const int limite = std::max(cote, 64);
    if (grand <= limite) return {largeur, hauteur};
    const double f = static_cast<double>(limite) / grand;
    return {std::max(1, static_cast<int>(largeur * f + 0.5)), std::max(1, static_cast<int>(hauteur * f + 0.5))};
}

// Re-encodes one image (and its soft mask with it); true when it changed.
bool traiterImage(QPDFObjectHandle image, const ReglageImages* reglage, const std::map<QPDFObjGen, int>& masques) {
    auto dict = image.getDict();
    if (dict.getKey("/ImageMask").isBool() && dict.getKey("/ImageMask").getBoolValue()) return false;
    if (dict.getKey("/Mask").isArray()) return false; // colour key: exact sample values matter
    if (!decodable(dict)) return false;
    auto masque = dict.getKey("/SMask");
    const bool avecMasque = masque.isStream();
    if (avecMasque) {
        // Transparency is kept lossless when compacting; a mask shared by two images keeps
        // both images as they are, since they could not both keep its size.
        if (!reglage) return false;
        auto u = masques.find(masque.getObjGen());
        if (u != masques.end() && u->second > 1) return false;
    }

    Espace espace;
    bool indexe = false;
    auto pixels = decoder(image, espace, indexe);
    if (!pixels) return false;
    const int qualite = reglage ? reglage->qualite : 92;
    auto [largeur, hauteur] = reglage ? tailleCible(pixels->largeur, pixels->hauteur, reglage->cote)
                                      : std::pair{pixels->largeur, pixels->hauteur};
    if (!reglage && !photographique(*pixels)) return false;
    const bool redimensionne = largeur != pixels->largeur || hauteur != pixels->hauteur;
    if (redimensionne) {
        pixels = redimensionner(*pixels, largeur, hauteur);
        if (!pixels) return false;
    }
    auto nouveau = jpeg(*pixels, espace.jpeg, qualite);

    // An image left at its size is kept when its new form would not be smaller (clearly
    // smaller, for the lossless images of a compaction).
    if (!redimensionne) {
        auto longueur = dict.getKey("/Length");
        const long long avant = longueur.isInteger() ? longueur.getIntValue() : 0;
        const auto apres = static_cast<long long>(nouveau->getSize());
        if (avant > 0 && (reglage ? apres >= avant : apres * 4 >= avant * 3)) return false;
    }

    std::shared_ptr<Buffer> donneesMasque;
    if (avecMasque) {
        auto m = decoderMasque(masque);
        if (!m) return false;
        // The mask takes exactly the image's new size: a mask with /Matte must.
        m = redimensionner(*m, pixels->largeur, pixels->hauteur);
        if (!m) return false;
        donneesMasque = brut(*m);
    }

    image.replaceStreamData(nouveau, QPDFObjectHandle::newName("/DCTDecode"), QPDFObjectHandle::newNull());
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(pixels->largeur));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(pixels->hauteur));
    dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
    if (indexe) dict.replaceKey("/ColorSpace", espace.objet);
    if (donneesMasque) {
        // Lossless: the writer compresses it with Flate.
        masque.replaceStreamData(donneesMasque, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
        auto dm = masque.getDict();
        dm.replaceKey("/Width", QPDFObjectHandle::newInteger(pixels->largeur));
        dm.replaceKey("/Height", QPDFObjectHandle::newInteger(pixels->hauteur));
        dm.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
    }
    return true;
}

Reecriture reecrire(const fs::path& source, const ReglageImages* reglage) {
    Reecriture r;
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        // A damaged file is not rebuilt by guesswork: it is passed on as it is.
        pdf.setAttemptRecovery(false);
        pdf.processFile(source.c_str());
        if (pdf.isEncrypted()) {
            r.erreur = "PDF chiffré";
            return r;
        }
        r.lu = true;
        auto objets = pdf.getAllObjects();
        auto estImage = [](QPDFObjectHandle& o) {
            return o.isStream() && o.getDict().getKey("/Subtype").isNameAndEquals("/Image");
        };
        // Soft masks are re-encoded with their image, never on their own.
        std::map<QPDFObjGen, int> masques;
        for (auto& o : objets)
            if (estImage(o)) {
                auto m = o.getDict().getKey("/SMask");
                if (m.isStream()) ++masques[m.getObjGen()];
            }
        for (auto& o : objets) {
            if (!estImage(o) || masques.count(o.getObjGen())) continue;
            try {
                if (traiterImage(o, reglage, masques)) r.change = true;
            } catch (const std::exception&) {
                // An image that cannot be decoded stays as it is.
            }
        }
        if (!r.change) return r;
        QPDFWriter ecrivain(pdf);
        ecrivain.setOutputMemory();
        ecrivain.setObjectStreamMode(qpdf_o_generate);
        ecrivain.write();
        auto b = ecrivain.getBufferSharedPointer();
        r.octets.assign(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
    } catch (const std::exception& e) {
        r.erreur = e.what();
        r.change = false;
        r.octets.clear();
    }
    return r;
}

// A copy that appears complete under its name, made durable like every file we write.
void copierAtomique(const fs::path& source, const fs::path& cible) {
    int entree = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (entree < 0) return;
    std::string modele = modeleProvisoireCache(cible.parent_path());
    int sortie = ::mkostemp(modele.data(), O_CLOEXEC);
    if (sortie < 0) {
        ::close(entree);
        return;
    }
    bool ok = ::fchmod(sortie, modeOrdinaire()) == 0;
    std::vector<char> tampon(1 << 20);
    while (ok) {
        ssize_t n = ::read(entree, tampon.data(), tampon.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t fait = 0; ok && fait < n;) {
            ssize_t m = ::write(sortie, tampon.data() + fait, static_cast<std::size_t>(n - fait));
            if (m < 0 && errno == EINTR) continue;
            ok = m > 0;
            if (ok) fait += m;
        }
    }
    ok = ok && ::fsync(sortie) == 0;
    ok = (::close(sortie) == 0) && ok;
    ::close(entree);
    if (ok && ::rename(modele.c_str(), cible.c_str()) == 0) {
        (void)synchroniserDossier(cible.parent_path());
        return;
    }
    ::unlink(modele.c_str());
}

} // namespace

Reecriture reecrireImages(const fs::path& source, const ReglageImages& reglage) { return reecrire(source, &reglage); }

Reecriture compacterImages(const fs::path& source) { return reecrire(source, nullptr); }

std::uint64_t alleger(const fs::path& source, const fs::path& cible, std::uint64_t budget,
                      const std::function<void(int)>& etape) {
    std::error_code ec;
    fs::remove(cible, ec);
    if (tailleFichier(source) <= budget) {
        copierAtomique(source, cible);
        return tailleFichier(cible);
    }
    for (std::size_t i = 0; i < etapesAllegement.size(); ++i) {
        if (etape) etape(static_cast<int>(i) + 1);
        fs::remove(cible, ec);
        Reecriture r = reecrireImages(source, etapesAllegement[i]);
        // Not a PDF we can read, or nothing in it to lighten: every step would give the
        // source again.
        if (!r.lu || (r.erreur.empty() && !r.change)) break;
        if (!r.change) continue; // this step's write failed
        if (!ecrireAtomique(cible, r.octets, modeOrdinaire(), NomProvisoire::cache).ok()) continue;
        if (r.octets.size() <= budget) break;
    }
    if (!fs::exists(cible, ec)) copierAtomique(source, cible);
    return tailleFichier(cible);
}

bool compacterPdf(const fs::path& fichier) {
    Reecriture r = compacterImages(fichier);
    if (!r.change) return true;
    return ecrireAtomique(fichier, r.octets, modeOrdinaire(), NomProvisoire::cache).ok();
}

} // namespace kavelo
