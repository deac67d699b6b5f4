#include "etat.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fichiers.h"

namespace kavelo {

namespace {

// The bracket that closes an opening one ("{" or "["), as the byte the parser reads.
constexpr unsigned char fermante(char ouvrante) { return ouvrante == '{' ? '}' : ']'; }

// Deeper documents are refused; the state never comes close.
constexpr size_t kProfondeurMax = 1024;

enum class Genre { absent, objet, tableau, autre };

// Skips the bytes that stand for themselves inside a string, up to the first quote,
// backslash or control character (or the end). Most of a state is such bytes: they are
// looked at sixteen at a time where the processor allows it.
const unsigned char* sansRienDeSpecial(const unsigned char* p, const unsigned char* fin) {
#if defined(__SSE2__)
    const __m128i guillemet = _mm_set1_epi8('"');
    const __m128i barre = _mm_set1_epi8('\\');
    const __m128i controle = _mm_set1_epi8(0x1f);
    while (fin - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, guillemet), _mm_cmpeq_epi8(v, barre));
        // A byte is a control character when the larger of it and 0x1F (unsigned) is 0x1F.
        special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_max_epu8(v, controle), controle));
        if (int masque = _mm_movemask_epi8(special)) return p + __builtin_ctz(static_cast<unsigned>(masque));
        p += 16;
    }
#endif
    while (p < fin && *p != '"' && *p != '\\' && *p >= 0x20) ++p;
    return p;
}

// One pass over the text with the grammar of JSON, keeping only the open brackets: the
// text is never copied and no tree is built, so a state of hundreds of megabytes is
// checked in place. It accepts exactly the texts the page's JSON.parse accepts (lone
// surrogates written as escapes included: JSON.stringify produces them), up to the depth
// limit. UTF-8 is checked beforehand.
class Lecteur {
public:
    explicit Lecteur(std::string_view t)
        : p_(reinterpret_cast<const unsigned char*>(t.data())), fin_(p_ + t.size()) {}

    bool document() {
        char pile[kProfondeurMax];  // '{' or '[' for each open bracket
        size_t ouverts = 0;
        Genre identite = Genre::absent, dossiers = Genre::absent;
        Genre* cleRacine = nullptr;  // the member of the root being read, when it matters
        blancs();
        if (!voir('{')) return false;  // the state is an object
        for (;;) {
            // A value.
            blancs();
            if (p_ == fin_) return false;
            const unsigned char c = *p_;
            if (ouverts == 1 && cleRacine) {
                // The last of duplicate members wins, as in JSON.parse.
                *cleRacine = c == '{' ? Genre::objet : c == '[' ? Genre::tableau : Genre::autre;
            }
            if (c == '{' || c == '[') {
                if (ouverts == kProfondeurMax) return false;
                ++p_;
                pile[ouverts++] = static_cast<char>(c);
                blancs();
                if (p_ < fin_ && *p_ == fermante(static_cast<char>(c))) {
                    ++p_;
                    --ouverts;
                } else {
                    if (c == '{' && !cle(ouverts == 1, cleRacine, identite, dossiers)) return false;
                    continue;
                }
            } else if (c == '"') {
                if (!chaine(nullptr)) return false;
            } else if (c == 't') {
                if (!mot("true")) return false;
            } else if (c == 'f') {
                if (!mot("false")) return false;
            } else if (c == 'n') {
                if (!mot("null")) return false;
            } else if (!nombre()) {
                return false;
            }
            // After a value: a comma, or the end of the brackets it closes.
            for (;;) {
                blancs();
                if (ouverts == 0) return p_ == fin_ && identite == Genre::objet && dossiers == Genre::tableau;
                if (p_ == fin_) return false;
                if (*p_ == ',') {
                    ++p_;
                    if (pile[ouverts - 1] == '{' && !cle(ouverts == 1, cleRacine, identite, dossiers)) return false;
                    break;
                }
                if (*p_ != fermante(pile[ouverts - 1])) return false;
                ++p_;
                --ouverts;
            }
        }
    }

private:
    bool voir(unsigned char c) const { return p_ < fin_ && *p_ == c; }

