#include "mises_a_jour.h"

#include "kavelo/config.h"
#include "versions.h"

namespace kavelo {

MisesAJour::MisesAJour(Reglages& reglages, std::string versionCourante)
    : reglages_(reglages), vivant_(std::make_shared<MisesAJour*>(this)) {
    poserVersionCourante(std::move(versionCourante));
}

MisesAJour::~MisesAJour() = default;

MisesAJour& MisesAJour::partage() {
    static ReglagesFichier reglages(ReglagesFichier::fichierSysteme());
    static MisesAJour instance(reglages, {});
    return instance;
}

void MisesAJour::poserVersionCourante(std::string version) {
    versionCourante_ = version.empty() ? "0" : std::move(version);
}

std::string MisesAJour::pageTelechargement() { return std::string("https://") + KAVELO_SITE_HOST + "/telecharger"; }

bool MisesAJour::plusAncienne(std::string_view a, std::string_view que) { return kavelo::plusAncienne(a, que); }

void MisesAJour::demarrer(std::unique_ptr<FenetreVoile> fenetre, std::function<void()> sauvegarder,
                          const Fabrique& fabrique) {
    fenetre_ = std::move(fenetre);
    sauvegarder_ = std::move(sauvegarder);
    controleur_ = fabrique ? fabrique(*this) : nullptr;
    if (controleur_) controleur_->activerAutomatique();
    verifierBlocage();
    if (controleur_) controleur_->rechercherEnFond();
}

void MisesAJour::verifierBlocage() {
    const std::optional<std::string> requise = reglages_.lire(cleRequise);
    if (requise && plusAncienne(versionCourante_, *requise)) {
        if (voile_) return;
        if (!fenetre_ || !fenetre_->presente()) return;
        poserVoile();
        return;
    }
    if (requise) reglages_.retirer(cleRequise);
    if (voile_ && fenetre_) fenetre_->retirerVoile();
    const bool change = voile_;
    voile_ = false;
    if (change && changement_) changement_();
}

void MisesAJour::poserVoile() {
    std::weak_ptr<MisesAJour*> faible = vivant_;
    auto installer = [faible] {
        if (auto moi = faible.lock(); moi && (*moi)->controleur_) (*moi)->controleur_->rechercherPourUtilisateur();
    };
    auto sauvegarder = [faible] {
        if (auto moi = faible.lock(); moi && (*moi)->sauvegarder_) (*moi)->sauvegarder_();
    };
    fenetre_->poserVoile(std::move(installer), std::move(sauvegarder));
    voile_ = true;
    if (changement_) changement_();
}

void MisesAJour::rechercher() {
    if (controleur_) controleur_->rechercherPourUtilisateur();
}

void MisesAJour::miseAJourTrouvee(bool critique, const std::optional<std::string>& version) {
    if (critique) reglages_.ecrire(cleRequise, version.value_or(""));
    else reglages_.retirer(cleRequise);
    verifierBlocage();
}

void MisesAJour::aucuneMiseAJour() {
    reglages_.retirer(cleRequise);
    verifierBlocage();
}

void MisesAJour::abandon(const std::string&) {
    if (voile_ && fenetre_) fenetre_->montrerSecours();
}

// A failed download is, for the veil, a failed check.
void MisesAJour::echecTelechargement(const std::string& raison) { abandon(raison); }

} // namespace kavelo
