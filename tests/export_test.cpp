// File export: strict Base64, the file type rule, the export itself with a fake dialog, the
// name a chosen file gets for its type, and the permissions and temporary files of the
// files written into the user's folders.

#include <gtest/gtest.h>

#include <cstring>

#include "dossiers.h"
#include "export.h"
#include "fichiers.h"
#include "support.h"

using namespace kavelo;
using namespace kavelo::test;

namespace {

// Stands in for the save dialog: it keeps what it was asked and answers with reponse. Left at its
// default of nullopt, reponse acts as a user who cancels.
class ChoixFaux final : public ChoixEnregistrement {
public:
    std::optional<fs::path> reponse;
    std::vector<TypeExport> demandes;
    fs::path dossier;
    void enregistrerSous(const TypeExport& d, const fs::path& dans,
                         std::function<void(std::optional<fs::path>)> suite) override {
        demandes.push_back(d);
        dossier = dans;
        // The continuation runs inside the call, so a test can check the outcome as soon as
        // exporter returns, with no main loop to turn.
        suite(reponse);
    }
};

// Records a page call as one string, the script body, a space, then the arguments as JSON, so that
// a single comparison covers both.
class PageFausseAppel final : public PageAppel {
public:
    std::vector<std::string> appels;
    void appeler(std::string_view corps, const Valeur::Dictionnaire& args) override {
        appels.push_back(std::string(corps) + " " + ecrireJson(Valeur{args}));
    }
};

class FeuillesFausses final : public Feuilles {
public:
    std::vector<Alerte> vues;
    void feuille(const Alerte& a) override { vues.push_back(a); }
    // The callback is dropped: a question is recorded like a plain alert and stays unanswered.
    void question(const Alerte& a, std::function<void(int)>) override { vues.push_back(a); }
};

// Everything an export needs, in a folder of its own. Members are built in the order they are
// declared, so tmp must stay before dossiers, which takes its path, and dossiers and horloge
// before journal, which is built from them.
struct Banc {
    DossierTemporaire tmp;
    HorlogeSysteme horloge;
    Dossiers dossiers{tmp.chemin(), tmp.chemin() / "docs"};
    Journal journal{dossiers, horloge};
    ChoixFaux choix;
    PageFausseAppel page;
    FeuillesFausses feuilles;
    void exporter(const std::string& nom, const std::string& contenu, bool b64) {
        enregistrerFichier(nom, contenu, b64, dossiers.dossierPdf(), choix, page, feuilles, journal);
    }
};

} // namespace

TEST(Export, Base64Strict) {
    struct Cas {
        std::string texte;
        // nullopt means the text is refused, which differs from an empty string: the empty text
        // decodes to zero bytes. The expected value of "AP8=" is given with its length because its
        // first byte is NUL, where a plain C string would end.
        std::optional<std::string> octets;
    } cas[] = {
        {"", std::string()},          {"YQ==", std::string("a")},  {"YWI=", std::string("ab")},
        {"YWJj", std::string("abc")}, {"AP8=", std::string("\0\xff", 2)},
        {"YQ", std::nullopt},         {"YQ=", std::nullopt},       {"Y===", std::nullopt},
        {"====", std::nullopt},       {"YQ==YWJj", std::nullopt},  {"YW\nJj", std::nullopt},
        {"YWJj\n", std::nullopt},     {"YW-j", std::nullopt},      {"YW_j", std::nullopt},
        {"Y=Jj", std::nullopt},       {"YWJj ", std::nullopt},
    };
    for (const auto& c : cas) EXPECT_EQ(base64Strict(c.texte), c.octets) << c.texte;
    std::string tous;
    for (int i = 0; i < 256; ++i) tous += static_cast<char>(i);
    // The lengths cover the three endings of Base64: 0, 3 and 255 bytes need no padding, 1 and 256
    // leave one byte over and end in "==", and 2 ends in "=".
    for (size_t n : {0, 1, 2, 3, 255, 256}) EXPECT_EQ(base64Strict(base64(tous.substr(0, n))), tous.substr(0, n));
    EXPECT_EQ(base64("abcd"), "YWJjZA==");
}

TEST(Export, TypeDuFichier) {
    struct Cas {
        // propose is the name offered to the user. A recognised extension is matched whatever its
        // case and the name stays as it is; otherwise the type falls back to json and the last
        // suffix gives way, so "archive.tar.gz" becomes "archive.tar.json".
        const char *nom, *type, *propose;
    } cas[] = {
        {"devis-12.PDF", "pdf", "devis-12.PDF"}, {"photo.jpg", "json", "photo.json"},
        {"notes", "json", "notes.json"},         {"Kavelo.json", "json", "Kavelo.json"},
        {"table.CSV", "csv", "table.CSV"},       {"page.tar.html", "html", "page.tar.html"},
        {"archive.tar.gz", "json", "archive.tar.json"},
    };
    for (const auto& c : cas) {
        auto t = typeExport(c.nom);
        EXPECT_EQ(t.type, c.type) << c.nom;
        EXPECT_EQ(t.nom, c.propose) << c.nom;
    }
}

