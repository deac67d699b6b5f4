#include "dossiers.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <glib.h>

#include "fichiers.h"
#include "texte.h"

namespace kavelo {

namespace {

// Creates the folder and whatever of its parents is missing, and flushes the parent of each
// folder it creates: without that, a crash soon after the first start could lose the new
// folder together with the first state saved in it, however durable that file's own write.
void creerDurable(const fs::path& chemin, std::error_code& ec) {
    std::vector<fs::path> manquants;
    for (fs::path p = chemin; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        manquants.push_back(p);
        if (p == p.parent_path()) break;
    }
    ec.clear();
    for (auto it = manquants.rbegin(); it != manquants.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) {
            ec.assign(errno, std::generic_category());
            return;
        }
        (void)synchroniserDossier(it->parent_path());
    }
}

void creerDossier(const fs::path& chemin, fs::perms droits) {
    std::error_code ec;
    if (fs::exists(chemin, ec)) return;
    creerDurable(chemin, ec);
    if (!ec) fs::permissions(chemin, droits, ec);
}

bool commencePar(std::string_view texte, std::string_view debut) { return texte.substr(0, debut.size()) == debut; }

// Sweeps one folder: entries whose name satisfies the test and that are older than an hour.
template <typename Test>
void balayer(const fs::path& dossier, Instant maintenant, Test estTemporaire) {
    std::error_code ec;
    fs::directory_iterator it(dossier, ec);
    if (ec) return;
    for (const auto& entree : it) {
        std::string nom = entree.path().filename().string();
        if (!estTemporaire(nom)) continue;
        Instant date = dateModification(entree.path()).value_or(Instant::min());
        if (date == Instant::min() || maintenant - date > std::chrono::seconds(3600)) {
            std::error_code ignore;
            fs::remove(entree.path(), ignore);
        }
    }
}

} // namespace

Dossiers::Dossiers(fs::path support, fs::path documents)
    : support_(std::move(support)), documents_(std::move(documents)) {}

Dossiers Dossiers::systeme() {
    fs::path support = g_get_user_data_dir();
    const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    fs::path documents = docs ? fs::path(docs) : fs::path(g_get_home_dir()) / "Documents";
    return Dossiers(support, documents);
}

const fs::path& Dossiers::dossierDonnees() const {
    std::call_once(donneesFait_, [this] {
        std::error_code ec;
        fs::path kavelo = support_ / "Kavelo";
        fs::path beta = support_ / "Kavelo Beta";
        // The beta's folder only when there is no "Kavelo" folder beside it.
        donnees_ = !fs::exists(kavelo, ec) && fs::exists(beta, ec) ? beta : kavelo;
        creerDurable(donnees_, ec);
        // Set again on an existing folder: the user's data is readable by the user alone.
        fs::permissions(donnees_, fs::perms::owner_all, ec);
    });
    return donnees_;
}

fs::path Dossiers::dossierAnciennes() const {
    fs::path anciennes = dossierDonnees() / "anciennes";
    creerDossier(anciennes, fs::perms::owner_all);
    return anciennes;
}

fs::path Dossiers::dossierPage() const {
    const fs::path donnees = dossierDonnees();
    fs::path page = donnees / "page";
    struct stat st {};
    if (::lstat(page.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        // Never followed: whatever it points to is the user's, and stays as it is.
        for (int n = 1; n < 1000; ++n) {
            const std::string nom = "page-mis-de-cote" + (n == 1 ? std::string() : "-" + std::to_string(n));
            const int erreur = deplacerSansEcraser(page, donnees / nom);
            if (erreur == EEXIST) continue;
            if (erreur == 0) {
                (void)synchroniserDossier(donnees);
                std::lock_guard verrou(ecartesVerrou_);
                pagesEcartees_.push_back(nom);
            }
            break;
        }
    }
    creerDossier(page, fs::perms::owner_all);
    return page;
}

std::vector<std::string> Dossiers::prendrePagesEcartees() const {
    std::lock_guard verrou(ecartesVerrou_);
    return std::exchange(pagesEcartees_, {});
}

const fs::path& Dossiers::dossierPdf() const {
    std::call_once(pdfFait_, [this] {
        pdf_ = emplacementPdf();
        std::error_code ec;
        creerDurable(pdf_, ec);
    });
    return pdf_;
}

bool estProvisoireDeCopie(std::string_view nom) {
    return commencePar(nom, "etat-") && nom.find(".json.sb-") != std::string_view::npos;
}

void nettoyerTemporaires(const Dossiers& dossiers, const Horloge& horloge) {
    Instant maintenant = horloge.maintenant();
    balayer(dossiers.dossierDonnees(), maintenant,
            [](const std::string& nom) { return commencePar(nom, "etat.json.sb-"); });
    // Safety copies are written the same way; a crash while one was written leaves
    // "etat-….json.sb-…" beside them, which is never a copy and is swept here too.
    balayer(dossiers.dossierDonnees() / "anciennes", maintenant, estProvisoireDeCopie);
    // Exports and PDFs go through hidden temporary files beside the user's files; a crash
    // during one leaves it there. The folder is the user's: only regular files of exactly
    // that pattern are taken, never a folder, a link or a name of the user's.
    const fs::path pdf = dossiers.emplacementPdf();
    balayer(pdf, maintenant, [&pdf](const std::string& nom) {
        std::error_code ec;
        return estProvisoireCache(nom) && fs::symlink_status(pdf / nom, ec).type() == fs::file_type::regular;
    });
}

std::optional<fs::path> fichierLibre(const fs::path& dans, std::string_view nom, std::string_view ext,
                                     const Horloge& horloge) {
    // A file name never holds a NUL byte: the system would read the path only up to it.
    if (nom.find('\0') != std::string_view::npos || ext.find('\0') != std::string_view::npos) return std::nullopt;
    std::string base(nom);
    std::string point = "." + std::string(ext);
    std::string limite = dans.lexically_normal().string();
    if (limite.empty() || limite.back() != '/') limite += '/';

    auto existe = [](const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0;
    };
    fs::path candidat = dans / (base + point);
    if (existe(candidat)) {
        candidat = dans / (base + " " + horodatage("yyyyMMdd-HHmmss", horloge.maintenant()) + point);
        for (int n = 2; existe(candidat); ++n) {
            // A folder that answers "taken" to every name: no place rather than no end.
            if (n > 100000) return std::nullopt;
            std::string suivant = base;
            suivant += " " + horodatage("yyyyMMdd-HHmmss", horloge.maintenant());
            suivant += "-" + std::to_string(n);
            suivant += point;
            candidat = dans / suivant;
        }
    }
    std::string normal = candidat.lexically_normal().string();
    if (normal.compare(0, limite.size(), limite) != 0) return std::nullopt;
    return candidat;
}

} // namespace kavelo
