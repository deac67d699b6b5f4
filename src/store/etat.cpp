#include "etat.h"

#include <simdjson.h>

#include "fichiers.h"

namespace kavelo {

namespace {

bool documentValide(simdjson::padded_string_view vue) {
    if (vue.length() == 0) return false;
    // A fresh parser per document: a kept one would hold memory sized for the largest
    // document ever seen.
    simdjson::dom::parser parseur;
    simdjson::dom::element racine;
    if (parseur.parse(vue).get(racine) != simdjson::SUCCESS) return false;
    simdjson::dom::object objet;
    if (racine.get_object().get(objet) != simdjson::SUCCESS) return false;
    simdjson::dom::element identite;
    if (objet.at_key("identite").get(identite) != simdjson::SUCCESS || !identite.is_object()) return false;
    simdjson::dom::element dossiers;
    if (objet.at_key("dossiers").get(dossiers) != simdjson::SUCCESS || !dossiers.is_array()) return false;
    return true;
}

} // namespace

bool etatValide(std::string_view octets) {
    if (octets.empty()) return false;
    simdjson::padded_string copie(octets);
    return documentValide(copie);
}

bool etatValideSansCopie(const std::string& octets) {
    if (octets.empty()) return false;
    if (octets.capacity() - octets.size() >= simdjson::SIMDJSON_PADDING)
        return documentValide(simdjson::padded_string_view(octets.data(), octets.size(), octets.capacity()));
    return etatValide(std::string_view(octets));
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