TEST(Export, EcritEtPrevientLaPage) {
    Banc b;
    b.choix.reponse = b.dossiers.dossierPdf() / "facture-3.csv";
    b.exporter("facture-3.csv", "a;b\né;ç\n", false);
    EXPECT_EQ(lire(*b.choix.reponse), "a;b\né;ç\n");
    EXPECT_EQ(b.choix.dossier, b.dossiers.dossierPdf());
    // The script body tests that the page defines the function before calling it, and the file
    // name travels apart as an argument instead of being pasted into the script.
    EXPECT_EQ(b.page.appels,
              std::vector<std::string>{R"(window.__fichierEnregistre && window.__fichierEnregistre(n) {"n":"facture-3.csv"})"});
    b.choix.reponse = b.dossiers.dossierPdf() / "image.png";
    // These bytes include CR LF, 0x1A and 0x89, which is not valid UTF-8 by itself, so a text
    // conversion anywhere on the way would change the file.
    b.exporter("image.png", base64("\x89PNG\r\n\x1a\n"), true);
    EXPECT_EQ(lire(*b.choix.reponse), "\x89PNG\r\n\x1a\n");
    EXPECT_TRUE(b.feuilles.vues.empty());
    EXPECT_TRUE(lignesJournal(b.dossiers.dossierDonnees()).empty());
}

TEST(Export, AnnulerNeFaitRien) {
    Banc b;
    b.exporter("a.txt", "x", false);
    EXPECT_TRUE(b.page.appels.empty());
    EXPECT_TRUE(b.feuilles.vues.empty());
    // is_empty throws on a missing folder, so this also relies on dossierPdf() giving a folder
    // that exists.
    EXPECT_TRUE(fs::is_empty(b.dossiers.dossierPdf()));
}

TEST(Export, EchecsJournalisesEtMontres) {
    struct Cas {
        const char* nom;
        std::string contenu;
        bool b64;
        bool dossierAbsent;
        // The same description must appear in the log line and in the alert. The system's own
        // message comes from strerror because its wording depends on the locale.
        std::string description;
    } cas[] = {
        {"invalide", "pas du base64!", true, false, "Le fichier n’a pas pu être enregistré."},
        {"dossier absent", "x", false, true, std::strerror(ENOENT)},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Banc b;
        // The first case fails while decoding, before there is anything to write; the second has a
        // valid content but a parent folder that does not exist.
        fs::path cible = b.dossiers.dossierPdf() / (c.dossierAbsent ? "absent/x.txt" : "x.png");
        b.choix.reponse = cible;
        b.exporter(cible.filename().string(), c.contenu, c.b64);
        EXPECT_FALSE(fs::exists(cible));
        EXPECT_TRUE(b.page.appels.empty());
        EXPECT_EQ(lignesJournal(b.dossiers.dossierDonnees()), std::vector<std::string>{"export impossible : " + c.description});
        ASSERT_EQ(b.feuilles.vues.size(), 1u);
        EXPECT_EQ(b.feuilles.vues[0].message, "Le fichier n’a pas pu être écrit.");
        EXPECT_EQ(b.feuilles.vues[0].informatif,
                  c.description + "\nChoisissez un autre dossier, ou libérez de la place sur le disque.");
        EXPECT_EQ(b.feuilles.vues[0].boutons, std::vector<std::string>{"D’accord"});
    }
}

TEST(Export, NomPourType) {
    // With ".json" this makes 255 bytes, the longest name kept whole. With "abcde" the name is
    // also 255 bytes but has no type to replace, so the stem is cut to 250 to make room for the
    // suffix.
    const std::string long250(250, 'a');
    std::string accents;
    // Adding ".pdf" leaves 251 bytes for the stem. As "é" takes two bytes, a cut at 251 would
    // split one, so 125 characters, or 250 bytes, are kept.
    for (int i = 0; i < 127; ++i) accents += "é"; // 254 bytes
    struct Cas {
        std::string nom, type, attendu;
    } cas[] = {
        {"devis", "pdf", "devis.pdf"},
        {"Devis.PDF", "pdf", "Devis.PDF"},
        {"devis.pdf", "pdf", "devis.pdf"},
        {"photo.jpg", "json", "photo.json"},
        {"photo.JPEG", "json", "photo.json"},
        {"x.txt", "json", "x.json"},
        {"tableau.csv", "pdf", "tableau.pdf"},
        {"devis.", "pdf", "devis.pdf"},
        // What follows the last period is the user's, not a type: it stays.
        {"Devis v1.2", "pdf", "Devis v1.2.pdf"},
        {"Facture Cie.SA", "pdf", "Facture Cie.SA.pdf"},
        {"Jean.Luc", "json", "Jean.Luc.json"},
        {"archive.tar.gz", "json", "archive.tar.json"},
        {".cache", "json", ".cache.json"},
        {long250 + ".json", "json", long250 + ".json"},
        {long250 + "abcde", "json", long250 + ".json"},
        {accents, "pdf", accents.substr(0, 250) + ".pdf"}, // cut between characters
    };
    for (const auto& c : cas) EXPECT_EQ(nomPourType(c.nom, c.type), c.attendu) << c.nom;
}

