#include "depot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <utility>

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


// The script that gives the page its state, the value JSON.parse makes of the text. A JSON
// text is also a script expression of the same value, which the engine reads at the speed
// of JSON.parse, whereas the same text as a string literal is lexed first, then parsed: on
// a state of 100 MB that is seconds of start-up. One thing reads differently in a script:
// a member named "__proto__" sets the object's prototype instead of being a member. A text
// that holds that name, or an escape that could spell it, goes through JSON.parse.
// `avant` and `apres` are built into the same text, which is copied nowhere else.
std::optional<std::string> scriptDeLEtat(std::string_view texte, std::string_view avant, std::string_view apres) {
    std::string script;
    if (texte.find("__proto__") == std::string_view::npos && texte.find("\\u00") == std::string_view::npos) {
        script.reserve(avant.size() + texte.size() + apres.size() + 32);
        script.append(avant).append("window.__etatInitial = ").append(texte).append(";").append(apres);
        return script;
    }
    auto lit = litteralJS(texte);
    if (!lit) return std::nullopt;
    script.reserve(avant.size() + lit->size() + apres.size() + 48);
    script.append(avant).append("window.__etatInitial = JSON.parse(").append(*lit).append(");").append(apres);
    return script;
}

// The same inode, size and content change time: what a link made or removed leaves alone.
bool memeInode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Whether a file's status shows the very file read earlier, unchanged: memeInode, and the
// same status change time (which cannot be set back by anyone).
bool memeFichier(const struct stat& a, const struct stat& b) {
    return memeInode(a, b) && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

} // namespace

bool Copie::immediate() const { return finitPar(chemin.filename().string(), "-avant.json"); }

void Depot::executer(std::string_view script) const {
    if (page_) page_->executer(script);
}

bool Depot::etatIntouchable() {
    if (!intouchable_) return false;
    struct stat st {};
    // Once the user has moved the file away, nothing is left to protect.
    if (::lstat(dossiers_.fichierEtat().c_str(), &st) != 0 && errno == ENOENT) intouchable_ = false;
    return intouchable_;
}

