#include "allegement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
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

#include "fichiers.h"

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

bool decodable(const QPDFObjectHandle& dict) {
    for (const auto& f : filtres(dict))
        if (f == "/JBIG2Decode" || f == "/CCITTFaxDecode" || f == "/JPXDecode") return false;
    return true;
}

int entier(QPDFObjectHandle dict, const char* cle) {
    auto v = dict.getKey(cle);
    return v.isInteger() ? v.getIntValueAsInt() : -1;
}

bool bpcValide(int bpc) { return bpc == 1 || bpc == 2 || bpc == 4 || bpc == 8 || bpc == 16; }

// The images are re-encoded as they are read, row by row: a decoded image is never held
// whole, so that a PDF of hundreds of megabytes of photographs costs the memory of a few
// rows and of the encoded result.
class Lignes {
public:
    virtual ~Lignes() = default;
    virtual void ligne(const unsigned char* echantillons) = 0;
};

// JPEG with libjpeg, row by row. CMYK samples are written as they are, which is what a PDF
// reader expects of a four-component JPEG (libvips would write them inverted, as Adobe's
// applications do, and flip the colours).
class EncodeurJpeg final : public Lignes {
public:
    EncodeurJpeg(int largeur, int hauteur, int composantes, J_COLOR_SPACE espace, int qualite) {
        c_.err = jpeg_std_error(&e_.mgr);
        e_.mgr.error_exit = +[](j_common_ptr c) { std::longjmp(reinterpret_cast<Erreur*>(c->err)->saut, 1); };
        e_.mgr.output_message = +[](j_common_ptr) {};
        if (setjmp(e_.saut)) {
            ok_ = false;
            return;
        }
        jpeg_create_compress(&c_);
        cree_ = true;
        jpeg_mem_dest(&c_, &memoire_, &taille_);
        c_.image_width = static_cast<JDIMENSION>(largeur);
        c_.image_height = static_cast<JDIMENSION>(hauteur);
        c_.input_components = composantes;
        c_.in_color_space = espace;
        jpeg_set_defaults(&c_);
        jpeg_set_quality(&c_, qualite, TRUE);
        c_.optimize_coding = TRUE;
        jpeg_start_compress(&c_, TRUE);
        ok_ = true;
    }
    ~EncodeurJpeg() override {
        if (cree_) jpeg_destroy_compress(&c_);
        std::free(memoire_);
    }
    EncodeurJpeg(const EncodeurJpeg&) = delete;
    EncodeurJpeg& operator=(const EncodeurJpeg&) = delete;

    void ligne(const unsigned char* echantillons) override {
        if (!ok_) return;
        if (setjmp(e_.saut)) {
            ok_ = false;
            return;
        }
        auto* l = const_cast<JSAMPROW>(echantillons);
        jpeg_write_scanlines(&c_, &l, 1);
    }
    // The JPEG, or nothing when encoding failed or rows are missing.
    std::shared_ptr<Buffer> finir() {
        if (!ok_ || c_.next_scanline != c_.image_height) return nullptr;
        if (setjmp(e_.saut)) return nullptr;
        jpeg_finish_compress(&c_);
        auto b = std::make_shared<Buffer>(taille_);
        std::memcpy(b->getBuffer(), memoire_, taille_);
        return b;
    }

private:
    struct Erreur {
        jpeg_error_mgr mgr; // first: libjpeg's pointer to it is a pointer to the whole
        std::jmp_buf saut;
    };
    jpeg_compress_struct c_{};
    Erreur e_{};
    unsigned char* memoire_ = nullptr;
    unsigned long taille_ = 0;
    bool cree_ = false;
    bool ok_ = false;
};

// The rows gathered as they are (a soft mask, kept lossless).
class Collecte final : public Lignes {
public:
    Collecte(int largeur, int hauteur) : largeur_(static_cast<std::size_t>(largeur)), b_(std::make_shared<Buffer>(largeur_ * static_cast<std::size_t>(hauteur))) {}
    void ligne(const unsigned char* echantillons) override {
        if ((lignes_ + 1) * largeur_ > b_->getSize()) return;
        std::memcpy(b_->getBuffer() + lignes_ * largeur_, echantillons, largeur_);
        ++lignes_;
    }
    std::shared_ptr<Buffer> finir() { return lignes_ * largeur_ == b_->getSize() ? b_ : nullptr; }

private:
    std::size_t largeur_;
    std::shared_ptr<Buffer> b_;
    std::size_t lignes_ = 0;
};

