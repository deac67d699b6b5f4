#include "lanceurs.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "fichiers.h"

namespace kavelo {

namespace {

bool nonReserve(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string encoder(std::string_view octets, bool garderBarres) {
    static const char hex[] = "0123456789ABCDEF";
    std::string r;
    r.reserve(octets.size() * 3);
    for (char c : octets) {
        auto u = static_cast<unsigned char>(c);
        if (nonReserve(u) || (garderBarres && u == '/')) {
            r += c;
        } else {
            r += '%';
            r += hex[u >> 4];
            r += hex[u & 0xf];
        }
    }
    return r;
}

std::string minuscules(std::string_view texte) {
    std::string r(texte);
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
    return r;
}

// What a client cannot take in an attachment's path, besides the control characters.
std::string_view refuses(ClientMail client) {
    switch (client) {
    case ClientMail::thunderbird:
        // Every value of the -compose argument is percent-encoded, the attachment list
        // twice: commas, apostrophes and equals signs of a name arrive as they are.
        return "";
    case ClientMail::portail:
        return "&#%?+";
    case ClientMail::xdgEmail:
        return "";
    }
    return "";
}

bool caractereAccepte(ClientMail client, unsigned char c) {
    if (c < 0x20 || c == 0x7f) return false;
    return refuses(client).find(static_cast<char>(c)) == std::string_view::npos;
}

// Domain labels: letters, digits and inner hyphens, 1 to 63 of them.
bool domaineValide(std::string_view domaine) {
    if (domaine.empty()) return false;
    size_t debut = 0;
    while (true) {
        size_t point = domaine.find('.', debut);
        std::string_view etiquette = domaine.substr(debut, point == std::string_view::npos ? point : point - debut);
        if (etiquette.empty() || etiquette.size() > 63 || etiquette.front() == '-' || etiquette.back() == '-')
            return false;
        for (char c : etiquette)
            if (!g_ascii_isalnum(c) && c != '-') return false;
        if (point == std::string_view::npos) return true;
        debut = point + 1;
    }
}

bool adresseNue(std::string_view adresse) {
    size_t arobase = adresse.find('@');
    if (arobase == std::string_view::npos || arobase == 0) return false;
    static constexpr std::string_view permis = ".!#$%&'*+/=?^_`{|}~-";
    for (char c : adresse.substr(0, arobase))
        if (!g_ascii_isalnum(c) && permis.find(c) == std::string_view::npos) return false;
    return domaineValide(adresse.substr(arobase + 1));
}

std::string descriptionErreur(int code) { return g_strerror(code); }

} // namespace

std::string pourcentEncode(std::string_view valeur) { return encoder(valeur, false); }

std::string uriFichier(const fs::path& chemin) {
    std::error_code ec;
    fs::path absolu = chemin.is_absolute() ? chemin : fs::absolute(chemin, ec);
    return "file://" + encoder(absolu.native(), true);
}

std::string argumentCompose(const Brouillon& brouillon, const fs::path& message) {
    std::string argument;
    auto ajouter = [&](std::string_view cle, std::string_view valeur) {
        if (!argument.empty()) argument += ',';
        argument.append(cle).append("=").append(valeur);
    };
    if (!brouillon.a.empty()) ajouter("to", pourcentEncode(brouillon.a));
    if (!brouillon.objet.empty()) ajouter("subject", pourcentEncode(brouillon.objet));
    ajouter("message", pourcentEncode(message.native()));
    ajouter("format", "text");
    std::string liste;
    for (const auto& piece : brouillon.pieces) {
        if (!liste.empty()) liste += ',';
        liste += uriFichier(piece);
    }
    if (!liste.empty()) ajouter("attachment", pourcentEncode(liste));
    return argument;
}

std::vector<std::string> commandeThunderbird(std::string_view exec, const std::string& argument) {
    std::vector<std::string> commande;
    gint argc = 0;
    gchar** argv = nullptr;
    std::string ligne(exec);
    if (g_shell_parse_argv(ligne.c_str(), &argc, &argv, nullptr)) {
        for (gint i = 0; i < argc; ++i) {
            std::string_view mot = argv[i];
            // Field codes stand for the files or URLs of a launch: this one has none.
            if (mot.size() == 2 && mot[0] == '%' && mot[1] != '%') continue;
            std::string propre;
            for (size_t j = 0; j < mot.size(); ++j) {
                propre += mot[j];
                if (mot[j] == '%' && j + 1 < mot.size() && mot[j + 1] == '%') ++j;
            }
            commande.push_back(std::move(propre));
        }
        g_strfreev(argv);
    }
    if (commande.empty()) commande.emplace_back("thunderbird");
    commande.emplace_back("-compose");
    commande.push_back(argument);
    return commande;
}

bool estThunderbird(std::string_view idApplication, std::string_view executable) {
    std::string id = minuscules(idApplication);
    std::string programme = minuscules(fs::path(executable).filename().native());
    for (std::string_view nom : {"thunderbird", "icedove"})
        if (id.find(nom) != std::string::npos || programme.find(nom) != std::string::npos) return true;
    return false;
}

std::string urlMailto(const Brouillon& brouillon) {
    std::string_view a = brouillon.a;
    auto arobase = a.find('@');
    std::string adresse = arobase == std::string_view::npos
                              ? pourcentEncode(a)
                              : pourcentEncode(a.substr(0, arobase)) + "@" + pourcentEncode(a.substr(arobase + 1));
    std::vector<std::string> champs;
    if (!brouillon.objet.empty()) champs.push_back("subject=" + pourcentEncode(brouillon.objet));
    if (!brouillon.corps.empty()) {
        // Every line break, whatever its form, as mailto's CR LF.
        std::string corps;
        const std::string& c = brouillon.corps;
        for (size_t i = 0; i < c.size(); ++i) {
            if (c[i] == '\r' || c[i] == '\n') {
                corps += "\r\n";
                if (c[i] == '\r' && i + 1 < c.size() && c[i + 1] == '\n') ++i;
            } else {
                corps += c[i];
            }
        }
        champs.push_back("body=" + pourcentEncode(corps));
    }
    for (const auto& piece : brouillon.pieces) champs.push_back("attach=" + pourcentEncode(piece.native()));
    std::string url = "mailto:" + adresse;
    for (size_t i = 0; i < champs.size(); ++i) url += (i == 0 ? "?" : "&") + champs[i];
    return url;
}

std::vector<std::string> argumentsXdgEmail(const Brouillon& brouillon) {
    return {"xdg-email", "--utf8", urlMailto(brouillon)};
}

bool portailAccepte(const Brouillon& brouillon) {
    const std::string& objet = brouillon.objet;
    if (objet.size() > 200 || objet.find_first_of("\r\n") != std::string::npos) return false;
    return brouillon.a.empty() || adresseNue(brouillon.a);
}

bool cheminAccepte(ClientMail client, std::string_view chemin) {
    return std::all_of(chemin.begin(), chemin.end(),
                       [client](char c) { return caractereAccepte(client, static_cast<unsigned char>(c)); });
}

std::string nomNettoye(ClientMail client, std::string_view nom) {
    std::string r;
    for (char c : nom) {
        r += caractereAccepte(client, static_cast<unsigned char>(c)) ? c : '_';
    }
    return r;
}

fs::path dossierCopiesMail() { return fs::path(g_get_user_cache_dir()) / "kavelo" / "mail"; }

std::optional<std::string> piecesManquantes(const Brouillon& brouillon) {
    for (const auto& piece : brouillon.pieces) {
        struct stat st {};
        if (::stat(piece.c_str(), &st) != 0)
            return "pièce jointe introuvable : " + piece.string() + " (" + descriptionErreur(errno) + ")";
        if (!S_ISREG(st.st_mode)) return "pièce jointe qui n'est pas un fichier : " + piece.string();
        if (::access(piece.c_str(), R_OK) != 0)
            return "pièce jointe illisible : " + piece.string() + " (" + descriptionErreur(errno) + ")";
    }
    return std::nullopt;
}

PreparationMail preparerEnvoi(const Brouillon& brouillon, ClientMail client, bool corpsEnFichier,
                              const fs::path& base) {
    PreparationMail resultat;
    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec) {
        resultat.erreur = "dossier " + base.string() + " impossible : " + ec.message();
        return resultat;
    }
    std::string modele = (base / "XXXXXX").native();
    if (!::mkdtemp(modele.data())) {
        resultat.erreur = "dossier dans " + base.string() + " impossible : " + descriptionErreur(errno);
        return resultat;
    }
    EnvoiMail envoi{brouillon, fs::path(modele), {}};
    if (!cheminAccepte(client, envoi.dossier.native())) {
        resultat.erreur = "dossier privé inutilisable par le programme de messagerie : " + envoi.dossier.string();
        return resultat;
    }
    for (size_t i = 0; i < envoi.brouillon.pieces.size(); ++i) {
        fs::path& piece = envoi.brouillon.pieces[i];
        fs::path absolu = piece.is_absolute() ? piece : fs::absolute(piece, ec);
        if (cheminAccepte(client, absolu.native())) {
            piece = absolu;
            continue;
        }
        fs::path dossier = envoi.dossier / std::to_string(i + 1);
        fs::path copie = dossier / nomNettoye(client, piece.filename().native());
        fs::create_directory(dossier, ec);
        if (!ec) fs::copy_file(absolu, copie, ec);
        if (ec) {
            resultat.erreur = "copie de " + piece.string() + " impossible : " + ec.message();
            return resultat;
        }
        piece = copie;
    }
    if (corpsEnFichier) {
        envoi.fichierCorps = envoi.dossier / "message.txt";
        Resultat ecrit = ecrireAtomique(envoi.fichierCorps, brouillon.corps, 0600);
        if (!ecrit.ok()) {
            resultat.erreur = "texte du message impossible à écrire : " + ecrit.erreur;
            return resultat;
        }
    }
    resultat.envoi = std::move(envoi);
    return resultat;
}

void balayerCopiesMail(const fs::path& base, Instant maintenant, std::chrono::hours age) {
    std::error_code ec;
    for (const auto& entree : fs::directory_iterator(base, ec)) {
        auto date = dateModification(entree.path());
        if (!date || maintenant - *date < age) continue;
        std::error_code ignore;
        fs::remove_all(entree.path(), ignore);
    }
}

ChaineMail::ChaineMail(std::vector<std::unique_ptr<VoieMail>> voies, fs::path base, ArrierePlan arrierePlan)
    : voies_(std::make_shared<std::vector<std::unique_ptr<VoieMail>>>(std::move(voies))), base_(std::move(base)),
      arrierePlan_(std::move(arrierePlan)) {}

namespace {

// One draft on its way through the chain. The ways are asked one after another; the state
// is shared by the callbacks, which may run after the chain itself is gone.
struct Parcours : std::enable_shared_from_this<Parcours> {
    std::shared_ptr<std::vector<std::unique_ptr<VoieMail>>> voies;
    fs::path base;
    ArrierePlan arrierePlan;
    Brouillon brouillon;
    std::function<void(std::optional<std::string>)> fin;

