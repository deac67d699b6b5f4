#include "schema.h"

#include <cstdio>

namespace kavelo::ia {

namespace {

void echapperJson(std::string& sortie, std::string_view texte) {
    for (unsigned char c : texte) {
        switch (c) {
        case '"': sortie += "\\\""; break;
        case '\\': sortie += "\\\\"; break;
        case '\n': sortie += "\\n"; break;
        case '\r': sortie += "\\r"; break;
        case '\t': sortie += "\\t"; break;
        case '\b': sortie += "\\b"; break;
        case '\f': sortie += "\\f"; break;
        default:
            if (c < 0x20) {
                char u[8];
                (void)std::snprintf(u, sizeof u, "\\u%04x", c);
                sortie += u;
            } else {
                sortie += static_cast<char>(c);
            }
        }
    }
}

// A GBNF literal of bytes: quotes, backslashes and control characters escaped; other
// bytes (UTF-8 included) as they are.
std::string litteralGbnf(std::string_view octets) {
    std::string s = "\"";
    for (unsigned char c : octets) {
        switch (c) {
        case '"': s += "\\\""; break;
        case '\\': s += "\\\\"; break;
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char x[8];
                (void)std::snprintf(x, sizeof x, "\\x%02X", c);
                s += x;
            } else {
                s += static_cast<char>(c);
            }
        }
    }
    return s + "\"";
}

void ajouterUtf8(std::string& s, unsigned long cp) {
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Leaves out an unfinished UTF-8 sequence at the end of a snapshot's text.
void couperUtf8Inacheve(std::string& s) {
    std::size_t n = s.size();
    std::size_t i = n;
    while (i > 0 && n - i < 4 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i;
    if (i == 0) return;
    const auto tete = static_cast<unsigned char>(s[i - 1]);
    std::size_t attendu = 1;
    if ((tete & 0xE0) == 0xC0) attendu = 2;
    else if ((tete & 0xF0) == 0xE0) attendu = 3;
    else if ((tete & 0xF8) == 0xF0) attendu = 4;
    if (n - (i - 1) < attendu) s.resize(i - 1);
}

class Lecteur {
public:
    Lecteur(std::string_view t, bool partiel) : t_(t), partiel_(partiel) {}

    std::optional<Contenu> objet() {
        Contenu c;
        blancs();
        if (fin()) return partiel_ ? std::optional(c) : std::nullopt;
        if (t_[i_] != '{') return std::nullopt;
        ++i_;
        blancs();
        if (fin()) return partiel_ ? std::optional(c) : std::nullopt;
        if (t_[i_] == '}') {
            ++i_;
            return reste(std::move(c));
        }
        for (;;) {
            blancs();
            std::string cle;
            bool complete = false;
            if (fin()) return partiel_ ? std::optional(c) : std::nullopt;
            if (!chaine(cle, complete)) return std::nullopt;
            if (!complete) return partiel_ ? std::optional(c) : std::nullopt;
            blancs();
            if (fin()) return partiel_ ? std::optional(c) : std::nullopt;
            if (t_[i_] != ':') return std::nullopt;
            ++i_;
            blancs();
            if (fin()) return partiel_ ? std::optional(c) : std::nullopt;
            std::string valeur;
            if (!chaine(valeur, complete)) return std::nullopt;
            if (!complete) {
                if (!partiel_) return std::nullopt;
                couperUtf8Inacheve(valeur);
                c.insert_or_assign(std::move(cle), std::move(valeur));
                return c;
            }
            c.insert_or_assign(std::move(cle), std::move(valeur));
            blancs();
            if (fin()) return partiel_ ? std::optional(c) : std::nullopt;
            if (t_[i_] == ',') {
                ++i_;
                continue;
            }
            if (t_[i_] == '}') {
                ++i_;
                return reste(std::move(c));
            }
            return std::nullopt;
        }
    }

private:
    bool fin() const { return i_ >= t_.size(); }
    void blancs() {
        while (!fin() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }
    std::optional<Contenu> reste(Contenu c) {
        blancs();
        if (!fin()) return std::nullopt;
        return c;
    }
    // A JSON string; `complete` false when the text stops inside it (what was read is kept).
    bool chaine(std::string& s, bool& complete) {
        complete = false;
        if (t_[i_] != '"') return false;
        ++i_;
        while (!fin()) {
            const auto c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') {
                ++i_;
                complete = true;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                s += static_cast<char>(c);
                ++i_;
                continue;
            }
            if (i_ + 1 >= t_.size()) return true;
            const char e = t_[i_ + 1];
            switch (e) {
            case '"': s += '"'; break;
            case '\\': s += '\\'; break;
            case '/': s += '/'; break;
            case 'b': s += '\b'; break;
            case 'f': s += '\f'; break;
            case 'n': s += '\n'; break;
            case 'r': s += '\r'; break;
            case 't': s += '\t'; break;
            case 'u': {
                unsigned long cp = 0;
                const int r = hex4(i_ + 2, cp);
                if (r <= 0) return r == 0; // the text stops inside the escape, or a bad digit
                std::size_t avance = 6;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // A high surrogate needs its low half.
                    if (i_ + 6 >= t_.size()) return true;
                    if (t_[i_ + 6] != '\\') return false;
                    if (i_ + 7 >= t_.size()) return true;
                    if (t_[i_ + 7] != 'u') return false;
                    unsigned long bas = 0;
                    const int r2 = hex4(i_ + 8, bas);
                    if (r2 <= 0) return r2 == 0;
                    if (bas < 0xDC00 || bas > 0xDFFF) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (bas - 0xDC00);
                    avance = 12;
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return false;
                }
                ajouterUtf8(s, cp);
                i_ += avance;
                continue;
            }
            default: return false;
            }
            i_ += 2;
        }
        return true;
    }
    // Four hexadecimal digits at `p`: 1 when read, 0 when the text stops first, -1 for a
    // character that is not a digit.
    int hex4(std::size_t p, unsigned long& cp) const {
        cp = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            if (p + k >= t_.size()) return 0;
            const char h = t_[p + k];
            unsigned long v;
            if (h >= '0' && h <= '9') v = static_cast<unsigned long>(h - '0');
            else if (h >= 'a' && h <= 'f') v = static_cast<unsigned long>(h - 'a') + 10;
            else if (h >= 'A' && h <= 'F') v = static_cast<unsigned long>(h - 'A') + 10;
            else return -1;
            cp = cp * 16 + v;
        }
        return 1;
    }

    std::string_view t_;
    bool partiel_;
    std::size_t i_ = 0;
};

} // namespace

