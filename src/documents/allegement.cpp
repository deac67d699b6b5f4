#include "allegement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <zlib.h>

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

// The stream of an image or a mask as read from the file, to be decoded off qpdf: the raw
// bytes of a plain Flate stream (inflated by the worker), else qpdf's decoded bytes.
struct Flux {
    int largeur = 0, hauteur = 0, bpc = 0;
    int n = 0; // samples per pixel in the stream (1 for an Indexed image)
    std::string octets;
    bool flate = false;
    std::size_t taille() const { return (static_cast<std::size_t>(largeur) * n * bpc + 7) / 8 * hauteur; }
};

bool bpcValide(int bpc) { return bpc == 1 || bpc == 2 || bpc == 4 || bpc == 8 || bpc == 16; }

// Reads the stream of an image: its size, and its bytes. Must run where qpdf runs.
std::optional<Flux> lireFlux(QPDFObjectHandle image, int n) {
    auto dict = image.getDict();
    Flux f{entier(dict, "/Width"), entier(dict, "/Height"), entier(dict, "/BitsPerComponent"), n, {}, false};
    if (f.largeur <= 0 || f.hauteur <= 0 || f.largeur > 100000 || f.hauteur > 100000 || !bpcValide(f.bpc))
        return std::nullopt;
    if (static_cast<std::uint64_t>(f.largeur) * static_cast<std::uint64_t>(f.hauteur) > 400'000'000) return std::nullopt;
    const auto noms = filtres(dict);
    auto parametres = dict.getKey("/DecodeParms");
    const bool sansPredicteur = parametres.isNull() || (parametres.isDictionary() && !parametres.hasKey("/Predictor"));
    std::shared_ptr<Buffer> b;
    if (noms.size() == 1 && noms[0] == "/FlateDecode" && sansPredicteur) {
        b = image.getRawStreamData();
        f.flate = true;
    } else {
        b = image.getStreamData(qpdf_dl_all);
    }
    f.octets.assign(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
    return f;
}

// The stream's bytes, inflated when they are Flate; nothing when too short.
std::optional<std::string> decompresser(Flux& f) {
    const std::size_t attendu = f.taille();
    if (!f.flate) {
        if (f.octets.size() < attendu) return std::nullopt;
        return std::move(f.octets);
    }
    std::string sortie(attendu, '\0');
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(f.octets.data());
    z.avail_in = static_cast<uInt>(f.octets.size());
    z.next_out = reinterpret_cast<Bytef*>(sortie.data());
    z.avail_out = static_cast<uInt>(attendu);
    int r = Z_OK;
    while (r == Z_OK && z.avail_out > 0) r = inflate(&z, Z_NO_FLUSH);
    const std::size_t obtenu = attendu - z.avail_out;
    inflateEnd(&z);
    f.octets.clear();
    f.octets.shrink_to_fit();
    if (obtenu < attendu) return std::nullopt;
    return sortie;
}

// Eight-bit samples, one per byte, from rows of 1, 2, 4, 8 or 16 bits per sample. Values
// of fewer than eight bits stay as they are when `etendre` is false (palette indices).
std::optional<std::vector<unsigned char>> echantillons(Flux& f, bool etendre) {
    auto donnees = decompresser(f);
    if (!donnees) return std::nullopt;
    const std::size_t parLigne = (static_cast<std::size_t>(f.largeur) * f.n * f.bpc + 7) / 8;
    const std::size_t valeurs = static_cast<std::size_t>(f.largeur) * f.n;
    std::vector<unsigned char> sortie(valeurs * static_cast<std::size_t>(f.hauteur));
    const auto* src = reinterpret_cast<const unsigned char*>(donnees->data());
    const int max = (1 << std::min(f.bpc, 8)) - 1;
    for (int y = 0; y < f.hauteur; ++y) {
        const unsigned char* ligne = src + parLigne * static_cast<std::size_t>(y);
        unsigned char* dst = sortie.data() + valeurs * static_cast<std::size_t>(y);
        switch (f.bpc) {
        case 8:
            std::memcpy(dst, ligne, valeurs);
            break;
        case 16: // big-endian: the high byte is the eight-bit value
            for (std::size_t i = 0; i < valeurs; ++i) dst[i] = ligne[2 * i];
            break;
        default: // 1, 2 or 4 bits, from the high bits of each byte
            for (std::size_t i = 0; i < valeurs; ++i) {
                const std::size_t bit = i * static_cast<std::size_t>(f.bpc);
                const int decalage = 8 - f.bpc - static_cast<int>(bit % 8);
                const int v = (ligne[bit / 8] >> decalage) & max;
                dst[i] = static_cast<unsigned char>(etendre ? v * 255 / max : v);
            }
        }
    }
    return sortie;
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

// One image to re-encode: what the worker needs, read from the file beforehand, and what
// it gives back. The qpdf objects are touched only before and after, on one thread.
struct Tache {
    QPDFObjectHandle image;
    QPDFObjectHandle masque; // a soft mask, re-encoded with its image
    Espace espace;
    bool indexe = false;
    std::string palette;
    int maxIndex = 0;
    long long longueur = 0; // of the stream as stored
    Flux flux;
    std::optional<Flux> fluxMasque;
    // Results.
    bool remplacer = false;
    std::shared_ptr<Buffer> jpeg;
    int largeur = 0, hauteur = 0;
    std::shared_ptr<Buffer> masqueBrut;
};

// Reads what an image's re-encoding needs, or nothing when it is left as it is.
std::optional<Tache> preparer(QPDFObjectHandle image, const ReglageImages* reglage,
                              const std::map<QPDFObjGen, int>& masques) {
    auto dict = image.getDict();
    if (dict.getKey("/ImageMask").isBool() && dict.getKey("/ImageMask").getBoolValue()) return std::nullopt;
    if (dict.getKey("/Mask").isArray()) return std::nullopt; // colour key: exact sample values matter
    if (!decodable(dict)) return std::nullopt;
    Tache t;
    t.image = image;
    auto masque = dict.getKey("/SMask");
    if (masque.isStream()) {
        // Transparency is kept lossless when compacting; a mask shared by two images keeps
        // both images as they are, since they could not both keep its size.
        if (!reglage) return std::nullopt;
        auto u = masques.find(masque.getObjGen());
        if (u != masques.end() && u->second > 1) return std::nullopt;
        if (!decodable(masque.getDict())) return std::nullopt;
        t.masque = masque;
    }
    auto cs = dict.getKey("/ColorSpace");
    t.indexe = cs.isArray() && cs.getArrayNItems() == 4 && cs.getArrayItem(0).isNameAndEquals("/Indexed");
    if (t.indexe) {
        // An index array maps samples, not colours: such an image is left alone.
        if (dict.hasKey("/Decode") || entier(dict, "/BitsPerComponent") == 16) return std::nullopt;
        auto base = espaceDirect(cs.getArrayItem(1));
        auto hival = cs.getArrayItem(2);
        auto table = cs.getArrayItem(3);
        if (!base || !hival.isInteger()) return std::nullopt;
        t.espace = *base;
        t.maxIndex = hival.getIntValueAsInt();
        if (t.maxIndex < 0 || t.maxIndex > 255) return std::nullopt;
        if (table.isString()) {
            t.palette = table.getStringValue();
        } else if (table.isStream()) {
            auto b = table.getStreamData(qpdf_dl_all);
            t.palette.assign(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
        }
        if (t.palette.size() < static_cast<std::size_t>(t.maxIndex + 1) * static_cast<std::size_t>(t.espace.composantes))
            return std::nullopt;
    } else {
        auto e = espaceDirect(cs);
        if (!e) return std::nullopt;
        t.espace = *e;
    }
    auto longueur = dict.getKey("/Length");
    t.longueur = longueur.isInteger() ? longueur.getIntValue() : 0;
    auto flux = lireFlux(image, t.indexe ? 1 : t.espace.composantes);
    if (!flux) return std::nullopt;
    t.flux = std::move(*flux);
    if (t.masque.isStream()) {
        t.fluxMasque = lireFlux(t.masque, 1);
        if (!t.fluxMasque) return std::nullopt;
    }
    return t;
}

// The pixels of an image in its colour space (an Indexed one expanded into its base).
std::optional<Pixels> pixelsDe(Tache& t) {
    auto valeurs = echantillons(t.flux, !t.indexe);
    if (!valeurs) return std::nullopt;
    Pixels p{t.flux.largeur, t.flux.hauteur, t.espace.composantes, {}};
    if (!t.indexe) {
        p.octets = std::move(*valeurs);
        return p;
    }
    const auto c = static_cast<std::size_t>(t.espace.composantes);
    p.octets.resize(valeurs->size() * c);
    for (std::size_t i = 0; i < valeurs->size(); ++i) {
        const int index = std::min<int>((*valeurs)[i], t.maxIndex);
        std::memcpy(p.octets.data() + i * c, t.palette.data() + static_cast<std::size_t>(index) * c, c);
    }
    return p;
}

// The worker's part: decode, scale, encode. Touches nothing shared.
void executer(Tache& t, const ReglageImages* reglage) {
    auto pixels = pixelsDe(t);
    if (!pixels) return;
    const int qualite = reglage ? reglage->qualite : 92;
    auto [largeur, hauteur] = reglage ? tailleCible(pixels->largeur, pixels->hauteur, reglage->cote)
                                      : std::pair{pixels->largeur, pixels->hauteur};
    if (!reglage && !photographique(*pixels)) return;
    const bool redimensionne = largeur != pixels->largeur || hauteur != pixels->hauteur;
    if (redimensionne) {
        pixels = redimensionner(*pixels, largeur, hauteur);
        if (!pixels) return;
    }
    auto nouveau = jpeg(*pixels, t.espace.jpeg, qualite);
    // An image left at its size is kept when its new form would not be smaller (clearly
    // smaller, for the lossless images of a compaction).
    if (!redimensionne) {
        const auto apres = static_cast<long long>(nouveau->getSize());
        if (t.longueur > 0 && (reglage ? apres >= t.longueur : apres * 4 >= t.longueur * 3)) return;
    }
    if (t.fluxMasque) {
        auto v = echantillons(*t.fluxMasque, true);
        if (!v) return;
        Pixels m{t.fluxMasque->largeur, t.fluxMasque->hauteur, 1, std::move(*v)};
        // The mask takes exactly the image's new size: a mask with /Matte must.
        auto r = redimensionner(m, pixels->largeur, pixels->hauteur);
        if (!r) return;
        t.masqueBrut = brut(*r);
    }
    t.jpeg = std::move(nouveau);
    t.largeur = pixels->largeur;
    t.hauteur = pixels->hauteur;
    t.remplacer = true;
}

// Puts the worker's results in the document.
void appliquer(Tache& t) {
    auto dict = t.image.getDict();
    t.image.replaceStreamData(t.jpeg, QPDFObjectHandle::newName("/DCTDecode"), QPDFObjectHandle::newNull());
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(t.largeur));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(t.hauteur));
    dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
    if (t.indexe) dict.replaceKey("/ColorSpace", t.espace.objet);
    if (t.masqueBrut) {
        // Lossless: the writer compresses it with Flate.
        t.masque.replaceStreamData(t.masqueBrut, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
        auto dm = t.masque.getDict();
        dm.replaceKey("/Width", QPDFObjectHandle::newInteger(t.largeur));
        dm.replaceKey("/Height", QPDFObjectHandle::newInteger(t.hauteur));
        dm.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
    }
}

// The images of a page are independent: they are decoded, scaled and encoded on as many
// threads as the machine has cores, the file read and written on this one. At most one
// image per thread is read ahead, so that memory stays that of a few images at a time.
bool traiterImages(std::vector<QPDFObjectHandle>& images, const ReglageImages* reglage,
                   const std::map<QPDFObjGen, int>& masques) {
    const unsigned fils = std::clamp(std::thread::hardware_concurrency(), 1U, 4U);
    bool change = false;
    for (std::size_t debut = 0; debut < images.size(); debut += fils) {
        std::vector<Tache> taches;
        for (std::size_t i = debut; i < std::min(images.size(), debut + fils); ++i) {
            try {
                if (auto t = preparer(images[i], reglage, masques)) taches.push_back(std::move(*t));
            } catch (const std::exception&) {
                // An image that cannot be read stays as it is.
            }
        }
        std::vector<std::thread> travailleurs;
        for (std::size_t i = 1; i < taches.size(); ++i)
            travailleurs.emplace_back([&t = taches[i], reglage] {
                try {
                    executer(t, reglage);
                } catch (const std::exception&) {
                    t.remplacer = false;
                }
            });
        if (!taches.empty()) {
            try {
                executer(taches[0], reglage);
            } catch (const std::exception&) {
                taches[0].remplacer = false;
            }
        }
        for (auto& f : travailleurs) f.join();
        for (auto& t : taches)
            if (t.remplacer) {
                appliquer(t);
                change = true;
            }
    }
    return change;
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
        std::vector<QPDFObjectHandle> images;
        for (auto& o : objets)
            if (estImage(o) && !masques.count(o.getObjGen())) images.push_back(o);
        r.change = traiterImages(images, reglage, masques);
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