namespace {

// Whether a save would take a regular safety copy of the state it replaces, as far as the
// names and dates of the files tell: the state is there, and no regular copy is younger
// than ten minutes (immediate copies do not count, nor a copy whose date cannot be read).
bool copieReguliereDue(const Depot& depot, const fs::path& etat, Instant maintenant) {
    std::error_code ec;
    // Checked first: listing the copies creates their folder when it is missing.
    if (!fs::exists(etat, ec)) return false;
    auto copies = depot.anciennes();
    auto reguliere = std::find_if(copies.begin(), copies.end(), [](const Copie& c) { return !c.immediate(); });
    return reguliere == copies.end() || !reguliere->date || maintenant - *reguliere->date >= dixMinutes;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Saving the state

void Depot::sauverEtat(std::string texte) {
    if (lectureSeule_) {
        journal_.journal("enregistrement refusé : le dossier des données ne peut pas être écrit");
        executer(echecSauvegarde);
        return;
    }
    if (etatIntouchable()) {
        journal_.journal("enregistrement refusé, etat.json gardé en place : " + dossiers_.fichierEtat().string());
        executer(echecSauvegarde);
        return;
    }
    auto refuser = [this] { journal_.journal("enregistrement refusé : ce n'est pas un état"); };
    if (texte.empty() || texte.front() != '{' || texte.back() != '}') return refuser();
    if (texte.size() > tailleMaxEtat) return refuser();

    Resultat r;
    if (copieReguliereDue(*this, dossiers_.fichierEtat(), horloge_.maintenant())) {
        // A safety copy of the state being replaced may be taken, and only for a valid text:
        // the text is checked whole before anything else, and the copy gets the disk's room
        // before the new text does.
        if (!etatValide(texte)) return refuser();
        garderAncienne();
        r = ecrireAtomique(dossiers_.fichierEtat(), texte, 0600);
    } else {
        // The usual save, with no copy to take: the text is checked on a worker thread while
        // it is written beside etat.json, and takes its place only once found valid.
        EcritureVerifiee e = ecrireAtomiqueVerifiee(dossiers_.fichierEtat(), texte, 0600, etatValide);
        if (!e.valide) return refuser();
        r = std::move(e.ecriture);
    }
    if (!r.ok()) {
        journal_.journal("écriture de etat.json impossible : " + r.erreur);
        executer(echecSauvegarde);
        return;
    }
    std::error_code ec;
    fs::permissions(dossiers_.fichierEtat(), fs::perms::owner_read | fs::perms::owner_write, ec);
    // The text was found valid before it took the file's place.
    struct stat statut {};
    if (::stat(dossiers_.fichierEtat().c_str(), &statut) == 0) connu_ = statut;
    else connu_.reset();
}

// ---------------------------------------------------------------------------------------
// Safety copies

bool Depot::ecrireCopie(std::string_view octets, const fs::path& dossier, const std::string& debut,
                        std::string_view fin) const {
    if (octets.empty()) return false;
    // The name of that minute (or second) may be taken: by this very copy (the same bytes),
    // which is not written twice, or by another state, when the clock went back an hour or
    // two saves fell in one second. An existing copy is never rewritten: the next free name
    // ("…-2", "…-3", …) takes this one.
    fs::path vers;
    for (int n = 1;; ++n) {
        vers = dossier / (debut + (n == 1 ? std::string() : "-" + std::to_string(n)) + std::string(fin));
        struct stat st {};
        if (::lstat(vers.c_str(), &st) != 0) break;
        if (S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == octets.size()) {
            auto present = lireFichier(vers);
            if (present && *present == octets) return true;
        }
        if (n == 1000) {
            journal_.journal("copie de sécurité impossible : aucun nom libre pour " + debut + std::string(fin));
            return false;
        }
    }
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
    fs::path etat = dossiers_.fichierEtat();
    if (!copieReguliereDue(*this, etat, horloge_.maintenant())) return;
    auto octets = lireFichier(etat);
    if (!octets) return;
    // A damaged file is never copied.
    if (!etatValide(*octets)) return;
    (void)ecrireCopie(*octets, dossiers_.dossierAnciennes(), "etat-" + horodatage("yyyyMMdd-HHmm", horloge_.maintenant()),
                      ".json");
    elaguer();
}

void Depot::copieImmediate(const std::optional<std::string>& texte) const {
    if (lectureSeule_) {
        executer(echecCopie);
        return;
    }
    const fs::path dossier = dossiers_.dossierAnciennes();
    const std::string debut = "etat-" + horodatage("yyyyMMdd-HHmmss", horloge_.maintenant());
    bool reussi = false;
    if (texte && !texte->empty() && texte->size() <= tailleMaxEtat && utf8Valide(*texte) &&
        etatValide(std::string_view(*texte))) {
        reussi = ecrireCopie(*texte, dossier, debut, "-avant.json");
    } else if (auto octets = lireFichier(dossiers_.fichierEtat())) {
        // The page had nothing usable to give: the state on disk is copied as it is.
        reussi = ecrireCopie(*octets, dossier, debut, "-avant.json");
    }
    if (!reussi) executer(echecCopie);
    elaguer();
}

std::vector<Copie> listerCopies(const fs::path& dossier) {
    std::vector<Copie> copies;
    std::error_code ec;
    fs::directory_iterator it(dossier, ec);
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

std::vector<Copie> Depot::anciennes() const { return listerCopies(dossiers_.dossierAnciennes()); }

void elaguerCopies(const fs::path& dossier, Instant maintenant) {
    // Broken entries first: anything named like a copy that holds nothing. A copy being
    // written is an empty temporary file for a moment, perhaps while this runs on its worker:
    // temporary files are left to the sweep at start, which takes them once an hour old.
    {
        std::error_code ec;
        fs::directory_iterator it(dossier, ec);
        std::vector<fs::path> casses;
        if (!ec) {
            for (const auto& entree : it) {
                const std::string nom = entree.path().filename().string();
                if (!commencePar(nom, "etat-") || estProvisoireDeCopie(nom)) continue;
                struct stat st {};
                if (::lstat(entree.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size == 0)
                    casses.push_back(entree.path());
            }
        }
        // remove() takes an empty folder but never a folder with something inside.
        for (const auto& p : casses) (void)::remove(p.c_str());
    }

    auto copies = listerCopies(dossier);
    std::vector<bool> garder(copies.size(), false);
    for (size_t i = 0; i < copies.size() && i < copiesRecentes; ++i) garder[i] = true;
    std::set<long long> heures;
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
        // Hours are real hours: on the night the clock goes back, 02:00–03:00 happens twice and
        // holds two hours of work. Days are the user's calendar days.
        const auto heure = std::chrono::duration_cast<std::chrono::hours>(date.time_since_epoch()).count();
        if (age < deuxJours && heures.insert(heure).second) garder[i] = true;
        if (age < trenteJours && jours.insert(horodatage("yyyyMMdd", date)).second) garder[i] = true;
    }
    for (size_t i = 0; i < copies.size(); ++i) {
        if (garder[i]) continue;
        std::error_code ec;
        fs::remove(copies[i].chemin, ec);
    }
}

void Depot::elaguer() const {
    const fs::path dossier = dossiers_.dossierAnciennes();
    const Instant maintenant = horloge_.maintenant();
    if (!fond_) return elaguerCopies(dossier, maintenant);
    if (elagage_->enCours) {
        elagage_->encore = true;
        return;
    }
    elagage_->enCours = true;
    std::weak_ptr<Elagage> suivi = elagage_;
    fond_->lancer([dossier, maintenant] { elaguerCopies(dossier, maintenant); },
                  [this, suivi] {
                      auto e = suivi.lock();
                      if (!e) return; // the store is gone
                      e->enCours = false;
                      if (std::exchange(e->encore, false)) elaguer();
                  });
}

// ---------------------------------------------------------------------------------------
// Start-up check and recovery

std::optional<fs::path> Depot::mettreDeCote() const {
    const fs::path& dossier = dossiers_.dossierDonnees();
    std::string base = "etat-illisible-" + horodatage("yyyyMMdd-HHmmss", horloge_.maintenant());
    fs::path cible = dossier / (base + ".json");
    fs::path etat = dossiers_.fichierEtat();
    // Never over an earlier set-aside file of the same second: that one is the user's data too.
    int n = 2;
    for (int erreur; (erreur = deplacerSansEcraser(etat, cible)) != 0;) {
        if (erreur == EEXIST) {
            cible = dossier / (base + "-" + std::to_string(n++) + ".json");
            continue;
        }
        journal_.journal("mise de côté impossible : " + Resultat::echec(erreur).erreur);
        return std::nullopt;
    }
    (void)synchroniserDossier(dossier);
    // A crash loop would leave one for each start: the newest twenty are kept.
    const std::vector<fs::path> misDeCote = listerMisDeCote();
    for (size_t i = misDeCoteGardes; i < misDeCote.size(); ++i)
        if (misDeCote[i] != cible) (void)::unlink(misDeCote[i].c_str());
    return cible;
}

std::vector<fs::path> Depot::listerMisDeCote() const {
    std::vector<std::pair<Instant, fs::path>> trouves;
    std::error_code ec;
    for (fs::directory_iterator it(dossiers_.dossierDonnees(), ec), fin; !ec && it != fin; it.increment(ec)) {
        const std::string nom = it->path().filename().string();
        struct stat st {};
        if (!commencePar(nom, "etat-illisible-") || it->path().extension() != ".json" ||
            ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        trouves.emplace_back(dateModification(it->path()).value_or(Instant::min()), it->path());
    }
    std::stable_sort(trouves.begin(), trouves.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> r;
    r.reserve(trouves.size());
    for (auto& [date, chemin] : trouves) r.push_back(std::move(chemin));
    return r;
}

Depot::Lecture Depot::lireEtat(const fs::path& etat, std::string avant) {
    Lecture lu;
    lu.octets = lireFichier(etat, lu.erreur, &lu.statut);
    lu.valide = lu.octets && (lu.octets->empty() || etatValide(*lu.octets));
    if (lu.valide && lu.octets->size() >= seuilFichierPage) {
        lu.grand = true;
        lu.octets.reset();
    } else if (lu.valide && !lu.octets->empty()) {
        lu.script = scriptDeLEtat(*lu.octets, avant, {});
        if (lu.script) lu.octets.reset();
    }
    lu.avant = std::move(avant);
    return lu;
}

void Depot::verifierDepart(Alertes& alertes) { verifierDepart(alertes, lireEtat(dossiers_.fichierEtat(), {})); }

void Depot::verifierDepart(Alertes& alertes, Lecture lecture) {
    fs::path etat = dossiers_.fichierEtat();
    const fs::path marque = dossiers_.dossierDonnees() / nomDepartAbime;
    const int erreur = lecture.erreur;
    // A damaged start whose alert got no answer (the process ended while it waited): the
    // file was set aside, and the same alert, with the same offer, is shown again.
    std::optional<std::string> enAttente;
    if (!lecture.valide && !lecture.octets && erreur == ENOENT) {
        enAttente = lireFichier(marque);
        // Only a missing file is a first start.
        if (!enAttente) return;
    }
    // One that is there but cannot be read is the user's all the same: it is treated as a
    // damaged one, and no save may replace it.
    if (lecture.valide) {
        (void)::unlink(marque.c_str()); // an answer was given and its state written
        if (lecture.script || lecture.grand) luAuDepart_ = std::move(lecture);
        return;
    }
    const bool illisible = enAttente ? *enAttente == "illisible" : !lecture.octets;
    lecture.octets.reset();
    if (illisible && !enAttente) journal_.journal("lecture de etat.json impossible : " + Resultat::echec(erreur).erreur);

    Alerte alerte;
    alerte.message = illisible ? "Votre fichier de données n’a pas pu être lu." : "Votre fichier de données est abîmé.";

    // What this start found is on disk before anything moves, so that no end of the
    // process can turn it into a first start; the mark goes once the alert is answered.
    if (!enAttente) (void)ecrireAtomique(marque, illisible ? "illisible" : "abime", 0600);
    const auto repondu = [&marque] { (void)::unlink(marque.c_str()); };
    std::optional<fs::path> deCote;
    if (enAttente) {
        const std::vector<fs::path> misDeCote = listerMisDeCote();
        if (misDeCote.empty()) { // the set-aside file has gone since: nothing is left to offer it for
            repondu();
            return;
        }
        deCote = misDeCote.front();
        journal_.journal("l’alerte du départ précédent est restée sans réponse, elle est reposée");
    } else {
        deCote = mettreDeCote();
    }
    if (!deCote) {
        // The file stays where it is, so the alert names that place; taking a copy back would
        // replace it, so none is offered.
        intouchable_ = true;
        journal_.journal("etat.json illisible, gardé en place : " + etat.string());
        alerte.informatif = "Kavelo n’a pas pu le mettre de côté. Pour ne rien effacer, il le laisse à sa place et "
                            "n’enregistrera rien tant qu’il s’y trouve : « " + etat.string() +
                            " ». Déplacez ce fichier hors de ce dossier, puis relancez Kavelo.";
        alerte.boutons = {"D’accord"};
        repondu(); // the file is still in place: the next start finds it again
        alertes.montrer(alerte);
        noteDepart = std::string(noteEtatPerdu);
        return;
    }
    if (!enAttente) journal_.journal("etat.json illisible, mis de côté : " + deCote->filename().string());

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
        alerte.informatif = "Kavelo l’a mis de côté, rien n’est effacé : « " + deCote->filename().string() +
                            " », dans le dossier de vos données. Aucune copie de sécurité lisible n’a été "
                            "trouvée. Si vous avez sauvegardé votre bureau, reprenez ce fichier dans Réglages, "
                            "Reprendre une sauvegarde.";
        alerte.boutons = {"D’accord"};
        alertes.montrer(alerte);
        repondu();
        noteDepart = std::string(noteEtatPerdu);
        return;
    }

    std::string date = dateLisible(choisie->date.value_or(horloge_.maintenant()));
    alerte.informatif = "Kavelo l’a mis de côté, rien n’est effacé. Votre copie de sécurité la plus récente "
                        "date du " + date + ". Voulez-vous la reprendre ?";
    alerte.boutons = {"Reprendre cette copie", "Commencer avec un bureau vide"};
    if (alertes.montrer(alerte) != 1000) {
        repondu();
        noteDepart = std::string(noteEtatPerdu);
        return;
    }
    Resultat r = ecrireAtomique(etat, *contenu, 0600);
    // A copy that only missed the folder's flush is complete under its new name: it is taken
    // back. Its original stays in the copies folder, so a power loss cannot lose it either.
    if (!r.ok() && !r.remplace) {
        journal_.journal("reprise impossible : " + r.erreur);
        noteDepart = std::string(noteEtatPerdu);
        return;
    }
    repondu();
    std::error_code ec;
    fs::permissions(etat, fs::perms::owner_read | fs::perms::owner_write, ec);
    journal_.journal("copie reprise : " + choisie->chemin.filename().string());
    noteDepart = "window.__etatRepris = " + litteralJS(date).value_or("\"\"") + ";";
}

std::string Depot::scriptEtat(std::string_view avant) {
    constexpr std::string_view perdu = "window.__etatInitial = null; window.__etatPerdu = true;";
    std::string note = noteDepart.value_or("");
    noteDepart.reset();
    // The load this script is for replaces the one an earlier file was for.
    if (fichierDonne_) oublierPage();
    if (luAuDepart_) {
        Lecture lu = std::move(*luAuDepart_);
        luAuDepart_.reset();
        struct stat statut {};
        if (::stat(dossiers_.fichierEtat().c_str(), &statut) == 0 && memeFichier(statut, lu.statut)) {
            connu_ = lu.statut;
            if (lu.script && lu.avant == avant && note.empty()) {
                intouchable_ = false;
                return std::move(*lu.script);
            }
        }
    }
    if (auto script = scriptParFichier(avant, note)) {
        intouchable_ = false;
        return std::move(*script);
    }
    int erreur = 0;
    struct stat statut {};
    auto octets = lireFichier(dossiers_.fichierEtat(), erreur, &statut);
    if ((!octets && erreur == ENOENT) || (octets && octets->empty())) {
        intouchable_ = false;
        return std::string(avant) + "window.__etatInitial = null;" + note;
    }
    if (octets && etatValide(*octets)) {
        connu_ = statut;
        if (auto script = scriptDeLEtat(*octets, avant, note)) {
            // The page now holds what the file holds: its saves may replace it.
            intouchable_ = false;
            return std::move(*script);
        }
    }
    // Damaged or unreadable at load time. A file already left in place, at start or at an
    // earlier load, is not tried again at every load: the user has been told at start.
    if (intouchable_) return std::string(avant) + std::string(perdu);
    if (!octets) journal_.journal("lecture de etat.json impossible : " + Resultat::echec(erreur).erreur);
    octets.reset();
    auto deCote = mettreDeCote();
    if (!deCote) {
        intouchable_ = true;
        journal_.journal("etat.json illisible au chargement, gardé en place : " + dossiers_.fichierEtat().string());
        return std::string(avant) + std::string(perdu);
    }
    journal_.journal("etat.json illisible au chargement, mis de côté : " + deCote->filename().string());
    return std::string(avant) + std::string(perdu);
}

std::optional<std::string> Depot::scriptParFichier(std::string_view avant, std::string_view note) {
    if (std::exchange(sansFichierPage_, false) || !connu_) return std::nullopt;
    const fs::path etat = dossiers_.fichierEtat();
    struct stat statut {};
    if (::stat(etat.c_str(), &statut) != 0 || !memeFichier(statut, *connu_) ||
        static_cast<size_t>(statut.st_size) < seuilFichierPage)
        return std::nullopt;
    // Anything left there by a load that was cut short.
    oublierPage();
    const std::string nom = "etat-" + std::to_string(++numeroPage_) + ".json";
    const fs::path lien = dossierPage() / nom;
    // Without hard links (FAT, some FUSE file systems) the state goes into the script.
    if (::link(etat.c_str(), lien.c_str()) != 0) return std::nullopt;
    // The link must be the very file found unchanged (not one that replaced it in between);
    // it changed only the file's status time.
    struct stat lie {};
    if (::stat(lien.c_str(), &lie) != 0 || !memeInode(lie, statut)) {
        ::unlink(lien.c_str());
        return std::nullopt;
    }
    connu_ = lie;
    fichierDonne_ = true;
    std::string script(avant);
    script.append("window.__etatInitial = __kaveloEtat(").append(*litteralJS(nom)).append(");").append(note);
    return script;
}

fs::path Depot::dossierPage() const {
    fs::path page = dossiers_.dossierPage();
    for (const auto& nom : dossiers_.prendrePagesEcartees())
        journal_.journal("le dossier page n’était pas un dossier de Kavelo, mis de côté : " + nom);
    return page;
}

void Depot::oublierPage() {
    fichierDonne_ = false;
    // Removing a link to etat.json changes its status time: a file known valid stays known.
    const fs::path etat = dossiers_.fichierEtat();
    struct stat avant {};
    const bool connu = connu_ && ::stat(etat.c_str(), &avant) == 0 && memeFichier(avant, *connu_);
    // Only the links this shell makes there ("etat-<n>.json", regular files), through the
    // folder itself, never a link in its place: nothing else is ever removed.
    const int dossier = ::open(dossierPage().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dossier >= 0) {
        if (DIR* d = ::fdopendir(::dup(dossier))) {
            std::vector<std::string> noms;
            while (const dirent* e = ::readdir(d)) {
                const std::string_view nom = e->d_name;
                if (nom.size() <= 10 || !commencePar(nom, "etat-") || !finitPar(nom, ".json")) continue;
                const std::string_view numero = nom.substr(5, nom.size() - 10);
                if (numero.find_first_not_of("0123456789") != std::string_view::npos) continue;
                struct stat st {};
                if (::fstatat(dossier, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                    noms.emplace_back(nom);
            }
            ::closedir(d);
            for (const auto& nom : noms) (void)::unlinkat(dossier, nom.c_str(), 0);
        }
        ::close(dossier);
    }
    struct stat apres {};
    if (connu && ::stat(etat.c_str(), &apres) == 0 && memeInode(apres, avant)) connu_ = apres;
}

bool Depot::pageSansEtat() {
    if (!fichierDonne_) return false;
    journal_.journal("la page n’a pas pu lire son état, rechargement");
    intouchable_ = true;
    sansFichierPage_ = true;
    oublierPage();
    return true;
}

} // namespace kavelo
