#include "versions.h"

#include <vector>

namespace kavelo {

namespace {

enum class Sorte { nombre, separateur, suffixe };

struct Partie {
    Sorte sorte;
    std::string_view texte;
};

Sorte sorteDe(char c) {
    if (c >= '0' && c <= '9') return Sorte::nombre;
    if (c == '.') return Sorte::separateur;
    return Sorte::suffixe;
}

std::vector<Partie> decouper(std::string_view v) {
    std::vector<Partie> parties;
    std::size_t i = 0;
    while (i < v.size()) {
        const Sorte s = sorteDe(v[i]);
        std::size_t j = i + 1;
        // Every dot is a part of its own; digits and other characters run together.
        if (s != Sorte::separateur)
            while (j < v.size() && sorteDe(v[j]) == s) ++j;
        parties.push_back({s, v.substr(i, j - i)});
        i = j;
    }
    return parties;
}

Ordre ordreDe(int c) {
    return c < 0 ? Ordre::plusAncienne : (c > 0 ? Ordre::plusRecente : Ordre::meme);
}

// Digits compared by value, without any limit on their length: leading zeros dropped,
// then the longer run is the larger number, else the bytes decide.
int comparerNombres(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

// Rank of a kind where two parts of different kinds meet.
int rang(Sorte s) {
    switch (s) {
    case Sorte::suffixe: return 0;
    case Sorte::separateur: return 1;
    case Sorte::nombre: return 2;
    }
    return 0;
}

} // namespace

Ordre comparerVersions(std::string_view a, std::string_view b) {
    const std::vector<Partie> pa = decouper(a);
    const std::vector<Partie> pb = decouper(b);
    const std::size_t n = pa.size() < pb.size() ? pa.size() : pb.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Partie& x = pa[i];
        const Partie& y = pb[i];
        if (x.sorte != y.sorte) return ordreDe(rang(x.sorte) - rang(y.sorte));
        int c = 0;
        if (x.sorte == Sorte::nombre) c = comparerNombres(x.texte, y.texte);
        else if (x.sorte == Sorte::suffixe) c = x.texte.compare(y.texte);
        if (c != 0) return ordreDe(c);
    }
    if (pa.size() == pb.size()) return Ordre::meme;
    // One is the other followed by more parts: a following suffix marks a pre-release of
    // the shorter one, anything else a later version.
    const bool aPlusLongue = pa.size() > pb.size();
    const Partie& suite = aPlusLongue ? pa[n] : pb[n];
    const bool longueEstPlusAncienne = suite.sorte == Sorte::suffixe;
    if (aPlusLongue) return longueEstPlusAncienne ? Ordre::plusAncienne : Ordre::plusRecente;
    return longueEstPlusAncienne ? Ordre::plusRecente : Ordre::plusAncienne;
}

} // namespace kavelo
