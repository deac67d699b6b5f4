#include "navigation.h"

#include <algorithm>
#include <memory>

#include <glib.h>

#include "pont.h"
#include "texte.h"

namespace kavelo {

namespace {

struct UrlLue {
    std::string schema; // lower case
    std::string hote;   // lower case, empty when none
    std::string texte;  // the parser's serialisation
};

// Parsed by GLib after RFC 3986. WebKit leaves some characters of valid links as they were
// written ("|", "^", "{", "}" and "`" in a query, spaces in a mailto: list, a "%" that
// starts no escape): the path, query and fragment are kept as they are, with what must be
// encoded encoded, while the user information and the host are decoded and encoded again,
// so that the host the trust rule sees is the host a browser reaches. A control character
// is never part of a link.
std::optional<UrlLue> lireUrl(std::string_view url) {
    if (url.empty()) return std::nullopt;
    std::string texte;
    texte.reserve(url.size());
    for (size_t i = 0; i < url.size(); ++i) {
        auto c = static_cast<unsigned char>(url[i]);
        if (c < 0x20 || c == 0x7f) return std::nullopt;
        // U+0080 to U+009F, the other control characters, in UTF-8.
        if (c == 0xc2 && i + 1 < url.size() && static_cast<unsigned char>(url[i + 1]) <= 0x9f) return std::nullopt;
        // Browsers read such a "%" as itself; the parser wants it written as an escape.
        if (c == '%' && !(i + 2 < url.size() && g_ascii_isxdigit(url[i + 1]) && g_ascii_isxdigit(url[i + 2]))) {
            texte += "%25";
            continue;
        }
        texte += static_cast<char>(c);
    }
    constexpr auto drapeaux = GUriFlags(G_URI_FLAGS_ENCODED_PATH | G_URI_FLAGS_ENCODED_QUERY | G_URI_FLAGS_ENCODED_FRAGMENT);
    GUri* uri = g_uri_parse(texte.c_str(), drapeaux, nullptr);
    if (!uri) return std::nullopt;
    UrlLue lue;
    gchar* schema = g_ascii_strdown(g_uri_get_scheme(uri), -1);
    lue.schema = schema;
    g_free(schema);
    if (const char* hote = g_uri_get_host(uri)) {
        gchar* bas = g_ascii_strdown(hote, -1);
        lue.hote = bas;
        g_free(bas);
    }
    // Without a host, a path that starts with "//" cannot be written back: it would read as
    // a host (GLib refuses it with a critical warning).
    const char* chemin = g_uri_get_path(uri);
    if (!g_uri_get_host(uri) && chemin && chemin[0] == '/' && chemin[1] == '/') {
        g_uri_unref(uri);
        return std::nullopt;
    }
    gchar* serialise = g_uri_to_string(uri);
    lue.texte = serialise ? serialise : "";
    g_free(serialise);
    // The scheme as the handlers know it ("HTTP:" leaves as "http:").
    if (lue.texte.size() > lue.schema.size() && lue.texte[lue.schema.size()] == ':')
        lue.texte.replace(0, lue.schema.size(), lue.schema);
    g_uri_unref(uri);
    if (lue.texte.empty()) return std::nullopt;
    return lue;
}

bool versLeDehors(const std::string& schema) { return schema == "http" || schema == "https" || schema == "mailto"; }

} // namespace

Decision deciderNavigation(std::string_view url, bool clicLien, bool sourcePrincipale, Cible cible,
                           const fs::path& ressources) {
    auto lue = lireUrl(url);
    if (!lue) return Decision::Annuler;
    if (versLeDehors(lue->schema))
        return clicLien && sourcePrincipale ? Decision::AnnulerEtOuvrirDehors : Decision::Annuler;
    switch (cible) {
    case Cible::Principal:
        return estDansLApp(url, ressources) || url == "about:blank" ? Decision::Autoriser : Decision::Annuler;
    case Cible::Embarque:
    case Cible::Aucune: return lue->schema == "about" ? Decision::Autoriser : Decision::Annuler;
    case Cible::Inconnu:
        // Either frame: what either rule allows, which never reaches beyond the
        // application's own files and about: pages.
        return estDansLApp(url, ressources) || lue->schema == "about" ? Decision::Autoriser : Decision::Annuler;
    }
    return Decision::Annuler;
}

LienDehors evaluerOuverture(std::string_view url, const std::vector<std::string>& hotes) {
    auto lue = lireUrl(url);
    if (!lue || !versLeDehors(lue->schema)) return {};
    if (lue->schema == "mailto") return {Ouverture::SansQuestion, lue->texte};
    // A web address names a host; "http:/chemin" would leave for nowhere.
    if (lue->hote.empty()) return {};
    for (const auto& h : hotes) {
        if (h.empty()) continue;
        if (lue->hote == h || lue->hote.ends_with("." + h)) return {Ouverture::SansQuestion, lue->texte};
    }
    return {Ouverture::Demander, lue->texte};
}

std::string texteConfirmation(std::string_view url) {
    std::string debut = premiersCaracteres(url, 200);
    return debut.size() < url.size() ? debut + "…" : debut;
}

std::vector<std::string> hotesDeConfiance(std::string_view reglage) {
    std::vector<std::string> hotes;
    size_t debut = 0;
    while (debut <= reglage.size()) {
        size_t fin = reglage.find(';', debut);
        if (fin == std::string_view::npos) fin = reglage.size();
        std::string h(reglage.substr(debut, fin - debut));
        std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
        if (!h.empty()) hotes.push_back(h);
        debut = fin + 1;
    }
    return hotes;
}

bool rechargeLaPage(std::string_view url, TypeNavigation type, std::string_view urlCourante,
                    const fs::path& ressources) {
    if (type == TypeNavigation::Rechargement) return true;
    auto sansFragment = [](std::string_view u) { return u.substr(0, u.find('#')); };
    // A fragment of the same document: the browser scrolls, nothing is loaded.
    bool memeDocument = sansFragment(url) == sansFragment(urlCourante) &&
                        (url != urlCourante || url.find('#') != std::string_view::npos);
    if (memeDocument) return false;
    // A step through the history, like any other navigation, loads the page anew only when
    // it goes to the page's own file: back to a help page is that page.
    if (!estDansLApp(url, ressources)) return false;
    std::string_view chemin = url.substr(0, url.find_first_of("?#"));
    gchar* nom = g_filename_from_uri(std::string(chemin).c_str(), nullptr, nullptr);
    if (!nom) return false;
    std::error_code ec;
    bool page = fs::equivalent(fs::path(nom), ressources / "tavero.html", ec);
    g_free(nom);
    return page;
}

} // namespace kavelo

namespace kavelo {

bool GardeArrets::noter(std::chrono::steady_clock::time_point quand) {
    std::erase_if(arrets_, [&](auto t) { return quand - t >= kFenetre; });
    arrets_.push_back(quand);
    return arrets_.size() < static_cast<size_t>(kArretsMax);
}

} // namespace kavelo