    void essayer(size_t i) {
        if (i >= voies->size()) {
            fin("aucun programme de messagerie n'est disponible");
            return;
        }
        auto moi = shared_from_this();
        (*voies)[i]->sonder(brouillon, [moi, i](bool convient) {
            if (convient)
                moi->lancer(*(*moi->voies)[i]);
            else
                moi->essayer(i + 1);
        });
    }

    void lancer(VoieMail& voie) {
        auto moi = shared_from_this();
        auto preparation = std::make_shared<PreparationMail>();
        ClientMail client = voie.client();
        bool corps = voie.corpsEnFichier();
        arrierePlan(
            [moi, preparation, client, corps] {
                *preparation = preparerEnvoi(moi->brouillon, client, corps, moi->base);
            },
            [moi, preparation, &voie] {
                if (!preparation->envoi) {
                    moi->fin(preparation->erreur.empty() ? "préparation du brouillon impossible" : preparation->erreur);
                    return;
                }
                voie.ouvrir(*preparation->envoi, moi->fin);
            });
    }
};

} // namespace

void ChaineMail::ouvrir(const Brouillon& brouillon, std::function<void(std::optional<std::string>)> fin) {
    auto parcours = std::make_shared<Parcours>();
    parcours->voies = voies_;
    parcours->base = base_;
    parcours->arrierePlan = arrierePlan_;
    parcours->brouillon = brouillon;
    parcours->fin = std::move(fin);
    auto manque = std::make_shared<std::optional<std::string>>();
    arrierePlan_([parcours, manque] { *manque = piecesManquantes(parcours->brouillon); },
                 [parcours, manque] {
                     if (*manque)
                         parcours->fin(*manque);
                     else
                         parcours->essayer(0);
                 });
}

} // namespace kavelo
