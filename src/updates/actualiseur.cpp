#include "actualiseur.h"

#include <cctype>
#include <cstdio>
#include <utility>

#include "fichiers.h"
#include "installation.h"
#include "signature.h"
#include "telechargement.h"
#include "versions.h"

namespace kavelo {

namespace {

// The largest archive accepted: 1 GiB.
constexpr std::uint64_t kTailleMaxArchive = 1ull << 30;

constexpr const char* kSansCle = "aucune clé de vérification des mises à jour n’est configurée";

} // namespace

AnalyseFlux analyserFlux(std::string_view texte, std::string_view cle, std::string_view versionCourante) {
    AnalyseFlux a;
    if (cle.empty()) {
        a.erreur = kSansCle;
        return a;
    }
    const std::optional<FluxSigne> signe = separerSignatureFlux(texte);
    if (!signe) {
        a.erreur = "flux de mises à jour non signé";
        return a;
    }
    if (!signatureValide(signe->corps, signe->signature, cle)) {
        a.erreur = "signature du flux de mises à jour refusée";
        return a;
    }
    std::string erreur;
    const auto elements = lireFlux(signe->corps, erreur);
    if (!elements) {
        a.erreur = erreur;
        return a;
    }
    std::optional<ElementFlux> choix = choisirMiseAJour(*elements, versionCourante);
    if (!choix) return a;
    if (!adresseAcceptee(choix->url)) a.erreur = "adresse de l’archive refusée (HTTPS exigé)";
    else if (choix->signature.empty()) a.erreur = "archive de mise à jour non signée";
    else if (choix->longueur == 0 || choix->longueur > kTailleMaxArchive) a.erreur = "taille de l’archive inconnue";
    else a.miseAJour = std::move(choix);
    return a;
}

std::string verifierArchive(const fs::path& fichier, const ElementFlux& element, std::string_view cle) {
    std::error_code ec;
    const std::uintmax_t taille = fs::file_size(fichier, ec);
    if (ec) return "archive illisible";
    if (taille != element.longueur)
        return "taille de l’archive inattendue (" + std::to_string(taille) + " octets au lieu de " +
               std::to_string(element.longueur) + ")";
    const auto octets = lireFichier(fichier);
    if (!octets || octets->size() != element.longueur) return "archive illisible";
    if (!signatureValide(*octets, element.signature, cle)) return "signature de l’archive refusée";
    return {};
}

ActualiseurKavelo::ActualiseurKavelo(ConfigurationMiseAJour configuration, RapportsMiseAJour& rapports, Fond& fond,
                                     FenetreMiseAJour& fenetre, SystemeMiseAJour& systeme)
    : configuration_(std::move(configuration)), rapports_(rapports), fond_(fond), fenetre_(fenetre),
      systeme_(systeme), annule_(std::make_shared<std::atomic<bool>>(false)),
      vivant_(std::make_shared<ActualiseurKavelo*>(this)) {}

ActualiseurKavelo::~ActualiseurKavelo() { annule_->store(true); }

void ActualiseurKavelo::activerAutomatique() {
    if (automatique_) return;
    automatique_ = true;
    std::weak_ptr<ActualiseurKavelo*> faible = vivant_;
    systeme_.chaqueJour([faible] {
        if (auto moi = faible.lock()) (*moi)->rechercherEnFond();
    });
}

void ActualiseurKavelo::rechercherEnFond() { rechercher(false); }

void ActualiseurKavelo::rechercherPourUtilisateur() {
    fenetreOuverte_ = true;
    if (occupe_) {
        // A check or a download already runs: the window follows it.
        fenetre_.recherche();
        return;
    }
    if (prete_ && trouvee_) {
        fenetre_.trouvee(*trouvee_, configuration_.versionCourante);
        return;
    }
    fenetre_.recherche();
    rechercher(true);
}

void ActualiseurKavelo::rechercher(bool utilisateur) {
    if (occupe_) return;
    occupe_ = true;
    annule_ = std::make_shared<std::atomic<bool>>(false);
    // A build without a key can verify nothing: the feed is not even fetched.
    if (configuration_.cle.empty()) {
        finRecherche(utilisateur, kSansCle, {});
        return;
    }
    auto resultat = std::make_shared<std::pair<std::string, std::string>>();
    std::weak_ptr<ActualiseurKavelo*> faible = vivant_;
    fond_.lancer(
        [url = configuration_.flux, resultat, annule = annule_] {
            resultat->first = telecharger(url, &resultat->second, nullptr, kTailleMaxFlux, {}, *annule);
        },
        [faible, resultat, utilisateur] {
            if (auto moi = faible.lock()) (*moi)->finRecherche(utilisateur, resultat->first, resultat->second);
        });
}

void ActualiseurKavelo::finRecherche(bool utilisateur, const std::string& erreur, const std::string& texte) {
    occupe_ = false;
    const bool installerEnsuite = std::exchange(installerApres_, false);
    const bool montrer = utilisateur || fenetreOuverte_;
    if (annule_->load()) {
        fenetreOuverte_ = false;
        return;
    }
    AnalyseFlux analyse;
    if (erreur.empty()) analyse = analyserFlux(texte, configuration_.cle, configuration_.versionCourante);
    else analyse.erreur = erreur;
    if (!analyse.erreur.empty()) {
        const std::string message = "La recherche de mises à jour a échoué : " + analyse.erreur + ".";
        if (montrer) fenetre_.erreur(message);
        rapports_.abandon(message);
        return;
    }
    if (!analyse.miseAJour) {
        trouvee_.reset();
        prete_.reset();
        if (montrer) fenetre_.aJour(configuration_.versionCourante);
        rapports_.aucuneMiseAJour();
        return;
    }
    const bool nouvelle = !trouvee_ || trouvee_->version != analyse.miseAJour->version ||
                          trouvee_->signature != analyse.miseAJour->signature;
    if (nouvelle) prete_.reset();
    trouvee_ = analyse.miseAJour;
    const ElementFlux element = *trouvee_;
    if (montrer) fenetre_.trouvee(element, configuration_.versionCourante);
    rapports_.miseAJourTrouvee(element.critique, element.version.empty() ? std::nullopt
                                                                         : std::optional<std::string>(element.version));
    if (occupe_) return;
    if (installerEnsuite) {
        // "Installer et relancer" was pressed while this check ran.
        installer();
        return;
    }
    // Automatic downloads: the archive is fetched and verified ahead of the user's request.
    if (automatique_ && !utilisateur && !prete_) telechargerArchive(false);
}

fs::path ActualiseurKavelo::fichierArchive(const ElementFlux& element) const {
    std::string nom;
    for (char c : element.version) nom += (std::isalnum(static_cast<unsigned char>(c)) || c == '.') ? c : '_';
    return configuration_.cache / ("kavelo-" + nom + ".archive");
}

void ActualiseurKavelo::installer() {
    if (!trouvee_) return;
    fenetreOuverte_ = true;
    // A check or a download runs: the installation follows it. One installation at a time.
    if (occupe_) {
        installerApres_ = true;
        return;
    }
    if (prete_) {
        poserInstallation(*prete_);
        return;
    }
    telechargerArchive(true);
}

void ActualiseurKavelo::annuler() {
    fenetreOuverte_ = false;
    installerApres_ = false;
    if (occupe_) annule_->store(true);
    fenetre_.fermer();
}

void ActualiseurKavelo::telechargerArchive(bool puisInstaller) {
    occupe_ = true;
    installerApres_ = installerApres_ || puisInstaller;
    annule_ = std::make_shared<std::atomic<bool>>(false);
    const ElementFlux element = *trouvee_;
    const fs::path final = fichierArchive(element);
    const fs::path partiel = final.string() + ".part";
    auto erreur = std::make_shared<std::string>();
    std::weak_ptr<ActualiseurKavelo*> faible = vivant_;
    // Progress goes to the main thread at each new percent only.
    auto dernier = std::make_shared<std::atomic<int>>(-1);
    Progression progression = [fond = &fond_, faible, dernier](std::uint64_t recu, std::uint64_t total) {
        if (total == 0) return;
        const int pourcent = static_cast<int>(recu * 100 / total);
        if (dernier->exchange(pourcent) == pourcent) return;
        fond->principal([faible, recu, total] {
            if (auto moi = faible.lock(); moi && (*moi)->fenetreOuverte_) (*moi)->fenetre_.progression(recu, total);
        });
    };
    if (fenetreOuverte_) fenetre_.progression(0, element.longueur);
    fond_.lancer(
        [element, final, partiel, erreur, progression, annule = annule_, cle = configuration_.cle,
         dossier = configuration_.cache] {
            std::error_code ec;
            fs::create_directories(dossier, ec);
            // Archives of earlier versions are of no use any more.
            for (fs::directory_iterator it(dossier, ec), fin; !ec && it != fin; it.increment(ec)) {
                std::error_code ignore;
                if (it->path() != final) fs::remove(it->path(), ignore);
            }
            std::FILE* f = std::fopen(partiel.c_str(), "wbe");
            if (!f) {
                *erreur = "écriture impossible sur le disque";
                return;
            }
            *erreur = telecharger(element.url, nullptr, f, element.longueur, progression, *annule);
            if (std::fclose(f) != 0 && erreur->empty()) *erreur = "écriture impossible sur le disque";
            if (erreur->empty()) *erreur = verifierArchive(partiel, element, cle);
            if (erreur->empty()) {
                fs::rename(partiel, final, ec);
                if (ec) *erreur = "écriture impossible sur le disque";
            }
            if (!erreur->empty()) fs::remove(partiel, ec);
        },
        [faible, element, erreur, final] {
            if (auto moi = faible.lock()) (*moi)->finTelechargement(element, *erreur, final);
        });
}

void ActualiseurKavelo::finTelechargement(const ElementFlux& element,
                                          const std::string& erreur, const fs::path& fichier) {
    occupe_ = false;
    const bool installer = installerApres_;
    installerApres_ = false;
    if (annule_->load()) return;
    if (!erreur.empty()) {
        const std::string message = "Le téléchargement de la mise à jour a échoué : " + erreur + ".";
        if (fenetreOuverte_) fenetre_.erreur(message);
        rapports_.echecTelechargement(message);
        return;
    }
    if (!trouvee_ || trouvee_->version != element.version) return;
    prete_ = fichier;
    if (installer) poserInstallation(fichier);
    else if (fenetreOuverte_) fenetre_.trouvee(element, configuration_.versionCourante);
}

void ActualiseurKavelo::poserInstallation(const fs::path& archive) {
    // Never the same or an older version again, whatever the archive claims.
    if (!trouvee_ || !plusAncienne(configuration_.versionCourante, trouvee_->version)) return;
    if (!dossierInstallable(configuration_.dossierInstallation)) {
        // A system package's folder: the new version comes from the download page.
        systeme_.ouvrirPageTelechargement();
        fenetre_.fermer();
        fenetreOuverte_ = false;
        rapports_.abandon("Kavelo ne peut pas se remplacer lui-même ici : la page de téléchargement est ouverte.");
        return;
    }
    occupe_ = true;
    fenetre_.installation();
    auto erreur = std::make_shared<std::string>();
    std::weak_ptr<ActualiseurKavelo*> faible = vivant_;
    const ElementFlux element = *trouvee_;
    fond_.lancer(
        [archive, erreur, element, cle = configuration_.cle, dossier = configuration_.dossierInstallation] {
            // Checked again right before use: the file lay in the cache folder since.
            *erreur = verifierArchive(archive, element, cle);
            if (erreur->empty()) *erreur = installerArchive(archive, dossier);
        },
        [faible, erreur, archive] {
            auto moi = faible.lock();
            if (!moi) return;
            ActualiseurKavelo& a = **moi;
            a.occupe_ = false;
            a.installerApres_ = false; // pressed again while it ran
            if (!erreur->empty()) {
                a.prete_.reset();
                const std::string message = "L’installation de la mise à jour a échoué : " + *erreur + ".";
                a.fenetre_.erreur(message);
                a.rapports_.abandon(message);
                return;
            }
            std::error_code ec;
            fs::remove(archive, ec);
            a.prete_.reset();
            a.fenetre_.fermer();
            a.fenetreOuverte_ = false;
            a.systeme_.relancer(a.configuration_.dossierInstallation / "kavelo");
        });
}

} // namespace kavelo