TEST(Export, DroitsDUnFichierDeLUtilisateur) {
    // The umask belongs to the whole process, so it is saved here and put back at the end. The
    // checks in between are EXPECTs, which let a failing case go on to that last line.
    const mode_t avant = ::umask(022);
    // The expected mode is 0666 without the bits of the mask: 022 gives 0644, and 077 gives 0600.
    for (auto [masque, attendu] : {std::pair<mode_t, unsigned>{077, 0600}, {022, 0644}, {002, 0664}}) {
        ::umask(masque);
        Banc b;
        for (bool b64 : {false, true}) {
            b.choix.reponse = b.dossiers.dossierPdf() / (b64 ? "image.png" : "notes.txt");
            b.exporter(b.choix.reponse->filename().string(), b64 ? base64("png") : "texte", b64);
            EXPECT_EQ(droits(*b.choix.reponse), attendu) << std::oct << masque << " " << b64;
        }
        // PDFs and exports alike: the permissions of any new file of the user's.
        EXPECT_EQ(modeOrdinaire(), attendu);
    }
    ::umask(avant);
}

TEST(Export, NomDe255Octets) {
    Banc b;
    // 250 + 5 = 255 bytes, the usual limit for a file name on Linux. A temporary name made by
    // lengthening this one would be refused by the file system.
    const std::string nom = std::string(250, 'n') + ".json";
    b.choix.reponse = b.dossiers.dossierPdf() / nom;
    b.exporter(nom, "{\"a\":1}", false);
    EXPECT_EQ(lire(*b.choix.reponse), "{\"a\":1}");
    EXPECT_TRUE(b.feuilles.vues.empty());
    std::vector<std::string> fichiers;
    for (const auto& e : fs::directory_iterator(b.dossiers.dossierPdf())) fichiers.push_back(e.path().filename());
    EXPECT_EQ(fichiers, std::vector<std::string>{nom}) << "no temporary file left";
}

TEST(Export, BalayageDesProvisoiresDuDossierPdf) {
    using namespace std::chrono_literals;
    DossierTemporaire tmp;
    HorlogeFausse horloge;
    {
        // Without a PDF folder, the sweep does not make one.
        Dossiers dossiers(tmp.chemin() / "donnees", tmp.chemin() / "docs");
        nettoyerTemporaires(dossiers, horloge);
        EXPECT_FALSE(fs::exists(dossiers.emplacementPdf()));
    }
    Dossiers dossiers(tmp.chemin() / "donnees", tmp.chemin() / "docs");
    const fs::path pdf = dossiers.dossierPdf();
    // The temporary files of exports and PDFs are of the very pattern the sweep knows.
    std::string modele = modeleProvisoireCache(pdf);
    // mkstemp replaces the final X characters in the string itself, so modele holds the real name
    // afterwards and needs a writable buffer.
    int fd = ::mkstemp(modele.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(estProvisoireCache(fs::path(modele).filename().string())) << modele;
    fs::remove(modele);

    struct Cas {
        const char* nom;
        // The limit is one hour and is itself spared: 3600 s stays, 7200 s goes. The names that
        // stay at 7200 s each miss the pattern of ".kavelo-" and six letters or digits, by length,
        // an underscore, an added extension or the leading dot.
        std::chrono::seconds age;
        bool reste;
    } cas[] = {
        {".kavelo-Ab12Cd", 7200s, false}, {".kavelo-Xy34Zw", 600s, true},  {".kavelo-Lm56No", 3600s, true},
        {".kavelo-Ab12Cd.pdf", 7200s, true}, {".kavelo-abc", 7200s, true}, {".kavelo-Ab1_Cd", 7200s, true},
        {"devis.pdf", 7200s, true},        {".devis.pdf", 7200s, true},   {"kavelo-Ab12Cd", 7200s, true},
    };
    for (const auto& c : cas) {
        ecrire(pdf / c.nom, "x");
        // Ages are counted back from the fake clock, the same one the sweep is given, so the real
        // time plays no part.
        dater(pdf / c.nom, horloge.maintenant() - c.age);
    }
    // Only regular files: a folder or a link of that name is the user's.
    fs::create_directory(pdf / ".kavelo-Dos123");
    dater(pdf / ".kavelo-Dos123", horloge.maintenant() - 7200s);
    fs::create_symlink(pdf / "devis.pdf", pdf / ".kavelo-Lie123");
    dater(pdf / ".kavelo-Lie123", horloge.maintenant() - 7200s);

    nettoyerTemporaires(dossiers, horloge);
    for (const auto& c : cas) EXPECT_EQ(fs::exists(pdf / c.nom), c.reste) << c.nom;
    EXPECT_TRUE(fs::is_directory(pdf / ".kavelo-Dos123"));
    EXPECT_TRUE(fs::is_symlink(pdf / ".kavelo-Lie123"));
    // The link points at this file, so its content also shows that the sweep did not act through
    // the link.
    EXPECT_EQ(lire(pdf / "devis.pdf"), "x");
}
