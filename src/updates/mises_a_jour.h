#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "reglages.h"

namespace kavelo {

// The update framework's updater, as the controller drives it.
class Actualiseur {
public:
    virtual ~Actualiseur() = default;
    // Checks on its own schedule and downloads found updates by itself.
    virtual void activerAutomatique() = 0;
    // A check without any window; the outcome comes through the reports.
    virtual void rechercherEnFond() = 0;
    // A check with the updater's own window, through which the user downloads and installs.
    virtual void rechercherPourUtilisateur() = 0;
};

// What the updater reports, always on the main thread.
class RapportsMiseAJour {
public:
    virtual ~RapportsMiseAJour() = default;
    // A valid update was found (its version text, when it has one).
    virtual void miseAJourTrouvee(bool critique, const std::optional<std::string>& version) = 0;
    virtual void aucuneMiseAJour() = 0;
    // The update process was aborted; the French reason.
    virtual void abandon(const std::string& raison) = 0;
    virtual void echecTelechargement(const std::string& raison) = 0;
};

// The main window as the veil needs it. The implementation holds the window weakly.
class FenetreVoile {
public:
    virtual ~FenetreVoile() = default;
    // Whether the window still exists and has a content to cover.
    virtual bool presente() const = 0;
    // Lays the veil over the whole window and gives it the keyboard.
    virtual void poserVoile(std::function<void()> installer, std::function<void()> sauvegarder) = 0;
    virtual void retirerVoile() = 0;
    // Reveals the veil's link to the download page.
    virtual void montrerSecours() = 0;
};

// The update controller: starts the updater, passes the user's checks on, and applies the
// required-version rule. A critical update found newer than the running version becomes
// the required version, kept under cleRequise in the user's settings; while the running
// version is older than it, the veil covers the window. Main thread only.
class MisesAJour final : public RapportsMiseAJour {
public:
    static constexpr const char* cleRequise = "kavelo.versionRequise";

    MisesAJour(Reglages& reglages, std::string versionCourante);
    MisesAJour(const MisesAJour&) = delete;
    MisesAJour& operator=(const MisesAJour&) = delete;
    ~MisesAJour() override;

    // The one controller of the application, on the user's settings file. Created on first
    // use, kept until the process ends; its running version is "0" until the executable
    // gives its own (poserVersionCourante, before demarrer).
    static MisesAJour& partage();
    // "https://" + the product's web site host + "/telecharger".
    static std::string pageTelechargement();
    // The running build version this controller compares with.
    const std::string& versionCourante() const { return versionCourante_; }
    // Replaces it ("0" for the empty text).
    void poserVersionCourante(std::string version);

    // Keeps the window and the desk backup, creates the updater (given this controller to
    // report to), turns automatic checks and downloads on, applies the rule (a requirement
    // stored by an earlier run covers the window at once, without any network) and asks for
    // a background check.
    using Fabrique = std::function<std::unique_ptr<Actualiseur>(RapportsMiseAJour&)>;
    void demarrer(std::unique_ptr<FenetreVoile> fenetre, std::function<void()> sauvegarder, const Fabrique& fabrique);

    void verifierBlocage();
    // A check asked for by the user; nothing before demarrer.
    void rechercher();
    bool bloque() const { return voile_; }
    static bool plusAncienne(std::string_view a, std::string_view que);

    // Called after each change of bloque(), for the menus.
    void surChangement(std::function<void()> f) { changement_ = std::move(f); }

    void miseAJourTrouvee(bool critique, const std::optional<std::string>& version) override;
    void aucuneMiseAJour() override;
    void abandon(const std::string& raison) override;
    void echecTelechargement(const std::string& raison) override;

private:
    void poserVoile();

    Reglages& reglages_;
    std::string versionCourante_;
    std::unique_ptr<Actualiseur> controleur_;
    std::unique_ptr<FenetreVoile> fenetre_;
    std::function<void()> sauvegarder_;
    std::function<void()> changement_;
    bool voile_ = false;
    // The veil's callbacks hold this weakly: they do nothing once the controller is gone.
    std::shared_ptr<MisesAJour*> vivant_;
};

} // namespace kavelo
