#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "flux.h"
#include "mises_a_jour.h"
#include "ports.h"

namespace kavelo {

namespace fs = std::filesystem;

// What a signed feed offers to the running version.
struct AnalyseFlux {
    std::optional<ElementFlux> miseAJour; // absent: no newer version
    std::string erreur;                   // the French reason the feed was refused
};

// Checks the feed's signature with the key, reads it and picks the update for the running
// version (choisirMiseAJour). The update's archive must have an accepted address, a length
// and a signature, or the feed is refused.
AnalyseFlux analyserFlux(std::string_view texte, std::string_view cle, std::string_view versionCourante);

// Whether a downloaded archive is the one the feed announced: its exact length, and its
// signature by the key. The empty text, else the French reason.
std::string verifierArchive(const fs::path& fichier, const ElementFlux& element, std::string_view cle);

// The updater's own window: each call replaces what it shows, and opens it when closed.
// Its "Installer et relancer" button calls ActualiseurKavelo::installer, its cancel or
// close button ActualiseurKavelo::annuler.
class FenetreMiseAJour {
public:
    virtual ~FenetreMiseAJour() = default;
    virtual void recherche() = 0;
    virtual void trouvee(const ElementFlux& element, const std::string& versionCourante) = 0;
    virtual void aJour(const std::string& versionCourante) = 0;
    virtual void progression(std::uint64_t recu, std::uint64_t total) = 0;
    virtual void installation() = 0;
    virtual void erreur(const std::string& texte) = 0;
    virtual void fermer() = 0;
};

// What the updater needs of the system around it.
class SystemeMiseAJour {
public:
    virtual ~SystemeMiseAJour() = default;
    // The new version is in place: quit (after the usual flush) and start `executable`.
    virtual void relancer(const fs::path& executable) = 0;
    // The product's download page in the user's browser.
    virtual void ouvrirPageTelechargement() = 0;
    // Runs `f` once a day from now on, on the main thread.
    virtual void chaqueJour(std::function<void()> f) = 0;
};

struct ConfigurationMiseAJour {
    std::string flux;             // the feed's address
    std::string cle;              // the public key, Base64
    std::string versionCourante;  // the running build version
    fs::path dossierInstallation; // the folder an installation replaces
    fs::path cache;               // where archives are downloaded
};

// Kavelo's own updater: fetches the signed feed, downloads and verifies the archive on a
// worker thread, installs it (installerArchive) and relaunches. One check or download at a
// time; everything it reports, to the controller and to its window, comes on the main thread.
class ActualiseurKavelo final : public Actualiseur {
public:
    ActualiseurKavelo(ConfigurationMiseAJour configuration, RapportsMiseAJour& rapports, Fond& fond,
                      FenetreMiseAJour& fenetre, SystemeMiseAJour& systeme);
    ~ActualiseurKavelo() override;
    ActualiseurKavelo(const ActualiseurKavelo&) = delete;
    ActualiseurKavelo& operator=(const ActualiseurKavelo&) = delete;

    void activerAutomatique() override;
    void rechercherEnFond() override;
    void rechercherPourUtilisateur() override;

    // The window's buttons.
    void installer();
    void annuler();

    // Whether a check, a download or an installation is under way.
    bool occupe() const { return occupe_; }

    // The largest feed read: 4 MiB.
    static constexpr std::uint64_t kTailleMaxFlux = 4u << 20;

private:
    void rechercher(bool utilisateur);
    void finRecherche(bool utilisateur, const std::string& erreur, const std::string& texte);
    // Fetches and verifies the archive found; `puisInstaller` when the user asked for it
    // (the window shows the progress), not for an automatic download.
    void telechargerArchive(bool puisInstaller);
    void finTelechargement(const ElementFlux& element, const std::string& erreur,
                           const fs::path& fichier);
    void poserInstallation(const fs::path& archive);
    fs::path fichierArchive(const ElementFlux& element) const;

    ConfigurationMiseAJour configuration_;
    RapportsMiseAJour& rapports_;
    Fond& fond_;
    FenetreMiseAJour& fenetre_;
    SystemeMiseAJour& systeme_;
    bool automatique_ = false;
    bool occupe_ = false;
    bool fenetreOuverte_ = false;
    bool installerApres_ = false; // the user asked to install while the download ran
    std::optional<ElementFlux> trouvee_;
    std::optional<fs::path> prete_; // the verified archive of trouvee_
    std::shared_ptr<std::atomic<bool>> annule_;
    // Work under way holds this weakly: its results are dropped once the updater is gone.
    std::shared_ptr<ActualiseurKavelo*> vivant_;
};

} // namespace kavelo
