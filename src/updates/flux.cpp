#include "flux.h"

#include <glib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "versions.h"

namespace kavelo {

namespace {

struct LibererDoc {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

bool estElement(const xmlNode* n, const char* nom, const char* ns) {
    if (n->type != XML_ELEMENT_NODE || std::strcmp(reinterpret_cast<const char*>(n->name), nom) != 0) return false;
    if (!ns) return n->ns == nullptr;
    return n->ns && n->ns->href && std::strcmp(reinterpret_cast<const char*>(n->ns->href), ns) == 0;
}

std::string texteDe(const xmlNode* n) {
    xmlChar* c = xmlNodeGetContent(n);
    std::string s = c ? reinterpret_cast<const char*>(c) : "";
    xmlFree(c);
    // Surrounding white space of the XML layout is not part of a value.
    const auto debut = s.find_first_not_of(" \t\r\n");
    if (debut == std::string::npos) return {};
    const auto fin = s.find_last_not_of(" \t\r\n");
    return s.substr(debut, fin - debut + 1);
}

std::string attribut(const xmlNode* n, const char* nom, const char* ns) {
    xmlChar* c = ns ? xmlGetNsProp(n, reinterpret_cast<const xmlChar*>(nom), reinterpret_cast<const xmlChar*>(ns))
                    : xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(nom));
    std::string s = c ? reinterpret_cast<const char*>(c) : "";
    xmlFree(c);
    return s;
}

// A length: decimal digits only, fitting in 64 bits.
std::optional<std::uint64_t> longueurDe(const std::string& s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

ElementFlux lireElement(const xmlNode* item) {
    ElementFlux e;
    std::string versionEnclosure, courteEnclosure;
    for (const xmlNode* n = item->children; n; n = n->next) {
        if (estElement(n, "title", nullptr)) e.titre = texteDe(n);
        else if (estElement(n, "description", nullptr)) e.notes = texteDe(n);
        else if (estElement(n, "version", kNamespaceFlux)) e.version = texteDe(n);
        else if (estElement(n, "shortVersionString", kNamespaceFlux)) e.versionCourte = texteDe(n);
        else if (estElement(n, "releaseNotesLink", kNamespaceFlux)) e.lienNotes = texteDe(n);
        else if (estElement(n, "criticalUpdate", kNamespaceFlux)) {
            e.critique = true;
            e.critiqueAvant = attribut(n, "version", kNamespaceFlux);
        } else if (estElement(n, "enclosure", nullptr) && e.url.empty()) {
            e.url = attribut(n, "url", nullptr);
            e.longueur = longueurDe(attribut(n, "length", nullptr)).value_or(0);
            e.signature = attribut(n, "edSignature", kNamespaceFlux);
            versionEnclosure = attribut(n, "version", kNamespaceFlux);
            courteEnclosure = attribut(n, "shortVersionString", kNamespaceFlux);
        }
    }
    if (e.version.empty()) e.version = versionEnclosure;
    if (e.versionCourte.empty()) e.versionCourte = courteEnclosure;
    return e;
}

bool boucleLocale(const char* hote) {
    if (g_ascii_strcasecmp(hote, "localhost") == 0 || std::strcmp(hote, "::1") == 0 ||
        std::strcmp(hote, "[::1]") == 0)
        return true;
    // 127.0.0.0/8, written as four decimal numbers.
    unsigned a = 0, b = 0, c = 0, d = 0;
    char reste = 0;
    return std::sscanf(hote, "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &reste) == 4 && a == 127 && b < 256 && c < 256 &&
           d < 256;
}

} // namespace

std::optional<std::vector<ElementFlux>> lireFlux(std::string_view xml, std::string& erreur) {
    if (xml.size() > static_cast<std::size_t>(INT32_MAX)) {
        erreur = "flux trop grand";
        return std::nullopt;
    }
    std::unique_ptr<xmlDoc, LibererDoc> doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "flux.xml",
                                                          nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                                       XML_PARSE_NOWARNING));
    if (!doc) {
        erreur = "flux illisible (XML mal formé)";
        return std::nullopt;
    }
    if (doc->intSubset || doc->extSubset) {
        erreur = "flux refusé (déclaration de type de document)";
        return std::nullopt;
    }
    const xmlNode* racine = xmlDocGetRootElement(doc.get());
    if (!racine || !estElement(racine, "rss", nullptr)) {
        erreur = "flux illisible (pas de document RSS)";
        return std::nullopt;
    }
    std::vector<ElementFlux> elements;
    for (const xmlNode* canal = racine->children; canal; canal = canal->next) {
        if (!estElement(canal, "channel", nullptr)) continue;
        for (const xmlNode* n = canal->children; n; n = n->next) {
            if (!estElement(n, "item", nullptr)) continue;
            ElementFlux e = lireElement(n);
            if (!e.url.empty()) elements.push_back(std::move(e));
        }
    }
    return elements;
}

bool adresseAcceptee(std::string_view url) {
    const std::string texte(url);
    GUri* uri = g_uri_parse(texte.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return false;
    const char* schema = g_uri_get_scheme(uri);
    const char* hote = g_uri_get_host(uri);
    bool ok = false;
    if (hote && *hote && !g_uri_get_userinfo(uri)) {
        if (g_ascii_strcasecmp(schema, "https") == 0) ok = true;
        else if (g_ascii_strcasecmp(schema, "http") == 0) ok = boucleLocale(hote);
    }
    g_uri_unref(uri);
    return ok;
}

std::optional<ElementFlux> choisirMiseAJour(const std::vector<ElementFlux>& elements, std::string_view versionCourante) {
    const ElementFlux* choisi = nullptr;
    bool critique = false;
    for (const ElementFlux& e : elements) {
        // An item without a version can never be shown newer than anything.
        if (e.version.empty() || !plusAncienne(versionCourante, e.version)) continue;
        if (e.critique && (e.critiqueAvant.empty() || plusAncienne(versionCourante, e.critiqueAvant))) critique = true;
        if (!choisi || plusAncienne(choisi->version, e.version)) choisi = &e;
    }
    if (!choisi) return std::nullopt;
    ElementFlux resultat = *choisi;
    resultat.critique = critique;
    return resultat;
}

} // namespace kavelo