    void blancs() {
        while (p_ < fin_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // A member's name and its colon. At the root, notes which member follows.
    bool cle(bool racine, Genre*& cleRacine, Genre& identite, Genre& dossiers) {
        blancs();
        if (!voir('"')) return false;
        if (!racine) {
            cleRacine = nullptr;
            if (!chaine(nullptr)) return false;
        } else {
            std::string nom;
            if (!chaine(&nom)) return false;
            cleRacine = nom == "identite" ? &identite : nom == "dossiers" ? &dossiers : nullptr;
        }
        blancs();
        if (!voir(':')) return false;
        ++p_;
        return true;
    }

    static int hex(unsigned char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // A string, from its opening quote. With `nom`, its value is kept, with any character
    // outside ASCII as 0xFF: only names made of ASCII letters are compared.
    bool chaine(std::string* nom) {
        ++p_;
        for (;;) {
            const unsigned char* debut = p_;
            p_ = sansRienDeSpecial(p_, fin_);
            if (nom) nom->append(reinterpret_cast<const char*>(debut), static_cast<size_t>(p_ - debut));
            if (p_ == fin_ || *p_ < 0x20) return false;
            if (*p_++ == '"') return true;
            if (p_ == fin_) return false;
            char simple = 0;
            switch (*p_++) {
            case '"': simple = '"'; break;
            case '\\': simple = '\\'; break;
            case '/': simple = '/'; break;
            case 'b': simple = '\b'; break;
            case 'f': simple = '\f'; break;
            case 'n': simple = '\n'; break;
            case 'r': simple = '\r'; break;
            case 't': simple = '\t'; break;
            case 'u': {
                if (fin_ - p_ < 4) return false;
                int code = 0;
                for (int i = 0; i < 4; ++i) {
                    int h = hex(*p_++);
                    if (h < 0) return false;
                    code = code * 16 + h;
                }
                simple = code < 0x80 ? static_cast<char>(code) : '\xff';
                break;
            }
            default: return false;
            }
            if (nom) *nom += simple;
        }
    }

    bool chiffres() {
        const unsigned char* debut = p_;
        while (p_ < fin_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != debut;
    }

    bool nombre() {
        if (voir('-')) ++p_;
        if (voir('0')) {
            ++p_;
        } else if (p_ == fin_ || *p_ < '1' || *p_ > '9' || !chiffres()) {
            return false;
        }
        if (voir('.')) {
            ++p_;
            if (!chiffres()) return false;
        }
        if (voir('e') || voir('E')) {
            ++p_;
            if (voir('+') || voir('-')) ++p_;
            if (!chiffres()) return false;
        }
        return true;
    }

    bool mot(std::string_view m) {
        if (static_cast<size_t>(fin_ - p_) < m.size() || std::memcmp(p_, m.data(), m.size()) != 0) return false;
        p_ += m.size();
        return true;
    }

    const unsigned char* p_;
    const unsigned char* fin_;
};

} // namespace

bool etatValide(std::string_view octets) {
    if (octets.empty() || !utf8Valide(octets)) return false;
    return Lecteur(octets).document();
}

std::optional<std::string> litteralJS(std::string_view texte) {
    if (!utf8Valide(texte)) return std::nullopt;
    static constexpr char hex[] = "0123456789abcdef";
    std::string sortie;
    sortie.reserve(texte.size() + texte.size() / 8 + 2);
    sortie += '"';
    for (char c : texte) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': sortie += "\\\""; break;
        case '\\': sortie += "\\\\"; break;
        case '/': sortie += "\\/"; break;
        case '\b': sortie += "\\b"; break;
        case '\f': sortie += "\\f"; break;
        case '\n': sortie += "\\n"; break;
        case '\r': sortie += "\\r"; break;
        case '\t': sortie += "\\t"; break;
        default:
            if (u < 0x20) {
                sortie += "\\u00";
                sortie += hex[u >> 4];
                sortie += hex[u & 0xf];
            } else {
                sortie += c;
            }
        }
    }
    sortie += '"';
    return sortie;
}

} // namespace kavelo