// Scales rows down by area averaging: each new pixel is the mean of the source area it
// covers, partial pixels weighted by how much of them it covers. Rows come out as soon as
// the source rows they cover have gone in.
class Reduction final : public Lignes {
public:
    Reduction(int largeur, int hauteur, int composantes, int nouvelleLargeur, int nouvelleHauteur, Lignes& suite)
        : c_(static_cast<std::size_t>(composantes)), l2_(static_cast<std::size_t>(nouvelleLargeur)),
          h2_(nouvelleHauteur), fy_(static_cast<double>(hauteur) / nouvelleHauteur), suite_(suite),
          ligne_(l2_ * c_), somme_(l2_ * c_), sortie_(l2_ * c_) {
        const double fx = static_cast<double>(largeur) / nouvelleLargeur;
        for (std::size_t x = 0; x < l2_; ++x) {
            const double a = static_cast<double>(x) * fx, b = std::min(a + fx, static_cast<double>(largeur));
            for (auto i = static_cast<int>(a); i < largeur && i < b; ++i) {
                const double p = std::min<double>(i + 1, b) - std::max<double>(i, a);
                if (p > 1e-9) poids_.push_back({static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(i), static_cast<float>(p / fx)});
            }
        }
    }
    void ligne(const unsigned char* e) override {
        std::fill(ligne_.begin(), ligne_.end(), 0.0F);
        switch (c_) {
        case 1: horizontal<1>(e); break;
        case 3: horizontal<3>(e); break;
        default: horizontal<4>(e); break;
        }
        // This source row covers [y, y + 1): it goes to each new row it overlaps.
        const double a = y_, b = y_ + 1.0;
        ++y_;
        while (j_ < h2_) {
            const double debut = j_ * fy_, fin = debut + fy_;
            const double p = std::min(b, fin) - std::max(a, debut);
            if (p > 0) {
                for (std::size_t k = 0; k < somme_.size(); ++k) somme_[k] += static_cast<float>(p) * ligne_[k];
                total_ += p;
            }
            if (fin > b + 1e-9) break; // the new row goes on below this source row
            emettre();
        }
    }
    // The last new row when the source's rows ended on a fraction of it.
    void finir() {
        if (j_ < h2_ && total_ > 0) emettre();
    }

private:
    template <std::size_t C>
    void horizontal(const unsigned char* e) {
        float* l = ligne_.data();
        for (const auto& p : poids_) {
            float* d = l + p.x * C;
            const unsigned char* s = e + static_cast<std::size_t>(p.i) * C;
            for (std::size_t k = 0; k < C; ++k) d[k] += p.poids * static_cast<float>(s[k]);
        }
    }
    void emettre() {
        const float f = total_ > 0 ? static_cast<float>(1.0 / total_) : 0.0F;
        for (std::size_t k = 0; k < somme_.size(); ++k)
            sortie_[k] = static_cast<unsigned char>(std::clamp(somme_[k] * f + 0.5F, 0.0F, 255.0F));
        suite_.ligne(sortie_.data());
        std::fill(somme_.begin(), somme_.end(), 0.0F);
        total_ = 0;
        ++j_;
    }
    struct Poids {
        std::uint32_t x, i;
        float poids;
    };
    std::size_t c_, l2_;
    int h2_;
    double fy_;
    Lignes& suite_;
    std::vector<Poids> poids_;
    std::vector<float> ligne_, somme_;
    std::vector<unsigned char> sortie_;
    double total_ = 0;
    int y_ = 0, j_ = 0;
};

