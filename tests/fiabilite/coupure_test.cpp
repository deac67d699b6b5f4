// The state file survives the saving process being killed at any moment of a save.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <sstream>

#include "commun.h"
#include "dossiers.h"
#include "fichiers.h"

namespace kavelo::test {
namespace {

using std::chrono::microseconds;

// What a file holds, as far as the test cares: one of the two documents, or a short
// description of what it is instead.
std::string nommer(const std::string& contenu, const std::string& a, const std::string& b) {
    if (contenu == a) return "A";
    if (contenu == b) return "B";
    return std::to_string(contenu.size()) + " octets commençant par « " + contenu.substr(0, 40) + " »";
}

// Temporary files of interrupted atomic writes, in the data folder and among the copies.
std::set<std::string> temporaires(const fs::path& donnees) {
    std::set<std::string> noms;
    for (const fs::path& dossier : {donnees, donnees / "anciennes"}) {
        std::error_code ec;
        for (fs::directory_iterator it(dossier, ec), fin; !ec && it != fin; it.increment(ec)) {
            std::string nom = it->path().filename().string();
            if (nom.find(".json.sb-") != std::string::npos) noms.insert(nom);
        }
    }
    return noms;
}

// The helper that starts saving processes and kills them on request.
class Tueur {
public:
    Tueur(const fs::path& fichierA, const fs::path& fichierB)
        : aide_({AIDE_DEPOT, "coupures", fichierA.string(), fichierB.string()}) {}

    struct Coupure {
        long sauvegardes = -1; // completed before the kill
        long premiere = -1;    // when the first save ended, in microseconds from the start
        int statut = 0;        // of the killed process, from waitpid
    };

    // Saves in `racine` for `delai`, then kills the saving process.
    Coupure couper(const fs::path& racine, long decalageHeures, microseconds delai) {
        Coupure c;
        if (!aide_.envoyer(std::to_string(delai.count()) + " " + std::to_string(decalageHeures) + " " +
                           racine.string() + "\n"))
            return c;
        if (auto ligne = aide_.lireLigne()) std::istringstream(*ligne) >> c.sauvegardes >> c.premiere >> c.statut;
        return c;
    }

private:
    Enfant aide_;
};

TEST(Coupure, UnArretBrutalLaisseToujoursUnEtatComplet) {
    DossierTemporaire racine;
    const fs::path donnees = racine.chemin() / "Kavelo";
    const std::string a = documentEtat('A', tailleA);
    const std::string b = documentEtat('B', tailleB);
    ecrire(racine.chemin() / "a.json", a);
    ecrire(racine.chemin() / "b.json", b);
    Tueur tueur(racine.chemin() / "a.json", racine.chemin() / "b.json");

    // How long the first save of a saving process takes with this machine and build, when
    // there is a state to copy first; measured in a folder of its own so that the test's
    // folder still sees its very first save interrupted.
    microseconds duree{0};
    {
        DossierTemporaire essai;
        std::vector<long> durees;
        for (int n = 0; n < 4; ++n) {
            auto c = tueur.couper(essai.chemin(), n, microseconds(250'000));
            ASSERT_GT(c.sauvegardes, 0) << "le processus qui sauve n'a rien sauvé en 250 ms";
            if (n > 0) durees.push_back(c.premiere);
        }
        std::sort(durees.begin(), durees.end());
        duree = microseconds(durees[durees.size() / 2]);
    }
    // Kills spread over the first save of each run and the start of the next one land
    // anywhere within a save: in the safety copy, in the state's write, around the rename.
    const unsigned graine = std::random_device{}();
    SCOPED_TRACE("graine " + std::to_string(graine) + ", une sauvegarde dure " + std::to_string(duree.count()) +
                 " µs");
    std::mt19937 alea(graine);
    std::uniform_int_distribution<long> delai(0, duree.count() * 3 / 2);

    constexpr int coupures = 300;
    bool sauvegardeFaite = false;
    std::set<std::string> temporairesVus;
    // Copies already found complete, by name, with what identifies that very file.
    std::map<std::string, std::pair<ino_t, off_t>> copiesVues;

    for (int i = 0; i < coupures; ++i) {
        SCOPED_TRACE("coupure " + std::to_string(i));
        auto c = tueur.couper(racine.chemin(), i, microseconds(delai(alea)));
        ASSERT_GE(c.sauvegardes, 0) << "l'aide ne répond plus";
        ASSERT_TRUE(WIFSIGNALED(c.statut) && WTERMSIG(c.statut) == SIGKILL) << decrireStatut(c.statut);
        if (c.sauvegardes > 0) sauvegardeFaite = true;

        if (auto etat = lireFichier(donnees / "etat.json")) {
            std::string quoi = nommer(*etat, a, b);
            ASSERT_TRUE(quoi == "A" || quoi == "B") << "etat.json : " << quoi;
            ASSERT_EQ(droits(donnees / "etat.json"), 0600u);
        } else {
            ASSERT_FALSE(sauvegardeFaite) << "etat.json a disparu après une sauvegarde réussie";
        }

        std::error_code ec;
        for (fs::directory_iterator it(donnees / "anciennes", ec), fin; !ec && it != fin; it.increment(ec)) {
            std::string nom = it->path().filename().string();
            struct stat st {};
            if (nom.rfind("etat-", 0) != 0 || it->path().extension() != ".json") continue;
            if (::lstat(it->path().c_str(), &st) != 0 || st.st_size == 0) continue;
            auto& vue = copiesVues[nom];
            if (vue == std::make_pair(st.st_ino, st.st_size)) continue;
            std::string quoi = nommer(lire(it->path()), a, b);
            ASSERT_TRUE(quoi == "A" || quoi == "B") << nom << " : " << quoi;
            vue = {st.st_ino, st.st_size};
        }
        temporairesVus.merge(temporaires(donnees));
    }

    EXPECT_TRUE(sauvegardeFaite);
    EXPECT_FALSE(copiesVues.empty());
    // Leftover temporary files show that kills did land in the middle of writes, which is
    // what this test is about.
    EXPECT_FALSE(temporairesVus.empty());
    for (const auto& ligne : lignesJournal(donnees)) ADD_FAILURE() << "journal : " << ligne;

    // The sweep at the next start removes what the interrupted writes left behind.
    HorlogeFausse plusTard(std::chrono::system_clock::now() + std::chrono::hours(2));
    Dossiers dossiers(racine.chemin(), racine.chemin() / "Documents");
    nettoyerTemporaires(dossiers, plusTard);
    EXPECT_EQ(temporaires(donnees), std::set<std::string>{});
}

} // namespace
} // namespace kavelo::test
