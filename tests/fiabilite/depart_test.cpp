// A state file that the shell cannot read, or cannot move aside, is never replaced; a set-aside
// file never lands on another one, even where the file system has no exclusive rename; a copy
// taken back stays taken back; a log that cannot be opened keeps its lines. Each runs in the
// helper process, with what root may do taken away from it or a system call made to fail.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "commun.h"
#include "fiu.h"

namespace kavelo::test {
namespace {

// The helper's clock: 2025-03-05 20:00:00, the tests and the helper in UTC.
const std::string kMisDeCote = "etat-illisible-20250305-200000.json";
const std::string kCopie = "etat-20250305-1200.json";
const std::string kDateCopie = "5 mars 2025 à 12 h 00";

struct Sortie {
    int statut = -1;
    std::vector<std::string> lignes;
};

// Runs the helper; with a failure point (POINT ERRNO [RANG] at the end of the arguments)
// under libfiu's preload library.
Sortie aide(std::vector<std::string> arguments, std::vector<std::string> variables, bool fiu) {
    arguments.insert(arguments.begin(), AIDE_DEPOT);
    variables.push_back("TZ=UTC");
    if (fiu) variables.push_back("LD_PRELOAD=" + bibliothequesPrechargees());
    Enfant enfant(arguments, variables);
    Sortie s;
    if (!enfant.lance()) return s;
    std::istringstream sortie(enfant.lireTout());
    for (std::string ligne; std::getline(sortie, ligne);)
        s.lignes.push_back(ligne);
    s.statut = enfant.attendre();
    return s;
}

// Skips the test when the helper could not take root's powers away; fails it when the helper
// failed otherwise.
#define VERIFIER_AIDE(s)                                                                                               \
    do {                                                                                                               \
        if (WIFEXITED((s).statut) && WEXITSTATUS((s).statut) == 77)                                                    \
            GTEST_SKIP() << "le système refuse de retirer des droits au processus (seccomp, capset)";                  \
        ASSERT_TRUE(WIFEXITED((s).statut) && WEXITSTATUS((s).statut) == 0) << decrireStatut((s).statut);               \
    } while (0)

std::vector<std::string> alerte(const std::string& message, const std::string& texte, const std::string& boutons) {
    return {"alerte " + message, "texte " + texte, "boutons " + boutons};
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string offre() {
    return "Kavelo l’a mis de côté, rien n’est effacé. Votre copie de sécurité la plus récente date du " + kDateCopie +
           ". Voulez-vous la reprendre ?";
}

struct Poste {
    DossierTemporaire racine;
    fs::path donnees = racine.chemin() / "Kavelo";
    fs::path etat = donnees / "etat.json";

    // A sound safety copy, eight hours old.
    void copie() const {
        fs::path p = donnees / "anciennes" / kCopie;
        ecrire(p, etatSimple("Copie"));
        dater(p, std::chrono::sys_days{std::chrono::year{2025} / 3 / 5} + std::chrono::hours(12));
    }
    std::string document(std::string_view texte) const {
        fs::path p = racine.chemin() / "document.json";
        ecrire(p, texte);
        return p.string();
    }
};

// ---------------------------------------------------------------------------------------
// An etat.json that cannot be read

struct Illisible {
    const char* nom;
    bool sansDroits;                // the file has mode 000 and the helper cannot override it
    std::vector<std::string> panne; // else POINT ERRNO for libfiu
    int erreur;
};

void PrintTo(const Illisible& c, std::ostream* os) { *os << c.nom; }

class EtatIllisible : public ::testing::TestWithParam<Illisible> {};

// Not a first start: the file is set aside as a damaged one would be, kept byte for byte,
// and the newest copy can be taken back in its place.
TEST_P(EtatIllisible, EstMisDeCoteEtLaCopieReprise) {
    const Illisible& c = GetParam();
    if (!c.panne.empty() && !fiuDisponible())
        GTEST_SKIP() << "libfiu et sa bibliothèque de préchargement sont absentes";
    Poste p;
    const std::string ancien = etatSimple("Illisible");
    ecrire(p.etat, ancien);
    if (c.sansDroits) fs::permissions(p.etat, fs::perms::none);
    p.copie();

    std::vector<std::string> variables;
    if (c.sansDroits) variables.push_back("AIDE_SANS_DROITS=1");
    auto s = aide(plus({"depart", p.racine.chemin().string(), "-"}, c.panne), variables, !c.panne.empty());
    VERIFIER_AIDE(s);

    EXPECT_EQ(lire(p.donnees / kMisDeCote), ancien);
    EXPECT_EQ(lire(p.etat), etatSimple("Copie"));
    EXPECT_EQ(
        lignesJournal(p.donnees),
        (std::vector<std::string>{std::string("lecture de etat.json impossible : ") + std::strerror(c.erreur),
                                  "etat.json illisible, mis de côté : " + kMisDeCote, "copie reprise : " + kCopie}));
    EXPECT_EQ(s.lignes, plus(alerte("Votre fichier de données n’a pas pu être lu.", offre(),
                                    "Reprendre cette copie | Commencer avec un bureau vide"),
                             {R"(etat window.__etatInitial = {"identite":{"nom":"Copie"},"dossiers":[]};)"
                              "window.__etatRepris = \"" + kDateCopie + "\";"}));
}

INSTANTIATE_TEST_SUITE_P(Causes, EtatIllisible,
                         ::testing::Values(Illisible{"droits", true, {}, EACCES},
                                           Illisible{"lecture", false, {"posix/io/rw/read", std::to_string(EIO)}, EIO},
                                           Illisible{
                                               "ouverture", false, {"posix/io/oc/open", std::to_string(EIO)}, EIO}),
                         [](const auto& cas) { return std::string(cas.param.nom); });

// ---------------------------------------------------------------------------------------
// A file that cannot be moved aside

struct EnPlace {
    const char* nom;
    bool lisible;
    std::string contenu;
};

void PrintTo(const EnPlace& c, std::ostream* os) { *os << c.nom; }

class GardeEnPlace : public ::testing::TestWithParam<EnPlace> {};

// Unreadable or damaged, and the move refused: the file stays as it is, the alert says where
// it is, no copy is offered (taking it back would replace the file), and every save is
// refused with a log line and reported to the page.
TEST_P(GardeEnPlace, AucuneSauvegardeNeLeRemplace) {
    const EnPlace& c = GetParam();
    Poste p;
    ecrire(p.etat, c.contenu);
    if (!c.lisible) fs::permissions(p.etat, fs::perms::none);
    p.copie();
    ecrire(p.donnees / "journal.txt", "2025-01-01 00:00:00  départ\n");
    const auto avant = instantane(p.donnees);
    const std::string document = p.document(etatSimple("Nouveau"));

    std::vector<std::string> variables = {"AIDE_REFUS=renameat2:" + std::to_string(EPERM)};
    if (!c.lisible) variables.push_back("AIDE_SANS_DROITS=1");
    auto s = aide({"depart", p.racine.chemin().string(), document}, variables, false);
    VERIFIER_AIDE(s);

    EXPECT_EQ(instantane(p.donnees), avant);
    EXPECT_EQ(lire(p.etat), c.contenu);
    const std::string chemin = p.etat.string();
    std::vector<std::string> lignes = {"départ"};
    if (!c.lisible) lignes.push_back(std::string("lecture de etat.json impossible : ") + std::strerror(EACCES));
    lignes.push_back(std::string("mise de côté impossible : ") + std::strerror(EPERM));
    lignes.push_back("etat.json illisible, gardé en place : " + chemin);
    lignes.push_back("enregistrement refusé, etat.json gardé en place : " + chemin);
    EXPECT_EQ(lignesJournal(p.donnees), lignes);
    EXPECT_EQ(
        s.lignes,
        plus(alerte(c.lisible ? "Votre fichier de données est abîmé." : "Votre fichier de données n’a pas pu être lu.",
                    "Kavelo n’a pas pu le mettre de côté. Pour ne rien effacer, il le laisse à sa place et "
                    "n’enregistrera rien tant qu’il s’y trouve : « " +
                        chemin + " ». Déplacez ce fichier hors de ce dossier, puis relancez Kavelo.",
                    "D’accord"),
             {"etat window.__etatInitial = null; window.__etatPerdu = true;",
              std::string("page ") + scriptEchecSauvegarde}));
}

INSTANTIATE_TEST_SUITE_P(Etats, GardeEnPlace,
                         ::testing::Values(EnPlace{"illisible", false, etatSimple("Illisible")},
                                           EnPlace{"abime", true, "{\"identite\":{}}"}),
                         [](const auto& cas) { return std::string(cas.param.nom); });

// ---------------------------------------------------------------------------------------
// File systems without an exclusive rename

struct SansDrapeau {
    const char* nom;
    std::string refus;
};

void PrintTo(const SansDrapeau& c, std::ostream* os) { *os << c.nom; }

class SansRenommageExclusif : public ::testing::TestWithParam<SansDrapeau> {};

// renameat2 refuses RENAME_NOREPLACE as NFS and FUSE do (and, in the second case, hard links
// are refused too): the damaged file is still set aside, never over the earlier set-aside
// file of the same second, the alert names the file that holds it, and saving goes on.
TEST_P(SansRenommageExclusif, LaMiseDeCoteNEcraseRien) {
    Poste p;
    ecrire(p.etat, "{]");
    ecrire(p.donnees / kMisDeCote, "premier");
    const std::string document = p.document(etatSimple("Nouveau"));

    auto s = aide({"depart", p.racine.chemin().string(), document}, {"AIDE_REFUS=" + GetParam().refus}, false);
    VERIFIER_AIDE(s);

    const std::string second = "etat-illisible-20250305-200000-2.json";
    EXPECT_EQ(lire(p.donnees / kMisDeCote), "premier");
    EXPECT_EQ(lire(p.donnees / second), "{]");
    EXPECT_EQ(lire(p.etat), etatSimple("Nouveau"));
    EXPECT_EQ(lignesJournal(p.donnees), std::vector<std::string>{"etat.json illisible, mis de côté : " + second});
    EXPECT_EQ(
        s.lignes,
        plus(alerte("Votre fichier de données est abîmé.",
                    "Kavelo l’a mis de côté, rien n’est effacé : « " + second +
                        " », dans le dossier de vos données. Aucune copie de sécurité lisible n’a été trouvée. Si "
                        "vous avez sauvegardé votre bureau, reprenez ce fichier dans Réglages, Reprendre une "
                        "sauvegarde.",
                    "D’accord"),
             {"etat window.__etatInitial = null;window.__etatPerdu = true;"}));
}

INSTANTIATE_TEST_SUITE_P(Systemes, SansRenommageExclusif,
                         ::testing::Values(SansDrapeau{"avecLiens", "renameat2:" + std::to_string(EINVAL)},
                                           SansDrapeau{"sansLiens", "renameat2:" + std::to_string(EINVAL) +
                                                                        ",linkat:" + std::to_string(EPERM)}),
                         [](const auto& cas) { return std::string(cas.param.nom); });

// ---------------------------------------------------------------------------------------
// A copy taken back whose folder flush fails

// The third flush of the check is the folder's, after the copy's rename (the first is the
// folder's after the set-aside move, the second the copy's own file): the copy is in place
// and whole, so it counts as taken back.
TEST(Reprise, LeVidageDuDossierEchoueApresLeRenommage) {
    if (!fiuDisponible()) GTEST_SKIP() << "libfiu et sa bibliothèque de préchargement sont absentes";
    Poste p;
    ecrire(p.etat, "{\"identite\":");
    p.copie();
    // An existing log, so that no flush of its own comes in between.
    ecrire(p.donnees / "journal.txt", "2025-01-01 00:00:00  départ\n");

    auto s =
        aide({"depart", p.racine.chemin().string(), "-", "posix/io/sync/fsync", std::to_string(EIO), "3"}, {}, true);
    VERIFIER_AIDE(s);

    EXPECT_EQ(lire(p.etat), etatSimple("Copie"));
    EXPECT_EQ(lire(p.donnees / "anciennes" / kCopie), etatSimple("Copie"));
    EXPECT_EQ(lignesJournal(p.donnees),
              (std::vector<std::string>{"départ", "etat.json illisible, mis de côté : " + kMisDeCote,
                                        "copie reprise : " + kCopie}));
    ASSERT_FALSE(s.lignes.empty());
    EXPECT_EQ(s.lignes.back(), R"(etat window.__etatInitial = {"identite":{"nom":"Copie"},"dossiers":[]};)"
                               "window.__etatRepris = \"" + kDateCopie + "\";");
}

// ---------------------------------------------------------------------------------------
// A log that cannot be opened

struct Fermeture {
    const char* nom;
    std::vector<std::string> variables;
    std::vector<std::string> panne;
};

void PrintTo(const Fermeture& c, std::ostream* os) { *os << c.nom; }

class JournalFerme : public ::testing::TestWithParam<Fermeture> {};

// The line is lost; the log is never replaced by a file holding only that line.
TEST_P(JournalFerme, GardeSesLignes) {
    const Fermeture& c = GetParam();
    if (!c.panne.empty() && !fiuDisponible())
        GTEST_SKIP() << "libfiu et sa bibliothèque de préchargement sont absentes";
    Poste p;
    const std::string lignes = "2025-01-01 00:00:00  départ\n2025-01-01 00:00:01  suite\n";
    ecrire(p.donnees / "journal.txt", lignes);
    fs::permissions(p.donnees / "journal.txt",
                    c.variables.empty() ? fs::perms::owner_read | fs::perms::owner_write : fs::perms::none);

    auto s = aide(plus({"journal", p.racine.chemin().string(), "perdue"}, c.panne), c.variables, !c.panne.empty());
    VERIFIER_AIDE(s);

    EXPECT_EQ(lire(p.donnees / "journal.txt"), lignes);
    EXPECT_EQ(std::distance(fs::directory_iterator(p.donnees), fs::directory_iterator()), 1)
        << "nothing else in the folder";
}

INSTANTIATE_TEST_SUITE_P(Causes, JournalFerme,
                         ::testing::Values(Fermeture{"droits", {"AIDE_SANS_DROITS=1"}, {}},
                                           Fermeture{
                                               "tropDeFichiers", {}, {"posix/io/oc/open", std::to_string(EMFILE)}}),
                         [](const auto& cas) { return std::string(cas.param.nom); });

// The same helper appends normally when nothing stands in the way, and creates a missing log.
TEST(JournalTemoin, AjouteOuCree) {
    Poste p;
    ecrire(p.donnees / "journal.txt", "2025-01-01 00:00:00  départ\n");
    auto s = aide({"journal", p.racine.chemin().string(), "suite"}, {}, false);
    VERIFIER_AIDE(s);
    EXPECT_EQ(lignesJournal(p.donnees), (std::vector<std::string>{"départ", "suite"}));

    fs::remove(p.donnees / "journal.txt");
    s = aide({"journal", p.racine.chemin().string(), "nouveau"}, {"AIDE_SANS_DROITS=1"}, false);
    VERIFIER_AIDE(s);
    EXPECT_EQ(lignesJournal(p.donnees), std::vector<std::string>{"nouveau"});
    EXPECT_EQ(droits(p.donnees / "journal.txt"), 0600u);
}

} // namespace
} // namespace kavelo::test

namespace kavelo::test {
namespace {

// The data folder made at the first start survives a crash that follows: its parent is
// flushed once it holds the new entry, before the first state is saved in it. Seen from the
// system calls the helper makes, under strace.
TEST(Dossiers, CreesDurablement) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace est absent";
    DossierTemporaire racine;
    const fs::path parent = racine.chemin() / "neuf";
    const fs::path trace = racine.chemin() / "trace";
    fs::path document = racine.chemin() / "document.json";
    ecrire(document, etatSimple("Premier"));
    // LeakSanitizer cannot work under ptrace: the sanitizer build's helper runs without it.
    const std::string commande = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=mkdir,mkdirat,openat,fsync -o '" +
                                 trace.string() + "' '" +
                                 AIDE_DEPOT + "' une '" + parent.string() + "' '" + document.string() +
                                 "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(commande.c_str()), 0);
    ASSERT_EQ(lire(parent / "Kavelo" / "etat.json"), etatSimple("Premier"));
    // Each folder made is followed by an fsync of a descriptor opened on its parent.
    std::istringstream lignes(lire(trace));
    std::vector<std::string> l;
    for (std::string x; std::getline(lignes, x);) l.push_back(x);
    for (const fs::path& dossier : {parent, parent / "Kavelo"}) {
        SCOPED_TRACE(dossier.string());
        auto cree = std::find_if(l.begin(), l.end(), [&](const std::string& x) {
            return x.find("mkdir") != std::string::npos && x.find("\"" + dossier.string() + "\"") != std::string::npos &&
                   x.find("= 0") != std::string::npos;
        });
        ASSERT_NE(cree, l.end()) << lire(trace);
        bool vide = false;
        for (auto it = cree; it != l.end() && !vide; ++it) {
            if (it->find("openat") == std::string::npos ||
                it->find("\"" + dossier.parent_path().string() + "\"") == std::string::npos)
                continue;
            const std::string fd = it->substr(it->rfind("= ") + 2);
            vide = std::any_of(it, l.end(), [&](const std::string& x) { return x.find("fsync(" + fd + ")") != std::string::npos; });
        }
        EXPECT_TRUE(vide) << lire(trace);
    }
}

} // namespace
} // namespace kavelo::test
