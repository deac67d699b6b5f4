#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "actualiseur.h"
#include "menus.h"
#include "mises_a_jour.h"
#include "trilingue.h"

namespace kavelo {

namespace fs = std::filesystem;

// The update veil: laid over the whole main window above the page (the window's child must
// be the GtkOverlay that FenetrePrincipale builds), in a light appearance whatever the
// desktop's theme, an opaque background, and a centred column: title, explanation (440
// points wide), the buttons Quit, Back up my desk, Install (Return = install) and the
// fallback link to the download page, hidden until montrerSecours. While it is up the page
// is insensitive: no key, scroll or click reaches it; a drag on the veil moves the window,
// a double click maximizes it, and a right click shows nothing. The window is held weakly.
class VoileGtk final : public FenetreVoile {
public:
    VoileGtk(GtkWindow* fenetre, Langue langue, std::string pageTelechargement, std::string hote);
    ~VoileGtk() override;
    VoileGtk(const VoileGtk&) = delete;
    VoileGtk& operator=(const VoileGtk&) = delete;

    bool presente() const override;
    void poserVoile(std::function<void()> installer, std::function<void()> sauvegarder) override;
    void retirerVoile() override;
    void montrerSecours() override;

    // The veil's widget while it is up (for the tests), else nullptr.
    GtkWidget* widget() const;
    GtkWidget* boutonInstaller() const { return installer_ ? boutonInstaller_ : nullptr; }
    GtkWidget* secours() const { return widget() ? secours_ : nullptr; }

    void clicInstaller();
    void clicSauver();
    void clicSecours();

private:
    GtkOverlay* superposition() const;

    GWeakRef fenetre_;
    GWeakRef voile_;
    Langue langue_;
    std::string page_;
    std::string hote_;
    GtkWidget* boutonInstaller_ = nullptr; // inside the veil
    GtkWidget* secours_ = nullptr;         // inside the veil
    std::function<void()> installer_;
    std::function<void()> sauvegarder_;
};

// The updater's own window, in French: the found version and its notes, a progress bar
// while the archive downloads, "Installer et relancer", and a button that cancels or closes.
class FenetreMiseAJourGtk final : public FenetreMiseAJour {
public:
    explicit FenetreMiseAJourGtk(GtkWindow* parent);
    ~FenetreMiseAJourGtk() override;
    FenetreMiseAJourGtk(const FenetreMiseAJourGtk&) = delete;
    FenetreMiseAJourGtk& operator=(const FenetreMiseAJourGtk&) = delete;

    // What its two buttons do (the updater's installer and annuler).
    void poserActions(std::function<void()> installer, std::function<void()> annuler) {
        installer_ = std::move(installer);
        annuler_ = std::move(annuler);
    }

    void recherche() override;
    void trouvee(const ElementFlux& element, const std::string& versionCourante) override;
    void aJour(const std::string& versionCourante) override;
    void progression(std::uint64_t recu, std::uint64_t total) override;
    void installation() override;
    void erreur(const std::string& texte) override;
    void fermer() override;

    GtkWindow* fenetre() const { return fenetre_; }

private:
    void montrer(const std::string& titre, const std::string& texte, bool notes, bool barre, bool installer,
                 const char* fermer);

    GtkWindow* fenetre_ = nullptr; // ours: destroyed with this object
    GtkWidget* titre_ = nullptr;
    GtkWidget* texte_ = nullptr;
    GtkWidget* notes_ = nullptr;
    GtkWidget* defilement_ = nullptr;
    GtkWidget* barre_ = nullptr;
    GtkWidget* installerBouton_ = nullptr;
    GtkWidget* fermerBouton_ = nullptr;
    std::function<void()> installer_;
    std::function<void()> annuler_;
};

// The system around the updater: the relaunch (handed to the application), the download
// page in the browser, and a daily timer on the main context.
class SystemeMiseAJourGtk final : public SystemeMiseAJour {
public:
    SystemeMiseAJourGtk(std::string pageTelechargement, std::function<void(const fs::path&)> relance)
        : page_(std::move(pageTelechargement)), relance_(std::move(relance)) {}
    ~SystemeMiseAJourGtk() override;
    SystemeMiseAJourGtk(const SystemeMiseAJourGtk&) = delete;
    SystemeMiseAJourGtk& operator=(const SystemeMiseAJourGtk&) = delete;

    void relancer(const fs::path& executable) override {
        if (relance_) relance_(executable);
    }
    void ouvrirPageTelechargement() override;
    void chaqueJour(std::function<void()> f) override;

private:
    std::string page_;
    std::function<void(const fs::path&)> relance_;
    std::function<void()> quotidien_;
    guint source_ = 0;
};

// The update controller as the menus see it.
class BlocageMisesAJour final : public Blocage {
public:
    explicit BlocageMisesAJour(const MisesAJour& m) : m_(m) {}
    bool bloque() const override { return m_.bloque(); }

private:
    const MisesAJour& m_;
};

// What the executable tells its updater: the feed's address, the public key (Base64) that
// signs the feed and the archives, and its own build version.
struct ParametresMiseAJour {
    std::string flux;
    std::string cle;
    std::string version;
};

// Launch step 8: starts MisesAJour::partage() at the executable's build version on the main
// window with the veil, the updater's window and Kavelo's updater (the executable's feed and
// key, its folder as the install folder, the user's cache folder for downloads).
// `sauvegarder` is the desk backup the veil offers, `changement` is called when the blocking
// changes (the menus). Everything made here lives until the process ends. When an installed
// update asks for a relaunch, the application's Quit runs (with its flush) and
// relanceDemandee() then names the new executable, which main() starts in place of this process.
void demarrerMisesAJour(GtkWindow* fenetre, Langue langue, const ParametresMiseAJour& parametres,
                        std::function<void()> sauvegarder, std::function<void()> changement);
const std::optional<fs::path>& relanceDemandee();

} // namespace kavelo
