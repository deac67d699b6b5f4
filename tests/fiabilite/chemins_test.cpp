// The files the shell writes outside its state (an export, a mail's HTML version and PDF,
// a lightened or compacted PDF, the icon, the log, the downloaded model, an update's
// install) on a full disk, in a read-only folder, and with one failing write, flush or
// rename: the user's files keep their bytes, nothing is left half-written or under a
// temporary name, and the failure is reported as the path reports it.

#include <sys/statvfs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>

#include <glib.h>

#include "commun.h"
#include "dossiers.h"
#include "export.h"
#include "fichiers.h"
#include "fiu.h"
#include "images.h"
#include "installation.h"
#include "journal.h"
#include "mail.h"
#include "montages.h"
#include "obtention_modele.h"
#include "pdfs.h"
#include "refus.h"
#include "serveur_http.h"
#include "telechargement.h"

#if KAVELO_FIU
#include <fiu-control.h>
#include <fiu.h>
#endif

namespace kavelo::test {
namespace {

// ---------------------------------------------------------------------------------------
// Fakes of the platform, each noting what it was told as lines of text

using Lignes = std::vector<std::string>;

struct Choix final : ChoixEnregistrement {
    fs::path reponse;
    void enregistrerSous(const TypeExport&, const fs::path&, std::function<void(std::optional<fs::path>)> f) override {
        f(reponse);
    }
};

struct PageNotee final : PageAppel {
    Lignes& notes;
    explicit PageNotee(Lignes& n) : notes(n) {}
    void appeler(std::string_view corps, const Valeur::Dictionnaire& a) override {
        notes.push_back("page " + std::string(corps) + " " + ecrireJson(Valeur{a}));
    }
};

struct FeuillesNotees final : Feuilles {
    Lignes& notes;
    explicit FeuillesNotees(Lignes& n) : notes(n) {}
    void feuille(const Alerte& a) override { noter(a); }
    void question(const Alerte& a, std::function<void(int)>) override { noter(a); }
    void noter(const Alerte& a) {
        std::string b;
        for (const auto& x : a.boutons) b += (b.empty() ? "" : " | ") + x;
        notes.push_back("feuille " + a.message + " / " + a.informatif + " / " + b);
    }
};

struct FondImmediat final : Fond {
    void lancer(std::function<void()> travail, std::function<void()> suite) override {
        travail();
        suite();
    }
    void principal(std::function<void()> f) override { f(); }
};

// Renders the given bytes at once, where the rendering is asked for.
struct RenduImmediat final : RenduPdf {
    std::string octets;
    void rendre(const fs::path& vers, Papier, std::function<void(bool)> fin) override {
        ecrire(vers, octets);
        fin(true);
    }
};

struct LanceurNote final : LanceurMail {
    Lignes& notes;
    explicit LanceurNote(Lignes& n) : notes(n) {}
    void ouvrir(const Brouillon& b, std::function<void(std::optional<std::string>)> fin) override {
        for (const auto& p : b.pieces)
            notes.push_back("pièce " + p.filename().string() + (fs::exists(p) ? "" : " (absente)"));
        fin(std::nullopt);
    }
};

struct AvisMuet final : AvisTravail {
    void avis(const std::string&) override {}
};

// ---------------------------------------------------------------------------------------
// The paths

// What a row gives to the test: once the user's files are in the folder that fails, the
// action that writes there, returning what the path reported.
using Action = std::function<Lignes()>;

struct Cadre {
    fs::path dossier; // on the file system that fails
    fs::path ailleurs; // a sound folder: sources, the log of the rows that log elsewhere
};

// A PDF whose one image is a photograph stored losslessly: lightening and compaction both
// re-encode it.
std::string pdfPhoto(int cote) {
    DossierTemporaire d;
    FabriquePdf f;
    f.page("q 500 0 0 500 40 300 cm /Im Do Q", {{"/Im", f.image(cote, cote, "/DeviceRGB", 8, photo(cote, cote, 3))}});
    f.ecrire(d.chemin() / "p.pdf");
    return lire(d.chemin() / "p.pdf");
}

std::string octetsAleatoires(size_t n) {
    std::mt19937_64 alea(1217);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(alea() & 0xff);
    return s;
}

std::string sha256(const std::string& octets) {
    gchar* h = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(octets.data()),
                                           octets.size());
    std::string s(h);
    g_free(h);
    return s;
}

// The journal of the rows that log elsewhere, read back after the action.
Lignes lignesDe(const Dossiers& d, Lignes notes) {
    for (const auto& l : lignesJournal(d.dossierDonnees())) notes.push_back("journal " + l);
    return notes;
}

Action exporter(const Cadre& c) {
    ecrire(c.dossier / "Devis.csv", "numéro;montant\n12;480,00\n");
    return [c] {
        HorlogeSysteme horloge;
        Dossiers dossiers(c.ailleurs, c.dossier);
        Journal journal(dossiers, horloge);
        Lignes notes;
        Choix choix;
        choix.reponse = c.dossier / "Devis.csv";
        PageNotee page(notes);
        FeuillesNotees feuilles(notes);
        enregistrerFichier("Devis.csv", "numéro;montant\n12;480,00\n13;" + std::string(300'000, '9') + "\n", false,
                           c.dossier, choix, page, feuilles, journal);
        return lignesDe(dossiers, notes);
    };
}

// The mail's services, made before the fault, with their folders: the PDF folder is
// "Kavelo" in the folder that fails.
struct PosteMail {
    explicit PosteMail(const Cadre& c) : dossiers(c.ailleurs, c.dossier) {
        (void)dossiers.dossierDonnees();
        (void)dossiers.dossierPdf();
    }
    HorlogeSysteme horloge;
    Dossiers dossiers;
    Journal journal{dossiers, horloge};
    Lignes notes;
    Choix choix;
    RenduImmediat rendu;
    FeuillesNotees feuilles{notes};
    ServicePdf pdf{choix, rendu, feuilles, journal, dossiers};
    FondImmediat fond;
    LanceurNote lanceur{notes};
    AvisMuet avis;
    ServiceMail mail{{pdf, fond, lanceur, feuilles, avis, {}}, journal, dossiers, horloge};
};

Action envoyerMail(const Cadre& c) {
    auto poste = std::make_shared<PosteMail>(c);
    ecrire(poste->dossiers.dossierPdf() / "Devis.pdf", "%PDF-1.4 le devis de l’utilisateur");
    poste->rendu.octets = pdfPhoto(120);
    return [poste] {
        poste->mail.mail(Valeur{Valeur::Dictionnaire{{"nom", Valeur{std::string("Facture")}},
                                                     {"html", Valeur{"<p>" + std::string(300'000, 'a') + "</p>"}}}});
        const fs::path pdf = poste->dossiers.dossierPdf() / "Facture.pdf";
        if (fs::exists(pdf)) poste->notes.push_back(lire(pdf) == poste->rendu.octets ? "PDF = rendu" : "PDF ≠ rendu");
        return lignesDe(poste->dossiers, poste->notes);
    };
}

// What alleger gave: an unreadable size, or the size of a whole PDF at the target.
std::string allege(std::uint64_t n, const fs::path& cible) {
    if (n == std::numeric_limits<std::uint64_t>::max()) return "taille illisible";
    const std::string pdf = lire(cible);
    const bool entier = pdf.starts_with("%PDF-") && pdf.find("%%EOF", pdf.size() - std::min<size_t>(pdf.size(), 32)) !=
                                                          std::string::npos;
    return n == pdf.size() && entier ? "PDF entier" : "PDF abîmé";
}

Action allegerVers(const Cadre& c) {
    ecrire(c.dossier / "Devis.pdf", "%PDF-1.4 le devis de l’utilisateur");
    ecrire(c.ailleurs / "source.pdf", pdfPhoto(400));
    return [c] {
        const fs::path cible = c.dossier / "Allégé.pdf";
        return Lignes{allege(alleger(c.ailleurs / "source.pdf", cible, 20'000), cible)};
    };
}

Action compacter(const Cadre& c) {
    ecrire(c.dossier / "Photo.pdf", pdfPhoto(400));
    return [c] { return Lignes{compacterPdf(c.dossier / "Photo.pdf") ? "compacté" : "non compacté"}; };
}

Action poserIcone(const Cadre& c) {
    ecrire(c.dossier / "icone.png", "l’icône d’avant");
    return [c] {
        bool b = icone(Valeur{Valeur::Dictionnaire{{"png", Valeur{std::string(kPngBase64)}}}}, c.dossier / "icone.png");
        return Lignes{b ? "icône présente" : "pas d’icône"};
    };
}

Action journaliser(const Cadre& c) {
    // A whole page of lines, so that a new line needs a new block of the file system.
    std::string ancien;
    while (ancien.size() < 4096) ancien += "2025-01-01 00:00:00  départ\n";
    ancien.resize(4095);
    ancien += '\n';
    ecrire(c.dossier / "Kavelo" / "journal.txt", ancien);
    return [c] {
        HorlogeSysteme horloge;
        Dossiers dossiers(c.dossier, c.ailleurs);
        Journal(dossiers, horloge).journal("export impossible : essai");
        return Lignes{};
    };
}

Action telechargerModele(const Cadre& c) {
    ecrire(c.dossier / "autre.gguf", "le modèle que l’utilisateur a choisi");
    const std::string corps = octetsAleatoires(300'000);
    auto serveur = std::make_shared<ServeurHttp>();
    serveur->poser("/modele.gguf", corps);
    return [c, serveur, source = ia::SourceModele{serveur->url("/modele.gguf"), corps.size(), sha256(corps)}] {
        ia::ObtentionModele obtention(
            c.dossier / "modele.gguf", source,
            [](const std::string& url, std::FILE* f, std::uint64_t depuis, std::uint64_t limite,
               const ia::ProgressionModele& progression, const std::atomic<bool>& annule) {
                return telecharger(url, nullptr, f, limite, progression, annule, depuis);
            });
        std::atomic<bool> annule{false};
        auto issue = obtention.obtenir({}, annule);
        return Lignes{issue.etat == ia::ObtentionModele::Etat::telecharge ? "téléchargé"
                      : issue.etat == ia::ObtentionModele::Etat::present  ? "présent"
                                                                          : "échec " + issue.raison};
    };
}

Action installer(const Cadre& c) {
    const fs::path dossier = c.dossier / "Kavelo";
    ecrire(dossier / "kavelo", "#!/bin/sh\necho 12\n");
    fs::permissions(dossier / "kavelo", fs::perms::owner_all);
    ecrire(dossier / kMarqueInstallation, "");
    ecrire(dossier / "resources" / "tavero.html", "<p>12</p>");
    const fs::path source = c.ailleurs / "13";
    ecrire(source / "kavelo", "#!/bin/sh\necho 13\n");
    fs::permissions(source / "kavelo", fs::perms::owner_all);
    ecrire(source / kMarqueInstallation, "");
    ecrire(source / "resources" / "tavero.html", octetsAleatoires(200'000));
    const fs::path archive = c.ailleurs / "13.tar.gz";
    sortieDe("tar -czf " + citer(archive) + " -C " + citer(source) + " .");
    return [archive, dossier] { return Lignes{"installation : " + installerArchive(archive, dossier)}; };
}

// Where one kind of fault cannot be made on a path, the reason, else nothing.
using Impossible = std::function<std::optional<std::string>(std::string_view point)>;

const char* const kParStdio =
    "le chemin écrit par stdio, dont libfiu ne voit pas les write internes (le disque plein couvre ce cas)";
const char* const kSansCetAppel = "le chemin ne fait pas cet appel";

struct Chemin {
    const char* nom;
    std::function<Action(const Cadre&)> preparer;
    // The lines expected after the fault: what the path reported, then the folder's changes.
    std::function<Lignes(int erreur, std::string_view point)> attendu;
    Impossible impossible = [](std::string_view) { return std::nullopt; };
    // Renames by renameat2, which libfiu cannot make fail: the kernel refuses it instead.
    bool renameat2 = false;
};

void PrintTo(const Chemin& c, std::ostream* os) { *os << c.nom; }

std::string description(int erreur) { return std::strerror(erreur); }

const std::vector<Chemin>& chemins() {
    static const std::vector<Chemin> liste = {
        {"export", exporter,
         [](int e, std::string_view) {
             return Lignes{"feuille Le fichier n’a pas pu être écrit. / " + description(e) +
                               "\nChoisissez un autre dossier, ou libérez de la place sur le disque. / D’accord",
                           "journal export impossible : " + description(e)};
         }},
        // The HTML version fails without a word; where the PDF cannot be written either, no
        // draft opens without it: the failure of a PDF is told instead.
        {"mail", envoyerMail,
         [](int, std::string_view point) {
             if (!point.empty()) return Lignes{"pièce Facture.pdf", "PDF = rendu", "+ Kavelo/Facture.pdf"};
             return Lignes{"feuille Le PDF n’a pas pu être écrit. / Réessayez, ou choisissez un autre dossier. / D’accord",
                           "journal PDF non écrit"};
         }},
        // A step that fails is followed by the next, which succeeds when the fault was one call.
        {"allegement", allegerVers,
         [](int, std::string_view point) {
             if (!point.empty()) return Lignes{"PDF entier", "+ Allégé.pdf"};
             return Lignes{"taille illisible"};
         },
         [](std::string_view point) -> std::optional<std::string> {
             if (point == "posix/io/rw/write") return kParStdio;
             return std::nullopt;
         }},
        {"compactage", compacter, [](int, std::string_view) { return Lignes{"non compacté"}; },
         [](std::string_view point) -> std::optional<std::string> {
             if (point == "posix/io/rw/write") return kParStdio;
             return std::nullopt;
         }},
        // A failed write of the icon is not reported: the file keeps the icon it had.
        {"icone", poserIcone, [](int, std::string_view) { return Lignes{"icône présente"}; }},
        {"journal", journaliser, [](int, std::string_view) { return Lignes{}; },
         [](std::string_view point) -> std::optional<std::string> {
             if (point == "posix/io/sync/fsync" || point == "posix/io/dir/rename") return kSansCetAppel;
             return std::nullopt;
         }},
        {"modele", telechargerModele,
         [](int e, std::string_view point) {
             // The whole checked file stays for the next attempt to move into place.
             if (point == "posix/io/sync/fsync")
                 return Lignes{"échec écriture impossible sur le disque", "+ modele.gguf.partiel"};
             if (point == "posix/io/dir/rename")
                 return Lignes{"échec le modèle reçu n’a pas pu prendre sa place", "+ modele.gguf.partiel"};
             if (e == EROFS) return Lignes{"échec écriture impossible dans le dossier des données"};
             return Lignes{"échec écriture impossible sur le disque"};
         },
         [](std::string_view point) -> std::optional<std::string> {
             if (point == "posix/io/rw/write") return kParStdio;
             return std::nullopt;
         },
         true},
        {"installation", installer,
         [](int e, std::string_view point) {
             if (e == EROFS) return Lignes{"installation : le dossier d’installation ne peut pas être remplacé"};
             if (point == "posix/io/sync/fsync")
                 return Lignes{"installation : écriture sur le disque impossible : " + description(e)};
             if (point == "posix/io/dir/rename")
                 return Lignes{"installation : remplacement du dossier d’installation impossible : " + description(e)};
             // libarchive's own words, without the system's reason.
             return Lignes{"installation : extraction impossible : Write failed"};
         },
         [](std::string_view) { return std::nullopt; }, true},
    };
    return liste;
}

// What the path reported followed by what changed in the folder: "+ name" for a new entry,
// "- name" for one gone, "~ name" for one whose bytes changed.
Lignes constat(Lignes rapport, const std::map<std::string, std::string>& avant,
               const std::map<std::string, std::string>& apres) {
    for (const auto& [nom, e] : apres) {
        if (!avant.count(nom)) rapport.push_back("+ " + nom);
        else if (avant.at(nom) != e) rapport.push_back("~ " + nom);
    }
    for (const auto& [nom, e] : avant) {
        if (!apres.count(nom)) rapport.push_back("- " + nom);
    }
    return rapport;
}

std::string nomDeCas(const ::testing::TestParamInfo<Chemin>& cas) { return cas.param.nom; }

// ---------------------------------------------------------------------------------------
// Full disk and read-only folder, on real mounts

class Monte : public Montages, public ::testing::WithParamInterface<Chemin> {
protected:
    // Fills what is left of the file system at `dossier`, so that no new block can be had.
    static void bourrer(const fs::path& dossier) {
        std::ofstream f(dossier / "bourre", std::ios::binary);
        const std::string bloc(4096, 'b');
        while (f.write(bloc.data(), static_cast<std::streamsize>(bloc.size())) && f.flush()) {
        }
    }
    Cadre cadre() {
        Cadre c{tmp_.chemin() / "panne", tmp_.chemin() / "ailleurs"};
        fs::create_directories(c.dossier);
        fs::create_directories(c.ailleurs);
        return c;
    }
};

TEST_P(Monte, DisquePlein) {
    const Cadre c = cadre();
    monter("tmpfs", c.dossier, "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0700");
    if (IsSkipped()) return;
    Action action = GetParam().preparer(c);
    bourrer(c.dossier);
    struct statvfs libre {};
    ASSERT_EQ(::statvfs(c.dossier.c_str(), &libre), 0);
    ASSERT_EQ(libre.f_bavail, 0u);
    const auto avant = instantane(c.dossier);
    Lignes rapport = action();
    EXPECT_EQ(constat(rapport, avant, instantane(c.dossier)), GetParam().attendu(ENOSPC, ""));
}

TEST_P(Monte, DossierEnLectureSeule) {
    const Cadre c = cadre();
    Action action = GetParam().preparer(c);
    monter(c.dossier.c_str(), c.dossier, nullptr, MS_BIND);
    if (IsSkipped()) return;
    monter(nullptr, c.dossier, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY);
    if (IsSkipped()) return;
    // Root ignores permissions, not a read-only mount.
    ASSERT_FALSE(std::ofstream(c.dossier / "essai"));
    const auto avant = instantane(c.dossier);
    Lignes rapport = action();
    EXPECT_EQ(constat(rapport, avant, instantane(c.dossier)), GetParam().attendu(EROFS, ""));
}

INSTANTIATE_TEST_SUITE_P(Chemins, Monte, ::testing::ValuesIn(chemins()), nomDeCas);

// ---------------------------------------------------------------------------------------
// One failing system call, injected by libfiu

// The test runs again in a child process of this program under libfiu's preload library,
// told the failure point by this variable; the child does the work and the checks.
constexpr const char* kVariablePanne = "KAVELO_CHEMINS_PANNE";

struct Point {
    const char* nom;
    const char* point;
};

void PrintTo(const Point& p, std::ostream* os) { *os << p.nom; }

int gAppels = 0;
[[maybe_unused]] int echouerUneFois(const char*, int*, void**, unsigned int*) { return ++gAppels == 1 ? 1 : 0; }

class Injection : public ::testing::TestWithParam<std::tuple<Chemin, Point>> {};

TEST_P(Injection, UnAppelQuiEchoue) {
    const auto& [chemin, point] = GetParam();
    if (auto raison = chemin.impossible(point.point)) GTEST_SKIP() << *raison;
    const bool parRefus = chemin.renameat2 && std::string_view(point.point) == "posix/io/dir/rename";
    if (!parRefus && !fiuDisponible()) GTEST_SKIP() << "libfiu et sa bibliothèque de préchargement POSIX sont absentes";

    if (!std::getenv(kVariablePanne)) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::vector<std::string> variables = {std::string(kVariablePanne) + "=1"};
        if (!parRefus) variables.push_back("LD_PRELOAD=" + bibliothequesPrechargees());
        Enfant enfant({fs::read_symlink("/proc/self/exe").string(),
                       std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
                      variables);
        ASSERT_TRUE(enfant.lance());
        const std::string sortie = enfant.lireTout();
        const int statut = enfant.attendre();
        ASSERT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0) << decrireStatut(statut) << "\n" << sortie;
        if (auto saut = sortie.find("Skipped\n"); saut != std::string::npos)
            GTEST_SKIP() << sortie.substr(saut + 8, sortie.find('\n', saut + 8) - saut - 8);
        EXPECT_NE(sortie.find("[  PASSED  ] 1 test"), std::string::npos) << sortie;
        return;
    }

    DossierTemporaire tmp;
    const Cadre c{tmp.chemin() / "panne", tmp.chemin() / "ailleurs"};
    fs::create_directories(c.dossier);
    fs::create_directories(c.ailleurs);
    Action action = chemin.preparer(c);
    const auto avant = instantane(c.dossier);
    Lignes rapport;
    if (parRefus) {
        // Every renameat2 of this thread fails from now on; the process is the test's alone.
        if (!refuserAppels("renameat2:" + std::to_string(EIO)))
            GTEST_SKIP() << "le système refuse de filtrer les appels du processus (seccomp)";
        rapport = action();
    } else {
#if KAVELO_FIU
        fiu_init(0);
        ASSERT_EQ(fiu_enable_external(point.point, 1, reinterpret_cast<void*>(intptr_t{EIO}), 0, echouerUneFois), 0);
        rapport = action();
        fiu_disable(point.point);
#endif
        if (gAppels == 0) GTEST_SKIP() << kSansCetAppel;
    }
    EXPECT_EQ(constat(rapport, avant, instantane(c.dossier)), chemin.attendu(EIO, point.point));
}

INSTANTIATE_TEST_SUITE_P(Fiu, Injection,
                         ::testing::Combine(::testing::ValuesIn(chemins()),
                                            ::testing::Values(Point{"ecriture", "posix/io/rw/write"},
                                                              Point{"vidage", "posix/io/sync/fsync"},
                                                              Point{"renommage", "posix/io/dir/rename"})),
                         [](const auto& cas) {
                             return std::string(std::get<0>(cas.param).nom) + "_" + std::get<1>(cas.param).nom;
                         });

} // namespace
} // namespace kavelo::test
