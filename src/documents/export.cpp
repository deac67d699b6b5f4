#include "export.h"

#include <algorithm>
#include <array>

#include "fichiers.h"
#include "texte.h"

namespace kavelo {

namespace {

constexpr std::array<std::string_view, 7> kTypes = {"json", "csv", "svg", "png", "html", "txt", "pdf"};

// Extensions that name a file type for certain, beyond the export types: one of them at the
// end of a name chosen for another type is a type to replace, not a part of the name.
constexpr auto kTypesCourants = std::to_array<std::string_view>({
    "jpg", "jpeg", "jpe",  "jfif", "gif",  "webp", "heic", "heif", "avif", "jxl", "tif", "tiff", "bmp",  "ico",
    "psd", "eps",  "indd", "dng",  "doc",  "docx", "odt",  "ods",  "odp",  "odg", "xls", "xlsx", "ppt",  "pptx",
    "rtf", "md",   "xml",  "htm",  "xhtml", "css", "js",   "tsv",  "tex",  "epub", "ics", "vcf", "yaml", "yml",
    "zip", "gz",   "tgz",  "bz2",  "xz",   "7z",   "rar",  "tar",  "mp3",  "mp4", "mov", "wav", "ogg",  "webm",
    "log",
});

constexpr size_t kNomMax = 255; // bytes of one file name, on Linux's file systems

std::string enMinuscules(std::string_view texte) {
    std::string s(texte);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

template <size_t N>
bool dans(const std::array<std::string_view, N>& liste, std::string_view x) {
    return std::find(liste.begin(), liste.end(), x) != liste.end();
}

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

std::string nomPourType(std::string_view nom, std::string_view type) {
    // A period that opens the name makes a hidden file, not an extension.
    const size_t p = nom.rfind('.');
    const bool point = p != std::string_view::npos && p > 0;
    const std::string ext = point ? enMinuscules(nom.substr(p + 1)) : std::string();
    if (point && ext == enMinuscules(type)) return std::string(nom);
    // "devis." takes the type after its period; a known type's extension gives way.
    std::string_view base = nom;
    if (point && (ext.empty() || dans(kTypes, ext) || dans(kTypesCourants, ext))) base = nom.substr(0, p);
    const std::string suffixe = "." + std::string(type);
    std::string debut(base);
    // Too long with its extension: the name gives way, never the extension, and is cut
    // between user-perceived characters, never inside one.
    for (size_t n = base.size(); debut.size() + suffixe.size() > kNomMax && n > 0;)
        debut = premiersCaracteres(base, --n);
    return debut + suffixe;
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
        // The file is the user's, not the shell's: it gets the permissions of any new file of
        // theirs, and its temporary file is a hidden one of the user's folders.
        Resultat r;
        if (enBase64) {
            auto octets = base64Strict(contenu);
            r = octets ? ecrireAtomique(*cible, *octets, modeOrdinaire(), NomProvisoire::cache)
                       : Resultat{"Le fichier n’a pas pu être enregistré.", false};
        } else {
            r = ecrireAtomique(*cible, contenu, modeOrdinaire(), NomProvisoire::cache);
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