std::string chaineJson(std::string_view texte) {
    std::string s = "\"";
    echapperJson(s, texte);
    return s + "\"";
}

std::string grammaireGbnf(const Schema& schema) {
    // {"a": …, "b": …}: one optional space after each colon and comma, nothing else, so
    // that the model's tokens go to the values.
    std::string racine = "root ::= \"{\"";
    std::string regles;
    bool texteLibre = false;
    for (std::size_t i = 0; i < schema.proprietes.size(); ++i) {
        const auto& p = schema.proprietes[i];
        const std::string regle = "p" + std::to_string(i);
        if (i > 0) racine += " \",\" ws";
        racine += " " + litteralGbnf(chaineJson(p.nom)) + " \":\" ws " + regle;
        if (p.libre) {
            regles += regle + " ::= texte\n";
            texteLibre = true;
        } else {
            regles += regle + " ::=";
            for (std::size_t k = 0; k < p.choix.size(); ++k)
                regles += (k == 0 ? " " : " | ") + litteralGbnf(chaineJson(p.choix[k]));
            regles += "\n";
        }
    }
    racine += " \"}\"\n";
    std::string g = racine + regles + "ws ::= \" \"?\n";
    if (texteLibre)
        g += "texte ::= \"\\\"\" ( [^\"\\\\\\x00-\\x1F\\x7F] | \"\\\\\" ( [\"\\\\/bfnrt] | \"u\" [0-9a-fA-F]{4} ) )* "
             "\"\\\"\"\n";
    return g;
}

std::string schemaPourPrompt(const Schema& schema) {
    std::string s = "\n\nRéponds uniquement par un objet JSON « " + schema.nom + " » de cette forme :\n{";
    for (std::size_t i = 0; i < schema.proprietes.size(); ++i) {
        const auto& p = schema.proprietes[i];
        if (i > 0) s += ",";
        s += "\n  " + chaineJson(p.nom) + " : ";
        if (p.libre) {
            s += "texte";
        } else {
            s += "l'un de [";
            for (std::size_t k = 0; k < p.choix.size(); ++k) s += (k ? ", " : "") + chaineJson(p.choix[k]);
            s += "]";
        }
        if (!p.description.empty()) s += " (" + p.description + ")";
    }
    return s + "\n}";
}

std::optional<Contenu> lireContenu(std::string_view texte, bool partiel) { return Lecteur(texte, partiel).objet(); }

} // namespace kavelo::ia
