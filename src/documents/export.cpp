#include "export.h"

#include <algorithm>
#include <array>

#include "fichiers.h"

namespace kavelo {

namespace {

constexpr std::array<std::string_view, 7> kTypes = {"json", "csv", "svg", "png", "html", "txt", "pdf"};

int valeurBase64(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

std::optional<std::string> base64Strict(std::string_view texte) {
    if (texte.size() % 4 != 0) return std::nullopt;
    size_t remplissage = 0;
    if (!texte.empty() && texte.back() == '=') ++remplissage;
    if (texte.size() >= 2 && texte[texte.size() - 2] == '=') ++remplissage;
    std::string sortie;
    sortie.reserve(texte.size() / 4 * 3);
    for (size_t i = 0; i < texte.size(); i += 4) {
        bool dernier = i + 4 == texte.size();
        unsigned v = 0;
        for (size_t j = 0; j < 4; ++j) {
            unsigned char c = static_cast<unsigned char>(texte[i + j]);
            int x = valeurBase64(c);
            if (x < 0) {
                // "=" only as the padding of the last group.
                if (!(c == '=' && dernier && j >= 4 - remplissage)) return std::nullopt;
                x = 0;
            }
            v = (v << 6) | static_cast<unsigned>(x);
        }
        sortie += static_cast<char>((v >> 16) & 0xff);
        if (!dernier || remplissage < 2) sortie += static_cast<char>((v >> 8) & 0xff);
        if (!dernier || remplissage < 1) sortie += static_cast<char>(v & 0xff);
    }
    return sortie;
}

std::string base64(std::string_view octets) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    s.reserve((octets.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= octets.size(); i += 3) {
        unsigned v = (unsigned(static_cast<unsigned char>(octets[i])) << 16) |
                     (unsigned(static_cast<unsigned char>(octets[i + 1])) << 8) |
                     unsigned(static_cast<unsigned char>(octets[i + 2]));
        s += alphabet[(v >> 18) & 63];
        s += alphabet[(v >> 12) & 63];
        s += alphabet[(v >> 6) & 63];
        s += alphabet[v & 63];
    }
    if (size_t reste = octets.size() - i) {
        unsigned v = unsigned(static_cast<unsigned char>(octets[i])) << 16;
        if (reste == 2) v |= unsigned(static_cast<unsigned char>(octets[i + 1])) << 8;
        s += alphabet[(v >> 18) & 63];
        s += alphabet[(v >> 12) & 63];
        s += reste == 2 ? alphabet[(v >> 6) & 63] : '=';
        s += '=';
    }
    return s;
}

TypeExport typeExport(std::string_view nom) {
    std::string n(nom);
    size_t barre = n.rfind('/');
    size_t point = n.rfind('.');
    bool aExtension = point != std::string::npos && (barre == std::string::npos || point > barre);
    std::string ext = aExtension ? n.substr(point + 1) : std::string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(kTypes.begin(), kTypes.end(), ext) != kTypes.end()) return {ext, n};
    return {"json", (aExtension ? n.substr(0, point) : n) + ".json"};
}

void enregistrerFichier(const std::string& nom, const std::string& contenu, bool enBase64, const fs::path& dossierPdf,
                        ChoixEnregistrement& choix, PageAppel& page, Feuilles& feuilles, const Journal& journal) {
    TypeExport demande = typeExport(nom);
    choix.enregistrerSous(demande, dossierPdf, [contenu, enBase64, &page, &feuilles, &journal](std::optional<fs::path> cible) {
        if (!cible) return;
        Resultat r;
        if (enBase64) {
            auto octets = base64Strict(contenu);
            r = octets ? ecrireAtomique(*cible, *octets, 0644)
                       : Resultat{"Le fichier n’a pas pu être enregistré.", false};
        } else {
            r = ecrireAtomique(*cible, contenu, 0644);
        }
        if (r.ok()) {
            page.appeler("window.__fichierEnregistre && window.__fichierEnregistre(n)",
                         {{"n", Valeur{cible->filename().string()}}});
            return;
        }
        journal.journal("export impossible : " + r.erreur);
        feuilles.feuille({"Le fichier n’a pas pu être écrit.",
                          r.erreur + "\nChoisissez un autre dossier, ou libérez de la place sur le disque.",
                          {"D’accord"}});
    });
}

} // namespace kavelo
