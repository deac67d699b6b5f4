// A save that the system refuses (full disk, read-only folder, failing write, flush or
// rename) keeps the previous state, says why in the log and tells the page.

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>

#include "commun.h"
#include "fiu.h"
#include "depot.h"
#include "dossiers.h"
#include "journal.h"
#include "montages.h"

namespace kavelo::test {
namespace {

// ---------------------------------------------------------------------------------------
// Full disk and read-only folder, on real mounts

TEST_F(Montages, DisquePlein) {
    // Room for the old state, its copy and the log, not for the new document.
    const fs::path racine = tmp_.chemin() / "petit";
    fs::create_directories(racine);
    monter("tmpfs", racine, "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700");
    if (IsSkipped()) return;
    const fs::path donnees = racine / "Kavelo";
    poserEtatAncien(donnees);
    const auto avant = instantane(donnees);

    Dossiers dossiers(racine, tmp_.chemin() / "Documents");
    Journal journal(dossiers, horloge_);
    Depot depot(dossiers, journal, horloge_);
    depot.poserPage(&page_);
    depot.sauverEtat(documentEtat('A', tailleA));

    verifierEchec(donnees, avant, page_.scripts, ENOSPC);
}

TEST_F(Montages, DossierEnLectureSeule) {
    const fs::path donnees = tmp_.chemin() / "Kavelo";
    poserEtatAncien(donnees);
    // The log stays writable through a file mounted over it, so that its line can be checked.
    const fs::path journalEcrivable = tmp_.chemin() / "journal-ecrivable.txt";
    fs::copy_file(donnees / "journal.txt", journalEcrivable);
    monter(donnees.c_str(), donnees, nullptr, MS_BIND);
    if (IsSkipped()) return;
    monter(nullptr, donnees, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY);
    if (IsSkipped()) return;
    monter(journalEcrivable.c_str(), donnees / "journal.txt", nullptr, MS_BIND);
    if (IsSkipped()) return;
    // Root ignores permissions, not a read-only mount.
    ASSERT_FALSE(std::ofstream(donnees / "essai"));
    const auto avant = instantane(donnees);

    Dossiers dossiers(tmp_.chemin(), tmp_.chemin() / "Documents");
    Journal journal(dossiers, horloge_);
    Depot depot(dossiers, journal, horloge_);
    depot.poserPage(&page_);
    depot.sauverEtat(documentEtat('A', tailleA));

    verifierEchec(donnees, avant, page_.scripts, EROFS);
}

// ---------------------------------------------------------------------------------------
// Injected failures of single system calls

// A save made by the helper under libfiu's POSIX preload library, optionally with one
// failure point set to fail once.
struct Sauvegarde {
    int statut;
    std::vector<std::string> scripts;
};


Sauvegarde sauverSousFiu(const fs::path& racine, const std::string& document, const std::vector<std::string>& panne) {
    const fs::path fichier = racine / "document.json";
    ecrire(fichier, document);
    std::vector<std::string> arguments = {AIDE_DEPOT, "une", racine.string(), fichier.string()};
    arguments.insert(arguments.end(), panne.begin(), panne.end());
    Enfant aide(arguments, {"LD_PRELOAD=" + bibliothequesPrechargees()});
    Sauvegarde s{-1, {}};
    if (!aide.lance()) return s;
    std::istringstream sortie(aide.lireTout());
    for (std::string ligne; std::getline(sortie, ligne);) s.scripts.push_back(ligne);
    s.statut = aide.attendre();
    return s;
}

struct Panne {
    const char* nom;
    const char* point;
    int erreur;
};

void PrintTo(const Panne& p, std::ostream* os) { *os << p.nom; }

class Injection : public ::testing::TestWithParam<Panne> {};

TEST_P(Injection, UnAppelQuiEchoueGardeLEtatPrecedent) {
    if (!fiuDisponible()) GTEST_SKIP() << "libfiu et sa bibliothèque de préchargement POSIX sont absentes";
    DossierTemporaire racine;
    const fs::path donnees = racine.chemin() / "Kavelo";
    // With a recent copy and an existing log, the state file's write, flush and rename
    // are the first of their kind in the save, where the one-time failure lands.
    poserEtatAncien(donnees);
    const auto avant = instantane(donnees);

    const Panne& panne = GetParam();
    auto s = sauverSousFiu(racine.chemin(), documentEtat('A', tailleA), {panne.point, std::to_string(panne.erreur)});
    ASSERT_TRUE(WIFEXITED(s.statut) && WEXITSTATUS(s.statut) == 0) << decrireStatut(s.statut);
    verifierEchec(donnees, avant, s.scripts, panne.erreur);
}

INSTANTIATE_TEST_SUITE_P(Fiu, Injection,
                         ::testing::Values(Panne{"ecriture", "posix/io/rw/write", EIO},
                                           Panne{"vidage", "posix/io/sync/fsync", EIO},
                                           Panne{"renommage", "posix/io/dir/rename", EIO}),
                         [](const auto& cas) { return std::string(cas.param.nom); });

// The folder's flush, the second fsync of a save, fails after the rename: the new state
// is already in place and stays, but it is not yet sure to survive a power loss, so the
// failure is logged and the page told, and it saves again.
TEST(Injection, LeVidageDuDossierEchoueApresLeRenommage) {
    if (!fiuDisponible()) GTEST_SKIP() << "libfiu et sa bibliothèque de préchargement POSIX sont absentes";
    DossierTemporaire racine;
    const fs::path donnees = racine.chemin() / "Kavelo";
    poserEtatAncien(donnees);
    const std::string nouveau = documentEtat('A', tailleA);

    auto s = sauverSousFiu(racine.chemin(), nouveau, {"posix/io/sync/fsync", std::to_string(EIO), "2"});
    ASSERT_TRUE(WIFEXITED(s.statut) && WEXITSTATUS(s.statut) == 0) << decrireStatut(s.statut);
    EXPECT_EQ(lire(donnees / "etat.json"), nouveau);
    EXPECT_EQ(lignesJournal(donnees),
              (std::vector<std::string>{"départ", std::string("écriture de etat.json impossible : ") + std::strerror(EIO)}));
    EXPECT_EQ(s.scripts, std::vector<std::string>{"window.__echecSauvegarde && window.__echecSauvegarde()"});
}

// The same helper under the same preload saves normally when nothing is made to fail, so
// the failures above come from the injected call alone.
TEST(InjectionTemoin, SansPanneLaSauvegardeReussit) {
    if (!fiuDisponible()) GTEST_SKIP() << "libfiu et sa bibliothèque de préchargement POSIX sont absentes";
    DossierTemporaire racine;
    const fs::path donnees = racine.chemin() / "Kavelo";
    poserEtatAncien(donnees);
    const std::string nouveau = documentEtat('A', tailleA);

    auto s = sauverSousFiu(racine.chemin(), nouveau, {});
    ASSERT_TRUE(WIFEXITED(s.statut) && WEXITSTATUS(s.statut) == 0) << decrireStatut(s.statut);
    EXPECT_EQ(lire(donnees / "etat.json"), nouveau);
    EXPECT_EQ(lignesJournal(donnees), std::vector<std::string>{"départ"});
    EXPECT_TRUE(s.scripts.empty());
}

// ---------------------------------------------------------------------------------------
// No thread to check the text on

// Makes the kernel refuse every new thread of this process from now on, as it does when
// the user's limit on processes is reached: clone3 answers that it does not exist, so the
// C library falls back to clone, which answers EAGAIN for a thread. Other clones (fork)
// still work.
bool refuserLesFils() {
    constexpr unsigned argumentBas =
        offsetof(struct seccomp_data, args[0]) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
    struct sock_filter filtre[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argumentBas),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog programme = {static_cast<unsigned short>(std::size(filtre)), filtre};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &programme) == 0;
}

// Where no thread can be started, a save checks its text on the thread that saves, and
// a refused text and an accepted one end as they do anywhere else. The saves run in a
// child process, whose threads alone are refused.
TEST(SansFil, LaSauvegardeSeFaitSurLeFilQuiSauve) {
    DossierTemporaire racine;
    const fs::path donnees = racine.chemin() / "Kavelo";
    poserEtatAncien(donnees);
    const std::string valide = documentEtat('A', tailleA);
    std::string abime = documentEtat('B', tailleB);
    abime[abime.size() / 2] = '\x01';

    constexpr int sansFiltre = 77;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        // The test process has no other thread, so the child may do anything after fork.
        if (!refuserLesFils()) ::_exit(sansFiltre);
        try {
            std::thread essai([] {});
            essai.join();
            ::_exit(sansFiltre);
        } catch (const std::system_error&) {
        }
        HorlogeSysteme horloge;
        Dossiers dossiers(racine.chemin(), racine.chemin() / "Documents");
        Journal journal(dossiers, horloge);
        Depot depot(dossiers, journal, horloge);
        PageFausse page;
        depot.poserPage(&page);
        depot.sauverEtat(abime);
        depot.sauverEtat(valide);
        // _exit: the leak checker of a sanitized build would need a thread of its own.
        ::_exit(page.scripts.empty() ? 0 : 1);
    }
    int statut = 0;
    while (::waitpid(pid, &statut, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(statut) && WEXITSTATUS(statut) == sansFiltre)
        GTEST_SKIP() << "ce système ne laisse pas refuser les fils d'un processus (seccomp)";
    ASSERT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0) << decrireStatut(statut);
    EXPECT_EQ(lire(donnees / "etat.json"), valide);
    EXPECT_EQ(droits(donnees / "etat.json"), 0600u);
    EXPECT_EQ(lignesJournal(donnees),
              (std::vector<std::string>{"départ", "enregistrement refusé : ce n'est pas un état"}));
    for (const auto& e : fs::directory_iterator(donnees))
        EXPECT_EQ(e.path().filename().string().find(".sb-"), std::string::npos) << e.path();
}

} // namespace
} // namespace kavelo::test