// Counts the distinct colours of the rows that pass, up to a few thousand: photographs
// have many, drawings, logos and text rendered as images few.
class Couleurs final : public Lignes {
public:
    Couleurs(int largeur, int composantes, Lignes& suite)
        : largeur_(static_cast<std::size_t>(largeur)), c_(static_cast<std::size_t>(composantes)), suite_(suite),
          vus_(c_ == 1 ? 4 : (std::size_t{1} << 24) / 64) {}
    void ligne(const unsigned char* e) override {
        if (n_ <= 4096)
            for (std::size_t i = 0; i < largeur_; ++i) {
                const unsigned char* x = e + i * c_;
                std::uint32_t cle = c_ == 1 ? x[0]
                                  : c_ == 3 ? (std::uint32_t{x[0]} << 16 | std::uint32_t{x[1]} << 8 | x[2])
                                            : ((std::uint32_t{x[0]} >> 2) << 18 | (std::uint32_t{x[1]} >> 2) << 12 |
                                               (std::uint32_t{x[2]} >> 2) << 6 | (std::uint32_t{x[3]} >> 2));
                auto& mot = vus_[cle / 64];
                const std::uint64_t bit = std::uint64_t{1} << (cle % 64);
                if (!(mot & bit)) {
                    mot |= bit;
                    ++n_;
                }
            }
        suite_.ligne(e);
    }
    bool photographique(int hauteur) const {
        if (largeur_ * static_cast<std::size_t>(hauteur) < 64 * 64) return false;
        return c_ == 1 ? n_ > 160 : n_ > 4096;
    }

private:
    std::size_t largeur_, c_;
    Lignes& suite_;
    std::vector<std::uint64_t> vus_;
    int n_ = 0;
};

// Hands rows over to a thread of their own, in blocks: decoding (qpdf and zlib) goes on in
// the caller's thread while the rows are counted, scaled and encoded in the other. At most
// a few blocks wait between the two.
class Tuyau final : public Lignes {
public:
    Tuyau(int largeur, int composantes, Lignes& suite)
        : octetsLigne_(static_cast<std::size_t>(largeur) * static_cast<std::size_t>(composantes)), suite_(suite),
          fil_([this] { travailler(); }) {}
    ~Tuyau() override { finir(); }
    Tuyau(const Tuyau&) = delete;
    Tuyau& operator=(const Tuyau&) = delete;

    void ligne(const unsigned char* e) override {
        bloc_.insert(bloc_.end(), e, e + octetsLigne_);
        if (bloc_.size() >= octetsLigne_ * lignesParBloc) envoyer();
    }
    // Waits until every row has gone through; false when the other thread failed.
    bool finir() {
        if (fil_.joinable()) {
            if (!bloc_.empty()) envoyer();
            {
                std::lock_guard<std::mutex> v(verrou_);
                fini_ = true;
            }
            attente_.notify_all();
            fil_.join();
        }
        return !echec_;
    }

private:
    static constexpr std::size_t lignesParBloc = 32;
    static constexpr std::size_t blocsMax = 4;
    void envoyer() {
        std::unique_lock<std::mutex> v(verrou_);
        attente_.wait(v, [this] { return file_.size() < blocsMax; });
        file_.push_back(std::move(bloc_));
        bloc_ = {};
        v.unlock();
        attente_.notify_all();
    }
    void travailler() {
        for (;;) {
            std::vector<unsigned char> b;
            {
                std::unique_lock<std::mutex> v(verrou_);
                attente_.wait(v, [this] { return !file_.empty() || fini_; });
                if (file_.empty()) return;
                b = std::move(file_.front());
                file_.pop_front();
            }
            attente_.notify_all();
            if (echec_) continue;
            try {
                for (std::size_t i = 0; i + octetsLigne_ <= b.size(); i += octetsLigne_) suite_.ligne(b.data() + i);
            } catch (const std::exception&) {
                echec_ = true;
            }
        }
    }
    std::size_t octetsLigne_;
    Lignes& suite_;
    std::vector<unsigned char> bloc_;
    std::deque<std::vector<unsigned char>> file_;
    std::mutex verrou_;
    std::condition_variable attente_;
    bool fini_ = false;
    std::atomic<bool> echec_ = false;
    std::thread fil_; // last: started once everything it uses is ready
};

