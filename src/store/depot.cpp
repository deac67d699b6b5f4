#include "depot.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "etat.h"
#include "fichiers.h"
#include "texte.h"

namespace kavelo {

namespace {

constexpr std::string_view echecSauvegarde = "window.__echecSauvegarde && window.__echecSauvegarde()";
constexpr std::string_view echecCopie = "window.__echecCopie && window.__echecCopie()";
constexpr std::string_view noteEtatPerdu = "window.__etatPerdu = true;";

constexpr auto dixMinutes = std::chrono::seconds(600);
constexpr auto deuxJours = std::chrono::seconds(172'800);
constexpr auto trenteJours = std::chrono::seconds(2'592'000);
constexpr size_t copiesRecentes = 20;

bool finitPar(std::string_view texte, std::string_view fin) {
    return texte.size() >= fin.size() && texte.substr(texte.size() - fin.size()) == fin;
}
bool commencePar(std::string_view texte, std::string_view debut) { return texte.substr(0, debut.size()) == debut; }

} // namespace

bool Copie::immediate() const { return finitPar(chemin.filename().string(), "-avant.json"); }

void Depot::executer(std::string_view script) const {
    if (page_) page_->executer(script);
}

// ---------------------------------------------------------------------------------------
// Saving the state

void Depot::sauverEtat(std::string texte) {
    auto refuser = [this] { journal_.journal("enregistrement refusé : ce n'est pas un état"); };
    if (texte.empty() || texte.front() != '{' || texte.back() != '}') return refuser();
    if (texte.size() > tailleMaxEtat) return refuser();
    if (!etatValide(texte)) return refuser();

    garderAncienne();

    Resultat r = ecrireAtomique(dossiers_.fichierEtat(), texte, 0600);
    if (!r.ok()) {
        journal_.journal("écriture de etat.json impossible : " + r.erreur);
        executer(echecSauvegarde);
        return;
    }
    std::error_code ec;
    fs::permissions(dossiers_.fichierEtat(), fs::perms::owner_read | fs::perms::owner_write, ec);
}

// ---------------------------------------------------------------------------------------
// Safety copies

bool Depot::ecrireCopie(std::string_view octets, const fs::path& vers) const {
    if (octets.empty()) return false;
    struct stat st {};
    // The copy of that minute (or second) is already there: an existing copy is never rewritten.
    if (::lstat(vers.c_str(), &st) == 0) return true;
    Resultat r = ecrireAtomique(vers, octets, 0600);
    if (!r.ok()) {
        // A complete copy that only missed the folder's flush is kept: it is still the
        // user's data. Anything else at the destination is a partial file.
        std::error_code ec;
        if (!r.remplace) fs::remove(vers, ec);
        journal_.journal("copie de sécurité impossible : " + r.erreur);
        return false;
    }
    std::error_code ec;
    fs::permissions(vers, fs::perms::owner_read | fs::perms::owner_write, ec);
    return true;
}

void Depot::garderAncienne() const {
    std::error_code ec;
    fs::path etat = dossiers_.fichierEtat();
    if (!fs::exists(etat, ec)) return;
    auto copies = anciennes();
    auto reguliere = std::find_if(copies.begin(), copies.end(), [](const Copie& c) { return !c.immediate(); });
    if (reguliere != copies.end() && reguliere->date &&
        horloge_.maintenant() - *reguliere->date < dixMinutes)
        return;
    auto octets = lireFichier(etat);
    if (!octets) return;
    // A damaged file is never copied.
    if (!etatValide(*octets)) return;
    (void)ecrireCopie(*octets, dossiers_.dossierAnciennes() /
                                   ("etat-" + horodatage("yyyyMMdd-HHmm", horloge_.maintenant()) + ".json"));
    elaguer();
}

void Depot::copieImmediate(const std::optional<std::string>& texte) const {
    fs::path vers = dossiers_.dossierAnciennes() /
                    ("etat-" + horodatage("yyyyMMdd-HHmmss", horloge_.maintenant()) + "-avant.json");
    bool reussi = false;
    if (texte && !texte->empty() && texte->size() <= tailleMaxEtat && utf8Valide(*texte) &&
        etatValide(std::string_view(*texte))) {
        reussi = ecrireCopie(*texte, vers);
    } else if (auto octets = lireFichier(dossiers_.fichierEtat())) {
        // The page had nothing usable to give: the state on disk is copied as it is.
        reussi = ecrireCopie(*octets, vers);
    }
    if (!reussi) executer(echecCopie);
    elaguer();
}

std::vector<Copie> Depot::anciennes() const {
    std::vector<Copie> copies;
    std::error_code ec;
    fs::directory_iterator it(dossiers_.dossierAnciennes(), ec);
    if (ec) return copies;
    for (const auto& entree : it) {
        const fs::path& chemin = entree.path();
        std::string nom = chemin.filename().string();
        if (!commencePar(nom, "etat-") || chemin.extension() != ".json") continue;
        struct stat st {};
        if (::lstat(chemin.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) continue;
        copies.push_back({chemin, dateModification(chemin)});
    }
    std::stable_sort(copies.begin(), copies.end(), [](const Copie& a, const Copie& b) {
        return a.date.value_or(Instant::min()) > b.date.value_or(Instant::min());
    });
    return copies;
}

void Depot::elaguer() const {
    fs::path dossier = dossiers_.dossierAnciennes();
    // Broken entries first: anything named like a copy that holds nothing.
    {
        std::error_code ec;
        fs::directory_iterator it(dossier, ec);
        std::vector<fs::path> casses;
        if (!ec) {
            for (const auto& entree : it) {
                if (!commencePar(entree.path().filename().string(), "etat-")) continue;
                struct stat st {};
                if (::lstat(entree.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size == 0)
                    casses.push_back(entree.path());
            }
        }
        // remove() takes an empty folder but never a folder with something inside.
        for (const auto& p : casses) ::remove(p.c_str());
    }

    auto copies = anciennes();
    Instant maintenant = horloge_.maintenant();
    std::vector<bool> garder(copies.size(), false);
    for (size_t i = 0; i < copies.size() && i < copiesRecentes; ++i) garder[i] = true;
    std::set<std::string> heures;
    std::set<std::string> jours;
    for (size_t i = 0; i < copies.size(); ++i) {
        const Copie& c = copies[i];
        Instant date = c.date.value_or(Instant::min());
        // A copy without a date is as old as can be.
        auto age = c.date ? maintenant - date : Instant::duration::max();
        if (c.immediate()) {
            if (age < trenteJours) garder[i] = true;
            continue;
        }
        if (age < deuxJours && heures.insert(horodatage("yyyyMMddHH", date)).second) garder[i] = true;
        if (age < trenteJours && jours.insert(horodatage("yyyyMMdd", date)).second) garder[i] = true;
    }
    for (size_t i = 0; i < copies.size(); ++i) {
        if (garder[i]) continue;
        std::error_code ec;
        fs::remove(copies[i].chemin, ec);
    }
}

// ---------------------------------------------------------------------------------------
// Start-up check and recovery

fs::path Depot::mettreDeCote() const {
    const fs::path& dossier = dossiers_.dossierDonnees();
    std::string base = "etat-illisible-" + horodatage("yyyyMMdd-HHmmss", horloge_.maintenant());
    fs::path cible = dossier / (base + ".json");
    fs::path etat = dossiers_.fichierEtat();
    // Never over an earlier set-aside file of the same second: that one is the user's data too.
    int n = 2;
    while (::renameat2(AT_FDCWD, etat.c_str(), AT_FDCWD, cible.c_str(), RENAME_NOREPLACE) != 0) {
        int erreur = errno;
        if (erreur == EEXIST) {
            cible = dossier / (base + "-" + std::to_string(n++) + ".json");
            continue;
        }
        journal_.journal("mise de côté impossible : " + Resultat::echec(erreur).erreur);
        return cible;
    }
    (void)synchroniserDossier(dossier);
    return cible;
}

void Depot::verifierDepart(Alertes& alertes) {
    fs::path etat = dossiers_.fichierEtat();
    auto octets = lireFichier(etat);
    if (!octets || octets->empty()) return;
    if (etatValide(*octets)) return;
    octets.reset();

    fs::path deCote = mettreDeCote();
    journal_.journal("etat.json illisible, mis de côté : " + deCote.filename().string());

    Alerte alerte;
    alerte.message = "Votre fichier de données est abîmé.";

    std::optional<Copie> choisie;
    std::optional<std::string> contenu;
    for (const Copie& c : anciennes()) {
        auto lu = lireFichier(c.chemin);
        if (!lu || !etatValide(*lu)) continue;
        choisie = c;
        // Read again just before offering it, as the file may have changed meanwhile.
        contenu = lireFichier(c.chemin);
        break;
    }
    if (!choisie || !contenu) {
        alerte.informatif = "Kavelo l’a mis de côté, rien n’est effacé : « " + deCote.filename().string() +
                            " », dans le dossier de vos données. Aucune copie de sécurité lisible n’a été "
                            "trouvée. Si vous avez sauvegardé votre bureau, reprenez ce fichier dans Réglages, "
                            "Reprendre une sauvegarde.";
        alerte.boutons = {"D’accord"};
        alertes.montrer(alerte);
        noteDepart = std::string(noteEtatPerdu);
        return;
    }

    std::string date = dateLisible(choisie->date.value_or(horloge_.maintenant()));
    alerte.informatif = "Kavelo l’a mis de côté, rien n’est effacé. Votre copie de sécurité la plus récente "
                        "date du " + date + ". Voulez-vous la reprendre ?";
    alerte.boutons = {"Reprendre cette copie", "Commencer avec un bureau vide"};
    if (alertes.montrer(alerte) != 1000) {
        noteDepart = std::string(noteEtatPerdu);
        return;
    }
    Resultat r = ecrireAtomique(etat, *contenu, 0600);
    if (!r.ok()) {
        journal_.journal("reprise impossible : " + r.erreur);
        noteDepart = std::string(noteEtatPerdu);
        return;
    }
    std::error_code ec;
    fs::permissions(etat, fs::perms::owner_read | fs::perms::owner_write, ec);
    journal_.journal("copie reprise : " + choisie->chemin.filename().string());
    noteDepart = "window.__etatRepris = " + litteralJS(date).value_or("\"\"") + ";";
}

std::string Depot::scriptEtat() {
    std::string note = noteDepart.value_or("");
    noteDepart.reset();
    auto octets = lireFichier(dossiers_.fichierEtat());
    if (!octets || octets->empty()) return "window.__etatInitial = null;" + note;
    if (etatValide(*octets)) {
        if (auto lit = litteralJS(*octets)) return "window.__etatInitial = JSON.parse(" + *lit + ");" + note;
    }
    octets.reset();
    fs::path deCote = mettreDeCote();
    journal_.journal("etat.json illisible au chargement, mis de côté : " + deCote.filename().string());
    return "window.__etatInitial = null; window.__etatPerdu = true;";
}

} // namespace kavelo
