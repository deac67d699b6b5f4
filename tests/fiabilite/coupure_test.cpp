// The state file survives the process being killed at any moment of a save.

#include <sys/stat.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "commun.h"
#include "dossiers.h"
#include "fichiers.h"

namespace kavelo::test {
namespace {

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

// How long one save of the documents takes with this machine and build, measured on a
// folder of its own so that the test's folder still sees its very first save interrupted.
std::chrono::microseconds dureeSauvegarde() {
    using namespace std::chrono;
    DossierTemporaire essai;
    Enfant aide({AIDE_DEPOT, "boucle", essai.chemin().string(), "0"});
    // The first save has no previous state to copy: the measure starts after it.
    if (!aide.lance() || aide.lireOctet() != 'p' || aide.lireOctet() != 'e') return milliseconds(20);
    constexpr int saves = 6;
    auto debut = steady_clock::now();
    for (int n = 0; n < saves; ++n)
        if (aide.lireOctet() != 'e') return milliseconds(20);
    return duration_cast<microseconds>((steady_clock::now() - debut) / saves);
}

TEST(Coupure, UnArretBrutalLaisseToujoursUnEtatComplet) {
    DossierTemporaire racine;
    const fs::path donnees = racine.chemin() / "Kavelo";
    const std::string a = documentEtat('A', tailleA);
    const std::string b = documentEtat('B', tailleB);

    const unsigned graine = std::random_device{}();
    SCOPED_TRACE("graine " + std::to_string(graine));
    std::mt19937 alea(graine);
    // Kills spread over the first three saves of each run, which each take a safety copy
    // and write the state, land anywhere within a save.
    const auto duree = dureeSauvegarde();
    SCOPED_TRACE("une sauvegarde dure " + std::to_string(duree.count()) + " µs");
    std::uniform_int_distribution<long> delai(0, 3 * duree.count());

    constexpr int coupures = 300;
    bool sauvegardeFaite = false;
    std::set<std::string> temporairesVus;
    // Copies already found complete, by name, with what identifies that very file.
    std::map<std::string, std::pair<ino_t, off_t>> copiesVues;

    for (int i = 0; i < coupures; ++i) {
        SCOPED_TRACE("coupure " + std::to_string(i));
        Enfant aide({AIDE_DEPOT, "boucle", racine.chemin().string(), std::to_string(i)});
        ASSERT_TRUE(aide.lance());
        ASSERT_EQ(aide.lireOctet(), 'p');
        std::this_thread::sleep_for(std::chrono::microseconds(delai(alea)));
        int statut = aide.tuer();
        ASSERT_TRUE(WIFSIGNALED(statut) && WTERMSIG(statut) == SIGKILL) << decrireStatut(statut);
        if (aide.lireTout().find('e') != std::string::npos) sauvegardeFaite = true;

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