// What qpdf decodes, cut into rows and brought to eight bits per sample: 1, 2 and 4-bit
// samples scaled up, 16-bit ones cut to their high byte, palette indices looked up.
class Decodeur final : public Pipeline {
public:
    Decodeur(int largeur, int hauteur, int bpc, int n, const std::string* palette, int composantes, int maxIndex,
             Lignes& suite)
        : Pipeline("kavelo-lignes", nullptr), largeur_(static_cast<std::size_t>(largeur)), hauteur_(hauteur), bpc_(bpc),
          n_(static_cast<std::size_t>(n)), palette_(palette), c_(static_cast<std::size_t>(composantes)),
          maxIndex_(maxIndex), suite_(suite), parLigne_((largeur_ * n_ * static_cast<std::size_t>(bpc) + 7) / 8),
          brute_(parLigne_), ligne_(largeur_ * c_) {}
    void write(unsigned char const* donnees, size_t taille) override {
        while (taille > 0 && lignes_ < hauteur_) {
            const std::size_t k = std::min(taille, parLigne_ - rempli_);
            std::memcpy(brute_.data() + rempli_, donnees, k);
            rempli_ += k;
            donnees += k;
            taille -= k;
            if (rempli_ == parLigne_) {
                convertir();
                suite_.ligne(ligne_.data());
                rempli_ = 0;
                ++lignes_;
            }
        }
    }
    void finish() override {}
    bool complet() const { return lignes_ == hauteur_; }

private:
    void convertir() {
        const std::size_t valeurs = largeur_ * n_;
        const unsigned char* s = brute_.data();
        const int max = (1 << std::min(bpc_, 8)) - 1;
        auto valeur = [&](std::size_t i) -> int {
            if (bpc_ == 8) return s[i];
            if (bpc_ == 16) return s[2 * i];
            const std::size_t bit = i * static_cast<std::size_t>(bpc_);
            return (s[bit / 8] >> (8 - bpc_ - static_cast<int>(bit % 8))) & max;
        };
        if (palette_) {
            for (std::size_t i = 0; i < valeurs; ++i) {
                const auto index = static_cast<std::size_t>(std::min(valeur(i), maxIndex_));
                std::memcpy(&ligne_[i * c_], palette_->data() + index * c_, c_);
            }
        } else if (bpc_ == 8) {
            std::memcpy(ligne_.data(), s, valeurs);
        } else {
            for (std::size_t i = 0; i < valeurs; ++i)
                ligne_[i] = static_cast<unsigned char>(bpc_ == 16 ? valeur(i) : valeur(i) * 255 / max);
        }
    }
    std::size_t largeur_;
    int hauteur_, bpc_;
    std::size_t n_;
    const std::string* palette_;
    std::size_t c_;
    int maxIndex_;
    Lignes& suite_;
    std::size_t parLigne_;
    std::vector<unsigned char> brute_, ligne_;
    std::size_t rempli_ = 0;
    int lignes_ = 0;
};

// Decodes a stream through `suite`, row by row; false when it cannot be decoded whole.
bool lire(QPDFObjectHandle flux, int bpc, int n, const std::string* palette, int composantes, int maxIndex,
          Lignes& suite) {
    auto d = flux.getDict();
    Decodeur decodeur(entier(d, "/Width"), entier(d, "/Height"), bpc, n, palette, composantes, maxIndex, suite);
    bool tente = false;
    const bool ok = flux.pipeStreamData(&decodeur, &tente, 0, qpdf_dl_all, true, false);
    return ok && decodeur.complet();
}

// The size an image gets under a step: its larger side at most `cote`, never below 64.
std::pair<int, int> tailleCible(int largeur, int hauteur, int cote) {
    const int grand = std::max(largeur, hauteur);
    const int limite = std::max(cote, 64);
    if (grand <= limite) return {largeur, hauteur};
    const double f = static_cast<double>(limite) / grand;
    return {std::max(1, static_cast<int>(std::lround(largeur * f))), std::max(1, static_cast<int>(std::lround(hauteur * f)))};
}

