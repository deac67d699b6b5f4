#include "pont.h"

#include <climits>
#include <cstdlib>
#include <memory>

#include <glib.h>

#include "noms_messages.h"
#include "texte.h"

namespace kavelo {

namespace {

std::optional<std::string> cheminReel(const std::string& chemin) {
    std::unique_ptr<char, decltype(&std::free)> reel(::realpath(chemin.c_str(), nullptr), &std::free);
    if (!reel) return std::nullopt;
    return std::string(reel.get());
}

// Whether the text has more than n user-perceived characters; counting stops at n.
bool plusDe(std::string_view texte, size_t n) { return premiersCaracteres(texte, n).size() < texte.size(); }

using Gestion = bool (*)(Message&, Services&);

struct Route {
    std::string_view nom;
    Gestion gerer;
};

// One row per message, in the order the names are matched. A row returns false when the
// body does not have the shape it needs.
constexpr Route routes[] = {
    {"ia",
     [](Message& m, Services& s) {
         const std::string* id = m.corps.texteDe("id");
         if (!id) return false;
         s.ia(m.corps, *id);
         return true;
     }},
    {"matiere",
     [](Message& m, Services& s) {
         const std::string* id = m.corps.texteDe("id");
         const std::string* cle = m.corps.texteDe("cle");
         if (!id || !cle || plusDe(*id, 39)) return false;
         s.matiere(m.corps, *id, *cle);
         return true;
     }},
    {"agenda",
     [](Message& m, Services& s) {
         if (!m.corps.dictionnaire()) return false;
         s.agenda(m.corps);
         return true;
     }},
    {"icone",
     [](Message& m, Services& s) {
         if (!m.corps.dictionnaire()) return false;
         s.icone(m.corps);
         return true;
     }},
    {"plein",
     [](Message& m, Services& s) {
         const bool* b = m.corps.booleen();
         s.plein(b && *b);
         return true;
     }},
    {"ouvrir",
     [](Message&, Services& s) {
         s.ouvrir();
         return true;
     }},
    {"sauver",
     [](Message& m, Services& s) {
         auto* t = std::get_if<std::string>(&m.corps.v);
         if (!t) return false;
         s.sauverEtat(std::move(*t));
         return true;
     }},
    {"journal",
     [](Message& m, Services& s) {
         const std::string* t = m.corps.texte();
         if (!t) return false;
         s.journal(ligneDeLaPage(*t));
         return true;
     }},
    {"copie",
     [](Message& m, Services& s) {
         const std::string* t = m.corps.texte();
         s.copieImmediate(t ? std::optional<std::string>(*t) : std::nullopt);
         return true;
     }},
    {"enregistrer",
     [](Message& m, Services& s) {
         const std::string* nom = m.corps.texteDe("nom");
         const std::string* contenu = m.corps.texteDe("contenu");
         if (!nom || !contenu) return false;
         const Valeur* b64 = m.corps.entree("base64");
         bool base64 = b64 && b64->booleen() && *b64->booleen();
         s.enregistrerFichier(nomSur(*nom, "Kavelo.json"), *contenu, base64);
         return true;
     }},
    {"pdf",
     [](Message& m, Services& s) {
         if (!m.corps.dictionnaire() || s.impressionEnCours()) return false;
         s.pdf(m.corps);
         return true;
     }},
    {"mail",
     [](Message& m, Services& s) {
         if (!m.corps.dictionnaire() || s.impressionEnCours()) return false;
         s.mail(m.corps);
         return true;
     }},
};

// Each name the extension defines has exactly one row, and each row is one of those names:
// a row the page cannot reach, or a name nothing handles, stops the build.
constexpr bool uneRouteParNom() {
    for (const char* nom : nomsMessages) {
        int lignes = 0;
        for (const Route& r : routes) lignes += r.nom == nom;
        if (lignes != 1) return false;
    }
    for (const Route& r : routes) {
        int noms = 0;
        for (const char* nom : nomsMessages) noms += r.nom == nom;
        if (noms != 1) return false;
    }
    return true;
}
static_assert(uneRouteParNom(), "the routing table and nomsMessages must hold the same names");

} // namespace

bool estDansLApp(std::string_view url, const fs::path& ressources) {
    if (ressources.empty()) return false;
    std::string u(url);
    if (g_ascii_strncasecmp(u.c_str(), "file:", 5) != 0) return false;
    // The fragment and query are not part of the file's path.
    u = u.substr(0, u.find_first_of("?#"));
    GError* erreur = nullptr;
    gchar* nomFichier = g_filename_from_uri(u.c_str(), nullptr, &erreur);
    g_clear_error(&erreur);
    if (!nomFichier) return false;
    std::string chemin = fs::path(nomFichier).lexically_normal().string();
    g_free(nomFichier);
    auto reel = cheminReel(chemin);
    auto base = cheminReel(ressources.string());
    if (!reel || !base) return false;
    return *reel == *base || reel->starts_with(*base + "/");
}

std::string ligneDeLaPage(std::string_view texte) {
    std::string ligne(texte);
    for (char& c : ligne)
        if (c == '\n' || c == '\r') c = ' ';
    return premiersCaracteres(ligne, 2000);
}

bool recevoir(Message message, const fs::path& ressources, Services& services) {
    if (!message.cadrePrincipal || message.url.empty() || !estDansLApp(message.url, ressources)) return false;
    for (const Route& r : routes)
        if (r.nom == message.nom) return r.gerer(message, services);
    return false;
}

} // namespace kavelo