// Re-encodes one image (and its soft mask with it); true when it changed.
bool traiterImage(QPDFObjectHandle image, const ReglageImages* reglage, const std::map<QPDFObjGen, int>& masques) {
    auto dict = image.getDict();
    if (dict.getKey("/ImageMask").isBool() && dict.getKey("/ImageMask").getBoolValue()) return false;
    if (dict.getKey("/Mask").isArray()) return false; // colour key: exact sample values matter
    if (!decodable(dict)) return false;
    const int largeur = entier(dict, "/Width"), hauteur = entier(dict, "/Height"), bpc = entier(dict, "/BitsPerComponent");
    if (largeur <= 0 || hauteur <= 0 || largeur > 100000 || hauteur > 100000 || !bpcValide(bpc)) return false;
    auto masque = dict.getKey("/SMask");
    if (masque.isStream()) {
        // Transparency is kept lossless when compacting; a mask shared by two images keeps
        // both images as they are, since they could not both keep its size.
        if (!reglage) return false;
        auto u = masques.find(masque.getObjGen());
        if (u != masques.end() && u->second > 1) return false;
        auto dm = masque.getDict();
        const int lm = entier(dm, "/Width"), hm = entier(dm, "/Height"), bm = entier(dm, "/BitsPerComponent");
        if (!decodable(dm) || lm <= 0 || hm <= 0 || lm > 100000 || hm > 100000 || !bpcValide(bm)) return false;
    }

    auto cs = dict.getKey("/ColorSpace");
    const bool indexe = cs.isArray() && cs.getArrayNItems() == 4 && cs.getArrayItem(0).isNameAndEquals("/Indexed");
    std::optional<Espace> espace;
    std::string palette;
    int maxIndex = 0;
    if (indexe) {
        // An index array maps samples, not colours: such an image is left alone.
        if (dict.hasKey("/Decode") || bpc == 16) return false;
        espace = espaceDirect(cs.getArrayItem(1));
        auto hival = cs.getArrayItem(2);
        auto table = cs.getArrayItem(3);
        if (!espace || !hival.isInteger()) return false;
        maxIndex = hival.getIntValueAsInt();
        if (maxIndex < 0 || maxIndex > 255) return false;
        if (table.isString()) {
            palette = table.getStringValue();
        } else if (table.isStream()) {
            auto b = table.getStreamData(qpdf_dl_all);
            palette.assign(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
        }
        if (palette.size() < static_cast<std::size_t>(maxIndex + 1) * static_cast<std::size_t>(espace->composantes))
            return false;
    } else {
        espace = espaceDirect(cs);
        if (!espace) return false;
    }

    const int qualite = reglage ? reglage->qualite : 92;
    const auto [l2, h2] = reglage ? tailleCible(largeur, hauteur, reglage->cote) : std::pair{largeur, hauteur};
    const bool redimensionne = l2 != largeur || h2 != hauteur;
    EncodeurJpeg encodeur(l2, h2, espace->composantes, espace->jpeg, qualite);
    std::optional<Reduction> reduction;
    if (redimensionne) reduction.emplace(largeur, hauteur, espace->composantes, l2, h2, encodeur);
    Lignes& apresCouleurs = reduction ? static_cast<Lignes&>(*reduction) : encodeur;
    Couleurs couleurs(largeur, espace->composantes, apresCouleurs);
    bool lu = false;
    {
        Tuyau tuyau(largeur, espace->composantes, reglage ? apresCouleurs : couleurs);
        lu = lire(image, bpc, indexe ? 1 : espace->composantes, indexe ? &palette : nullptr, espace->composantes,
                  maxIndex, tuyau);
        lu = tuyau.finir() && lu;
    }
    if (!lu) return false;
    if (reduction) reduction->finir();
    if (!reglage && !couleurs.photographique(hauteur)) return false;
    auto nouveau = encodeur.finir();
    if (!nouveau) return false;

    // An image left at its size is kept when its new form would not be smaller (clearly
    // smaller, for the lossless images of a compaction).
    if (!redimensionne) {
        auto longueur = dict.getKey("/Length");
        const long long avant = longueur.isInteger() ? longueur.getIntValue() : 0;
        const auto apres = static_cast<long long>(nouveau->getSize());
        if (avant > 0 && (reglage ? apres >= avant : apres * 4 >= avant * 3)) return false;
    }

    std::shared_ptr<Buffer> donneesMasque;
    if (masque.isStream()) {
        // The mask takes exactly the image's new size: a mask with /Matte must.
        auto dm = masque.getDict();
        const int lm = entier(dm, "/Width"), hm = entier(dm, "/Height");
        Collecte collecte(l2, h2);
        std::optional<Reduction> r;
        if (lm != l2 || hm != h2) {
            if (lm < l2 || hm < h2) return false; // a mask smaller than the image: left as it is
            r.emplace(lm, hm, 1, l2, h2, collecte);
        }
        if (!lire(masque, entier(dm, "/BitsPerComponent"), 1, nullptr, 1, 0, r ? static_cast<Lignes&>(*r) : collecte))
            return false;
        if (r) r->finir();
        donneesMasque = collecte.finir();
        if (!donneesMasque) return false;
    }

    image.replaceStreamData(nouveau, QPDFObjectHandle::newName("/DCTDecode"), QPDFObjectHandle::newNull());
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(l2));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(h2));
    dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
    if (indexe) dict.replaceKey("/ColorSpace", espace->objet);
    if (donneesMasque) {
        // Lossless: the writer compresses it with Flate.
        masque.replaceStreamData(donneesMasque, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
        auto dm = masque.getDict();
        dm.replaceKey("/Width", QPDFObjectHandle::newInteger(l2));
        dm.replaceKey("/Height", QPDFObjectHandle::newInteger(h2));
        dm.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
    }
    return true;
}

// Writes the document beside `cible` and gives it that name in one step, durably.
bool ecrireDocument(QPDF& pdf, const fs::path& cible) {
    std::string modele = modeleProvisoireCache(cible.parent_path());
    int fd = ::mkostemp(modele.data(), O_CLOEXEC);
    if (fd < 0) return false;
    FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        ::close(fd);
        ::unlink(modele.c_str());
        return false;
    }
    bool ok = true;
    try {
        QPDFWriter ecrivain(pdf, modele.c_str(), f, false);
        ecrivain.setObjectStreamMode(qpdf_o_generate);
        ecrivain.write();
    } catch (const std::exception&) {
        ok = false;
    }
    // The writer flushes the stream itself and lets a failed flush pass (a full disk): the
    // stream's error flag is then the only trace of bytes that never reached the file.
    ok = ok && std::fflush(f) == 0 && !std::ferror(f) && ::fchmod(fd, modeOrdinaire()) == 0 && ::fsync(fd) == 0;
    ok = (std::fclose(f) == 0) && ok;
    if (ok && ::rename(modele.c_str(), cible.c_str()) == 0) {
        (void)synchroniserDossier(cible.parent_path());
        return true;
    }
    ::unlink(modele.c_str());
    return false;
}

Reecriture reecrire(const fs::path& source, const fs::path& cible, const ReglageImages* reglage) {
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
        if (!ecrireDocument(pdf, cible)) {
            r.change = false;
            r.erreur = "écriture impossible";
            return r;
        }
        r.taille = tailleFichier(cible);
    } catch (const std::exception& e) {
        r.erreur = e.what();
        r.change = false;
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

Reecriture reecrireImages(const fs::path& source, const fs::path& cible, const ReglageImages& reglage) {
    return reecrire(source, cible, &reglage);
}

Reecriture compacterImages(const fs::path& source, const fs::path& cible) { return reecrire(source, cible, nullptr); }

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
        Reecriture r = reecrireImages(source, cible, etapesAllegement[i]);
        // Not a PDF we can read, or nothing in it to lighten: every step would give the
        // source again.
        if (!r.lu || (r.erreur.empty() && !r.change)) break;
        if (r.change && r.taille <= budget) break;
    }
    if (!fs::exists(cible, ec)) copierAtomique(source, cible);
    return tailleFichier(cible);
}

bool compacterPdf(const fs::path& fichier) {
    Reecriture r = compacterImages(fichier, fichier);
    return r.change || r.erreur.empty() || !r.lu;
}

} // namespace kavelo
