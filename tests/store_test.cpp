// The state store against real files in a temporary folder, with a fake clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "depot.h"
#include "dossiers.h"
#include "etat.h"
#include "fichiers.h"
#include "journal.h"
#include "support.h"
#include "texte.h"

using namespace kavelo;
using namespace kavelo::test;
using namespace std::chrono_literals;

namespace {

// 2025-03-05 20:00:00 UTC. The tests run under TZ=UTC and again under TZ=Europe/Paris,
// whose clock changes; what the store names and dates in local time is expected through ici().
const Instant kMaintenant = std::chrono::sys_days{std::chrono::year{2025} / 3 / 5} + 20h;

// An expected text written in UTC, with its times as the run's zone writes them: the
// store's names ("20250305-200000", "20250305-1200"), log lines ("2025-03-05 20:00:00") and
// the alert's dates ("5 mars 2025 à 12 h 00").
std::string ici(const std::string& texteUtc) {
    static const std::regex motif(
        R"((\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})?|(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})|(\d{1,2}) (mars|décembre) (\d{4}) à (\d{2}) h (\d{2}))");
    auto instant = [](int a, int mo, int j, int h, int mi, int se) {
        return Instant{std::chrono::sys_days{std::chrono::year{a} / mo / j} + std::chrono::hours(h) +
                       std::chrono::minutes(mi) + std::chrono::seconds(se)};
    };
    std::string r;
    auto debut = texteUtc.cbegin();
    for (std::sregex_iterator it(texteUtc.begin(), texteUtc.end(), motif), fin; it != fin; ++it) {
        const std::smatch& m = *it;
        r.append(debut, m[0].first);
        auto n = [&](int i) { return std::stoi(m[i].str()); };
        if (m[1].matched) {
            const Instant t = instant(n(1), n(2), n(3), n(4), n(5), m[6].matched ? n(6) : 0);
            r += horodatage(m[6].matched ? "yyyyMMdd-HHmmss" : "yyyyMMdd-HHmm", t);
        } else if (m[7].matched) {
            r += horodatage("yyyy-MM-dd HH:mm:ss", instant(n(7), n(8), n(9), n(10), n(11), n(12)));
        } else {
            r += dateLisible(instant(n(15), m[14].str() == "mars" ? 3 : 12, n(13), n(16), n(17), 0));
        }
        debut = m[0].second;
    }
    r.append(debut, texteUtc.cend());
    return r;
}

struct Banc {
    DossierTemporaire tmp;
    HorlogeFausse horloge{kMaintenant};
    Dossiers dossiers{tmp.chemin() / "support", tmp.chemin() / "docs"};
    Journal journal{dossiers, horloge};
    Depot depot{dossiers, journal, horloge};
    PageFausse page;

    Banc() { depot.poserPage(&page); }
    fs::path donnees() const { return dossiers.dossierDonnees(); }
    fs::path etat() const { return dossiers.fichierEtat(); }
    fs::path anciennes() const { return dossiers.dossierAnciennes(); }
    std::vector<std::string> journalLignes() const { return lignesJournal(donnees()); }
    std::vector<std::string> nomsCopies() const {
        std::vector<std::string> noms;
        for (const auto& c : depot.anciennes()) noms.push_back(c.chemin.filename().string());
        return noms;
    }
    // A copy file with a given modification date.
    fs::path copie(const std::string& nom, Instant date, std::string_view contenu = etatSimple()) const {
        fs::path p = anciennes() / nom;
        ecrire(p, contenu);
        dater(p, date);
        return p;
    }
};

} // namespace

// ----------------------------------------------------------------------------------------
// Data folders and names

TEST(Dossiers, ChoixEntreKaveloEtBeta) {
    struct Cas {
        bool kavelo, beta;
        const char* attendu;
    } cas[] = {{true, true, "Kavelo"}, {false, true, "Kavelo Beta"}, {false, false, "Kavelo"}};
    for (const auto& c : cas) {
        DossierTemporaire tmp;
        if (c.kavelo) fs::create_directories(tmp.chemin() / "Kavelo");
        if (c.beta) fs::create_directories(tmp.chemin() / "Kavelo Beta");
        Dossiers d(tmp.chemin(), tmp.chemin() / "docs");
        EXPECT_EQ(d.dossierDonnees(), tmp.chemin() / c.attendu);
        EXPECT_EQ(fs::exists(tmp.chemin() / "Kavelo"), c.kavelo || !c.beta) << "no Kavelo made beside a Beta";
    }
}

TEST(Dossiers, DroitsRemisA700EtDossiersCrees) {
    DossierTemporaire tmp;
    fs::create_directories(tmp.chemin() / "Kavelo");
    fs::permissions(tmp.chemin() / "Kavelo", fs::perms::all);
    Dossiers d(tmp.chemin(), tmp.chemin() / "docs");
    EXPECT_EQ(droits(d.dossierDonnees()), 0700u);
    EXPECT_EQ(droits(d.dossierAnciennes()), 0700u);
    EXPECT_TRUE(fs::is_directory(d.dossierPdf()));
    EXPECT_EQ(d.dossierPdf(), tmp.chemin() / "docs" / "Kavelo");
}

TEST(Dossiers, NettoyerTemporaires) {
    Banc b;
    struct Cas {
        const char* nom;
        std::chrono::seconds age;
        bool reste;
    } cas[] = {
        {"etat.json.sb-ancien", 7200s, false},
        {"etat.json.sb-recent", 1800s, true},
        {"etat.json.sb-limite", 3600s, true},
        {"etat.json", 7200s, true},
        {"autre.json.sb-x", 7200s, true},
        {"journal.txt", 7200s, true},
    };
    for (const auto& c : cas) {
        ecrire(b.donnees() / c.nom, "x");
        dater(b.donnees() / c.nom, kMaintenant - c.age);
    }
    // An interrupted safety copy leaves its temporary file among the copies.
    ecrire(b.anciennes() / "etat-20250305-1000.json.sb-abc123", "x");
    dater(b.anciennes() / "etat-20250305-1000.json.sb-abc123", kMaintenant - 7200s);
    nettoyerTemporaires(b.dossiers, b.horloge);
    for (const auto& c : cas) EXPECT_EQ(fs::exists(b.donnees() / c.nom), c.reste) << c.nom;
    EXPECT_FALSE(fs::exists(b.anciennes() / "etat-20250305-1000.json.sb-abc123"));
}

TEST(Noms, NomSur) {
    struct Cas {
        std::string texte, defaut, attendu;
    } cas[] = {
        {"Devis 12/2024: Dupont", "Document", "Devis 12-2024- Dupont"},
        {"a....b", "Document", "a.b"},
        {"..Devis..", "Document", "Devis"},
        {"x\\y", "Document", "x-y"},
        {" \t. .\x01\x7f", "Document", "Document"},
        {"\u200b\u00a0", "Kavelo.json", "Kavelo.json"}, // format char dropped; a no-break space is trimmed
        {"", "Kavelo.json", "Kavelo.json"},
        {"Éléonore 🎨 Müller", "Document", "Éléonore 🎨 Müller"},
        {"a\nb\tc", "Document", "abc"}, // line feed and tab are control characters
        {"a.\x01.b", "Document", "a.b"},
    };
    for (const auto& c : cas) EXPECT_EQ(nomSur(c.texte, c.defaut), c.attendu) << c.texte;
    EXPECT_EQ(nomSur("..."), "Document");
}

TEST(Noms, NomSurCoupeA180Caracteres) {
    std::string long_;
    for (int i = 0; i < 300; ++i) long_ += "é";
    EXPECT_EQ(nomSur(long_), premiersCaracteres(long_, 180));
    EXPECT_EQ(premiersCaracteres(long_, 180).size(), 360u);
    // A letter with a combining accent is one character, however many code points it holds.
    std::string famille = "e\u0301";
    std::string noms;
    for (int i = 0; i < 200; ++i) noms += famille;
    EXPECT_EQ(nomSur(noms).size(), 180 * famille.size());
    // The cut comes after trimming: a name cut at 180 may end with a space.
    std::string espace = std::string(179, 'a') + " b";
    EXPECT_EQ(nomSur(espace), std::string(179, 'a') + " ");
}

TEST(Noms, FichierLibre) {
    Banc b;
    fs::path dans = b.dossiers.dossierPdf();
    auto p1 = fichierLibre(dans, "Devis", "pdf", b.horloge);
    ASSERT_TRUE(p1);
    EXPECT_EQ(*p1, dans / "Devis.pdf");
    ecrire(*p1, "x");
    auto p2 = fichierLibre(dans, "Devis", "pdf", b.horloge);
    ASSERT_TRUE(p2);
    EXPECT_EQ(*p2, dans / ici("Devis 20250305-200000.pdf"));
    ecrire(*p2, "x");
    EXPECT_EQ(*fichierLibre(dans, "Devis", "pdf", b.horloge), dans / ici("Devis 20250305-200000-2.pdf"));
    ecrire(dans / ici("Devis 20250305-200000-2.pdf"), "x");
    // A folder counts as taken too.
    fs::create_directories(dans / ici("Devis 20250305-200000-3.pdf"));
    EXPECT_EQ(*fichierLibre(dans, "Devis", "pdf", b.horloge), dans / ici("Devis 20250305-200000-4.pdf"));
}

TEST(Noms, FichierLibreRefuseDeSortirDuDossier) {
    Banc b;
    fs::path dans = b.dossiers.dossierPdf();
    for (const char* nom : {"../Devis", "../../etc/passwd", "a/../../b", "../x"}) {
        EXPECT_FALSE(fichierLibre(dans, nom, "pdf", b.horloge)) << nom;
    }
    EXPECT_EQ(*fichierLibre(dans, "a/../b", "html", b.horloge), dans / "a/../b.html");
}

// ----------------------------------------------------------------------------------------
// Log

TEST(Journal, PremiereLigneEtCoupe) {
    Banc b;
    b.journal.journal("bonjour");
    EXPECT_EQ(lire(b.donnees() / "journal.txt"), ici("2025-03-05 20:00:00  bonjour\n"));
    std::string long_;
    for (int i = 0; i < 600; ++i) long_ += (i % 2 ? "é" : "a");
    b.journal.journal(long_);
    b.journal.journal("ligne\navec retour");
    auto lignes = b.journalLignes();
    ASSERT_EQ(lignes.size(), 4u); // the line break inside the message is kept as it is
    EXPECT_EQ(lignes[1], premiersCaracteres(long_, 500));
    EXPECT_EQ(lignes[1].size(), 750u);
    EXPECT_EQ(lignes[2], "ligne");
    EXPECT_EQ(lignes[3], "avec retour");
    EXPECT_EQ(droits(b.donnees() / "journal.txt"), 0600u);
}

TEST(Journal, Rotation) {
    for (uintmax_t taille : {uintmax_t{1'000'000}, uintmax_t{1'000'001}}) {
        Banc b;
        ecrire(b.donnees() / "journal.txt", std::string(taille, 'x'));
        ecrire(b.donnees() / "journal-1.txt", "vieux");
        b.journal.journal("suite");
        if (taille > Journal::seuilRotation) {
            EXPECT_EQ(fs::file_size(b.donnees() / "journal-1.txt"), taille);
            EXPECT_EQ(lire(b.donnees() / "journal.txt"), ici("2025-03-05 20:00:00  suite\n"));
        } else {
            EXPECT_EQ(lire(b.donnees() / "journal-1.txt"), "vieux");
            EXPECT_EQ(fs::file_size(b.donnees() / "journal.txt"), taille + 27);
        }
    }
}

TEST(Textes, Dates) {
    Instant t = std::chrono::sys_days{std::chrono::year{2025} / 3 / 5} + 14h + 7min + 9s;
    EXPECT_EQ(horodatage("yyyyMMdd-HHmmss", t), ici("20250305-140709"));
    EXPECT_EQ(horodatage("yyyy-MM-dd HH:mm:ss", t), ici("2025-03-05 14:07:09"));
    EXPECT_EQ(dateLisible(t), ici("5 mars 2025 à 14 h 07"));
    EXPECT_EQ(dateLisible(std::chrono::sys_days{std::chrono::year{2024} / 12 / 25} + 9h), ici("25 décembre 2024 à 09 h 00"));
}

// ----------------------------------------------------------------------------------------
// Saving the state

TEST(Etat, Validite) {
    struct Cas {
        std::string texte;
        bool valide;
    } cas[] = {
        {R"({"identite":{},"dossiers":[]})", true},
        {R"({"dossiers":[1,2],"identite":{"a":1},"autre":null})", true},
        {"", false},
        {"{}", false},
        {R"({"identite":null,"dossiers":[]})", false},
        {R"({"identite":[],"dossiers":[]})", false},
        {R"({"identite":"x","dossiers":[]})", false},
        {R"({"identite":{},"dossiers":{}})", false},
        {R"({"identite":{}})", false},
        {R"([{"identite":{},"dossiers":[]}])", false},
        {R"({"identite":{},"dossiers":[]}})", false},
        {R"({"identite":{},"dossiers":[],})", false},
        {"{\"identite\":{},\"dossiers\":[\"\xc3\"]}", false},
        {" {\"identite\":{},\"dossiers\":[]}\n", true}, // framing belongs to the save, not to validity
        // What JSON.parse reads: a lone surrogate as an escape (JSON.stringify writes one
        // for half an emoji), escaped names, the last of repeated names.
        {R"({"identite":{"nom":"\ud83c"},"dossiers":["\udfa8 \u00e9"]})", true},
        {R"({"identit\u0065":{},"dossiers":[]})", true},
        {R"({"identite":1,"identite":{},"dossiers":[]})", true},
        {R"({"identite":{},"identite":1,"dossiers":[]})", false},
        {R"({"identite":{},"dossiers":[-0.5e+3,1E400,123456789012345678901234567890]})", true},
        {std::string(R"({"identite":{},"dossiers":[]})") + '\0', false},
        {"\xEF\xBB\xBF{\"identite\":{},\"dossiers\":[]}", false},
        {"{\"identite\":{},\"dossiers\":[\"\xed\xa0\x80\"]}", false},  // a surrogate in UTF-8
        {"{\"identite\":{},\"dossiers\":[\"a\tb\"]}", false},          // a raw control character
        {"{\"identite\":{},\"dossiers\":[]\v}", false},
        {R"({"identite":{},"dossiers":[01]})", false},
        {R"({"identite":{},"dossiers":[1.]})", false},
        {R"({"identite":{},"dossiers":[.5]})", false},
        {R"({"identite":{},"dossiers":[+1]})", false},
        {R"({"identite":{},"dossiers":[1e]})", false},
        {R"({"identite":{},"dossiers":[-]})", false},
        {R"({"identite":{},"dossiers":[tru]})", false},
        {R"({"identite":{},"dossiers":[NaN]})", false},
        {R"({"identite":{},"dossiers":["\x"]})", false},
        {R"({"identite":{},"dossiers":["\u12G4"]})", false},
        {R"({"identite":{},"dossiers":["\u12"]})", false},
        {R"({"identite":{},"dossiers":['a']})", false},
        {R"({"identite":{},"dossiers":[1 2]})", false},
        {R"({"identite":{},"dossiers":[],"a"})", false},
        {R"({"identite":{},"dossiers":[] "a":1})", false},
        {R"({"identite":{},"dossiers":[}])", false},
        {R"({"identite":{},"dossiers":[]})" "\n{}", false},
    };
    for (const auto& c : cas) EXPECT_EQ(etatValide(c.texte), c.valide) << c.texte;
    // 1024 levels of nesting, the root included, and no more.
    auto profond = [](size_t n) {
        return R"({"identite":{},"dossiers":)" + std::string(n - 1, '[') + std::string(n - 1, ']') + "}";
    };
    EXPECT_TRUE(etatValide(profond(1024)));
    EXPECT_FALSE(etatValide(profond(1025)));
}

// Strings are scanned by blocks of bytes: whatever ends or breaks a string is found
// wherever it falls in a block, and near the end of the text as well.
TEST(Etat, ChainesLongues) {
    for (size_t n = 0; n < 40; ++n) {
        const std::string a(n, 'a');
        auto etat = [&](std::string_view milieu) {
            return R"({"identite":{"n":")" + a + std::string(milieu) + R"(b"},"dossiers":[]})";
        };
        SCOPED_TRACE(n);
        EXPECT_TRUE(etatValide(etat("")));
        EXPECT_TRUE(etatValide(etat(R"(\")")));
        EXPECT_TRUE(etatValide(etat("\\u00e9 é \x7f")));
        EXPECT_FALSE(etatValide(etat("\x01")));
        EXPECT_FALSE(etatValide(etat("\x1f")));
        EXPECT_FALSE(etatValide(etat(R"(\x)")));
        EXPECT_FALSE(etatValide(etat(R"(")")));
        // A string still open at the end of the text.
        EXPECT_FALSE(etatValide(R"({"identite":{},"dossiers":[")" + a));
        EXPECT_FALSE(etatValide(R"({"identite":{},"dossiers":[")" + a + "\\"));
    }
    // A long member name of the root counts for nothing, even when it begins like one that does.
    EXPECT_FALSE(etatValide(R"({"identite":{},"dossiersdossiersdossiers":[]})"));
    EXPECT_TRUE(etatValide(R"({"identite":{},"dossiers":[],"identiteidentiteidentite":1})"));
}

TEST(Sauver, RefusSansTrace) {
    const std::string refuses[] = {
        "\n" + etatSimple(), etatSimple() + " ", "\xEF\xBB\xBF" + etatSimple(), "{}",
        R"({"identite":null,"dossiers":[]})", R"({"identite":{},"dossiers":{}})",
        R"({"identite":{},"dossiers":[]}})", R"([{"identite":{},"dossiers":[]}])",
        "{\"identite\":{\"n\":\"\xff\"},\"dossiers\":[]}", "",
    };
    Banc b;
    b.depot.sauverEtat(etatSimple("ancien"));
    size_t lignes = b.journalLignes().size();
    for (const auto& texte : refuses) {
        b.depot.sauverEtat(texte);
        EXPECT_EQ(lire(b.etat()), etatSimple("ancien")) << texte;
    }
    auto journal = b.journalLignes();
    ASSERT_EQ(journal.size(), lignes + std::size(refuses));
    for (size_t i = lignes; i < journal.size(); ++i)
        EXPECT_EQ(journal[i], "enregistrement refusé : ce n'est pas un état");
    EXPECT_TRUE(b.page.scripts.empty());
    EXPECT_TRUE(b.nomsCopies().empty());
}

TEST(Sauver, AccepteOctetPourOctetEn600) {
    Banc b;
    const std::string texte = R"({"identite":{},"dossiers":[]})";
    ecrire(b.etat(), etatSimple());
    fs::permissions(b.etat(), fs::perms::all);
    b.depot.sauverEtat(texte);
    EXPECT_EQ(lire(b.etat()), texte);
    EXPECT_EQ(droits(b.etat()), 0600u);
    EXPECT_TRUE(b.page.scripts.empty());
    EXPECT_TRUE(b.journalLignes().empty());
    // No temporary file is left beside it.
    for (const auto& e : fs::directory_iterator(b.donnees()))
        EXPECT_EQ(e.path().filename().string().find(".sb-"), std::string::npos);
}

TEST(Sauver, LimiteDeTaille) {
    Banc b;
    const std::string tete = R"({"identite":{},"dossiers":[],"x":")";
    const std::string queue = "\"}";
    std::string juste = tete + std::string(tailleMaxEtat - tete.size() - queue.size(), 'a') + queue;
    ASSERT_EQ(juste.size(), 299'999'999u);
    std::string trop = juste;
    trop.insert(tete.size(), "a");
    b.depot.sauverEtat(std::move(trop));
    EXPECT_FALSE(fs::exists(b.etat()));
    b.depot.sauverEtat(juste);
    EXPECT_EQ(fs::file_size(b.etat()), 299'999'999u);
    EXPECT_EQ(b.journalLignes(), std::vector<std::string>{"enregistrement refusé : ce n'est pas un état"});
}

TEST(Sauver, DossierAbsentAppelleLaPage) {
    Banc b;
    b.depot.sauverEtat(etatSimple("un"));
    // The data folder replaced by a file: the write must fail, the page must hear of it.
    fs::path donnees = b.donnees();
    fs::rename(donnees, b.tmp.chemin() / "ailleurs");
    b.depot.sauverEtat(etatSimple("deux"));
    b.depot.sauverEtat(etatSimple("trois"));
    EXPECT_EQ(b.page.scripts, (std::vector<std::string>{"window.__echecSauvegarde && window.__echecSauvegarde()",
                                                        "window.__echecSauvegarde && window.__echecSauvegarde()"}));
    EXPECT_EQ(lire(b.tmp.chemin() / "ailleurs" / "etat.json"), etatSimple("un"));
}

// The checked write at the heart of a save: bytes found valid replace the target; bytes
// found invalid, or a check that throws, leave it as it was and no temporary file behind;
// a failed write is reported only for valid bytes.
TEST(Sauver, EcritureVerifiee) {
    using Verification = bool (*)(std::string_view);
    const Verification oui = [](std::string_view) { return true; };
    const Verification non = [](std::string_view) { return false; };
    const Verification panne = [](std::string_view) -> bool { throw std::runtime_error("panne"); };
    // Larger than one slice of the write, so that a verdict can land between two.
    const std::string grand(20'000'000, 'x');
    DossierTemporaire tmp;
    const fs::path cible = tmp.chemin() / "cible.json";
    auto temporaires = [&] {
        std::vector<std::string> noms;
        for (const auto& e : fs::directory_iterator(tmp.chemin()))
            if (e.path().filename().string().find(".sb-") != std::string::npos) noms.push_back(e.path().filename());
        return noms;
    };
    ecrire(cible, "ancien");

    auto e = ecrireAtomiqueVerifiee(cible, grand, 0600, non);
    EXPECT_FALSE(e.valide);
    EXPECT_TRUE(e.ecriture.ok());
    EXPECT_EQ(lire(cible), "ancien");
    EXPECT_EQ(temporaires(), std::vector<std::string>{});

    EXPECT_THROW(ecrireAtomiqueVerifiee(cible, grand, 0600, panne), std::runtime_error);
    EXPECT_EQ(lire(cible), "ancien");
    EXPECT_EQ(temporaires(), std::vector<std::string>{});

    e = ecrireAtomiqueVerifiee(cible, grand, 0600, oui);
    EXPECT_TRUE(e.valide);
    EXPECT_TRUE(e.ecriture.ok()) << e.ecriture.erreur;
    EXPECT_EQ(lire(cible), grand);
    EXPECT_EQ(droits(cible), 0600u);
    EXPECT_EQ(temporaires(), std::vector<std::string>{});

    const fs::path ailleurs = tmp.chemin() / "absent" / "cible.json";
    e = ecrireAtomiqueVerifiee(ailleurs, "{}", 0600, non);
    EXPECT_FALSE(e.valide);
    EXPECT_TRUE(e.ecriture.ok());
    e = ecrireAtomiqueVerifiee(ailleurs, "{}", 0600, oui);
    EXPECT_TRUE(e.valide);
    EXPECT_EQ(e.ecriture.erreur, std::strerror(ENOENT));
}

// ----------------------------------------------------------------------------------------
// Safety copies

TEST(Copies, UneCopieReguliereParDixMinutes) {
    for (auto ecart : {5min, 11min}) {
        Banc b;
        b.depot.sauverEtat(etatSimple("a")); // first save: nothing to copy yet
        b.horloge.avancer(1min);
        b.depot.sauverEtat(etatSimple("b")); // copies "a"
        auto copies = b.depot.anciennes();
        ASSERT_EQ(copies.size(), 1u);
        dater(copies[0].chemin, b.horloge.maintenant());
        b.horloge.avancer(ecart);
        b.depot.sauverEtat(etatSimple("c"));
        EXPECT_EQ(b.depot.anciennes().size(), ecart == 5min ? 1u : 2u);
        EXPECT_EQ(lire(b.depot.anciennes()[0].chemin), ecart == 5min ? etatSimple("a") : etatSimple("b"));
    }
}

TEST(Copies, LesCopiesImmediatesNeComptentPas) {
    Banc b;
    ecrire(b.etat(), etatSimple("a"));
    b.copie("etat-20250305-1945.json", kMaintenant - 15min);
    b.depot.copieImmediate(std::nullopt);
    ASSERT_EQ(b.nomsCopies().front(), ici("etat-20250305-200000-avant.json"));
    b.depot.sauverEtat(etatSimple("b"));
    EXPECT_EQ(b.nomsCopies().size(), 3u);
    EXPECT_TRUE(fs::exists(b.anciennes() / ici("etat-20250305-2000.json")));
}

TEST(Copies, CopieDatéeDansLeFuturBloque) {
    Banc b;
    ecrire(b.etat(), etatSimple("a"));
    b.copie("etat-20250305-2100.json", kMaintenant + 1h);
    b.depot.sauverEtat(etatSimple("b"));
    EXPECT_EQ(b.nomsCopies().size(), 1u);
    b.horloge.avancer(1h + 9min);
    b.depot.sauverEtat(etatSimple("c"));
    EXPECT_EQ(b.nomsCopies().size(), 1u);
    b.horloge.avancer(1min);
    b.depot.sauverEtat(etatSimple("d"));
    EXPECT_EQ(b.nomsCopies().size(), 2u);
}

TEST(Copies, UnEtatAbimeNestJamaisCopie) {
    Banc b;
    ecrire(b.etat(), "{abîmé");
    b.depot.sauverEtat(etatSimple("b"));
    EXPECT_TRUE(b.nomsCopies().empty());
    EXPECT_EQ(lire(b.etat()), etatSimple("b"));
}

TEST(Copies, CopieImmediate) {
    const std::string echec = "window.__echecCopie && window.__echecCopie()";
    {
        // Two requests of the same state in the same second: one file, two successes.
        Banc b;
        b.depot.copieImmediate(etatSimple("x"));
        b.depot.copieImmediate(etatSimple("x"));
        EXPECT_EQ(b.nomsCopies(), std::vector<std::string>{ici("etat-20250305-200000-avant.json")});
        EXPECT_EQ(lire(b.anciennes() / ici("etat-20250305-200000-avant.json")), etatSimple("x"));
        EXPECT_EQ(droits(b.anciennes() / ici("etat-20250305-200000-avant.json")), 0600u);
        EXPECT_TRUE(b.page.scripts.empty());
    }
    {
        // A body that is not a state document copies etat.json instead, as it is.
        Banc b;
        ecrire(b.etat(), "pas du json");
        b.depot.copieImmediate(std::string("{}"));
        EXPECT_EQ(lire(b.anciennes() / ici("etat-20250305-200000-avant.json")), "pas du json");
        EXPECT_TRUE(b.page.scripts.empty());
    }
    for (std::optional<std::string> corps : {std::optional<std::string>{}, std::optional<std::string>{"[]"}}) {
        // Nothing usable and no etat.json: the page is told.
        Banc b;
        b.depot.copieImmediate(corps);
        EXPECT_EQ(b.page.scripts, std::vector<std::string>{echec});
        EXPECT_TRUE(b.nomsCopies().empty());
    }
}

TEST(Copies, ListeEtBalayage) {
    Banc b;
    b.copie("etat-20250305-1900.json", kMaintenant - 1h);
    b.copie("etat-20250305-1800.json", kMaintenant - 2h);
    b.copie("etat-vide.json", kMaintenant, "");
    b.copie("etat-20250305-1700.txt", kMaintenant - 3h);
    b.copie("autre.json", kMaintenant - 3h);
    b.copie("notes-etat-.json", kMaintenant, "");
    // A copy being written, perhaps while the pruning runs on its worker.
    b.copie(ici("etat-20250305-200000-avant.json.sb-abc123"), kMaintenant, "");
    EXPECT_EQ(b.nomsCopies(), (std::vector<std::string>{"etat-20250305-1900.json", "etat-20250305-1800.json"}));
    b.depot.elaguer();
    EXPECT_FALSE(fs::exists(b.anciennes() / "etat-vide.json"));
    EXPECT_TRUE(fs::exists(b.anciennes() / "etat-20250305-1700.txt"));
    EXPECT_TRUE(fs::exists(b.anciennes() / "autre.json"));
    EXPECT_TRUE(fs::exists(b.anciennes() / "notes-etat-.json")) << "names not starting with etat- are never touched";
    EXPECT_TRUE(fs::exists(b.anciennes() / ici("etat-20250305-200000-avant.json.sb-abc123")));
}

TEST(Copies, Retention) {
    {
        // One an hour over twenty-five hours: twenty as the newest, five as the newest of their hours.
        Banc b;
        for (int h = 0; h < 25; ++h) b.copie("etat-h" + std::to_string(h) + ".json", kMaintenant - std::chrono::hours(h) - 1min);
        b.depot.elaguer();
        EXPECT_EQ(b.nomsCopies().size(), 25u);
    }
    {
        // Three in one hour thirty hours ago, a later copy the same day, twenty newer ones.
        Banc b;
        for (int m = 0; m < 20; ++m) b.copie("etat-n" + std::to_string(m) + ".json", kMaintenant - std::chrono::minutes(m + 1));
        Instant jour = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4};
        b.copie("etat-a.json", jour + 14h + 10min);
        b.copie("etat-b.json", jour + 14h + 20min);
        b.copie("etat-c.json", jour + 14h + 30min);
        b.copie("etat-tard.json", jour + 18h);
        b.depot.elaguer();
        EXPECT_FALSE(fs::exists(b.anciennes() / "etat-a.json"));
        EXPECT_FALSE(fs::exists(b.anciennes() / "etat-b.json"));
        EXPECT_TRUE(fs::exists(b.anciennes() / "etat-c.json"));
        EXPECT_TRUE(fs::exists(b.anciennes() / "etat-tard.json"));
    }
    {
        // Thirty-one days: gone, whether regular or immediate; twenty-nine days: one per day stays.
        Banc b;
        for (int m = 0; m < 20; ++m) b.copie("etat-n" + std::to_string(m) + ".json", kMaintenant - std::chrono::minutes(m + 1));
        b.copie("etat-31j.json", kMaintenant - std::chrono::days(31));
        b.copie("etat-31j-avant.json", kMaintenant - std::chrono::days(31));
        b.copie("etat-29j-avant.json", kMaintenant - std::chrono::days(29));
        b.copie("etat-29j.json", kMaintenant - std::chrono::days(29));
        b.copie("etat-29j-plus-tot.json", kMaintenant - std::chrono::days(29) - 1h);
        b.depot.elaguer();
        EXPECT_FALSE(fs::exists(b.anciennes() / "etat-31j.json"));
        EXPECT_FALSE(fs::exists(b.anciennes() / "etat-31j-avant.json"));
        EXPECT_TRUE(fs::exists(b.anciennes() / "etat-29j-avant.json"));
        EXPECT_TRUE(fs::exists(b.anciennes() / "etat-29j.json"));
        EXPECT_FALSE(fs::exists(b.anciennes() / "etat-29j-plus-tot.json"));
        EXPECT_EQ(b.nomsCopies().size(), 22u);
    }
}

// The night the clock goes back in France and Germany (2026-10-25: 03:00 CEST becomes 02:00
// CET at 01:00 UTC), under TZ=Europe/Paris as well as UTC. The copy due at the second 02:30
// finds the name of the first one, which holds another state: both copies stay. Pruning
// counts real hours: the copies of the two hours 02:00–03:00 are two hours.
TEST(Copies, LaNuitOuLHeureRecule) {
    const Instant minuit = std::chrono::sys_days{std::chrono::year{2026} / 10 / 25};
    {
        Banc b;
        b.horloge.poser(minuit + 25min); // 02:25 CEST
        b.depot.sauverEtat(etatSimple("a"));
        b.horloge.avancer(5min); // 02:30 CEST
        b.depot.sauverEtat(etatSimple("b")); // copies "a"
        ASSERT_EQ(b.depot.anciennes().size(), 1u);
        dater(b.depot.anciennes()[0].chemin, b.horloge.maintenant());
        b.horloge.avancer(1h); // 02:30 CET
        b.depot.sauverEtat(etatSimple("c")); // copies "b"
        const auto copies = b.depot.anciennes();
        ASSERT_EQ(copies.size(), 2u) << testing::PrintToString(b.nomsCopies());
        std::set<std::string> contenus;
        for (const auto& c : copies) contenus.insert(lire(c.chemin));
        EXPECT_EQ(contenus, (std::set<std::string>{etatSimple("a"), etatSimple("b")}));
    }
    {
        // Copies asked for in one second: the same state is one copy, another state another.
        Banc b;
        b.horloge.poser(minuit + 1h + 30min);
        b.depot.copieImmediate(etatSimple("x"));
        b.depot.copieImmediate(etatSimple("x"));
        EXPECT_EQ(b.depot.anciennes().size(), 1u);
        b.depot.copieImmediate(etatSimple("y"));
        const auto noms = b.nomsCopies();
        ASSERT_EQ(noms.size(), 2u);
        for (const auto& n : noms) EXPECT_TRUE(n.ends_with("-avant.json")) << n; // both still asked for
    }
    {
        Banc b;
        b.horloge.poser(minuit + 20h);
        for (int m = 0; m < 20; ++m) b.copie("etat-n" + std::to_string(m) + ".json", minuit + 20h - std::chrono::minutes(m + 1));
        b.copie("etat-premiere-0210.json", minuit + 10min);  // 02:10 CEST
        b.copie("etat-seconde-0210.json", minuit + 1h + 10min); // 02:10 CET
        b.depot.elaguer();
        EXPECT_TRUE(fs::exists(b.anciennes() / "etat-premiere-0210.json"));
        EXPECT_TRUE(fs::exists(b.anciennes() / "etat-seconde-0210.json"));
    }
}

namespace {

// A worker that runs nothing until told: each work then runs on a thread of its own, and its
// continuation here, as the main loop would.
class FondEnAttente final : public Fond {
public:
    void lancer(std::function<void()> travail, std::function<void()> suite) override {
        travaux.emplace_back(std::move(travail), std::move(suite));
    }
    void principal(std::function<void()> f) override { f(); }
    void suivant() {
        auto [travail, suite] = std::move(travaux.front());
        travaux.erase(travaux.begin());
        std::thread(travail).join();
        suite();
    }
    std::vector<std::pair<std::function<void()>, std::function<void()>>> travaux;
};

} // namespace

TEST(Copies, LElagageSeFaitSurLeFilDeTravail) {
    Banc b;
    FondEnAttente fond;
    b.depot.poserFond(&fond);
    // Twenty-five copies of the last half hour: the rule keeps the twenty newest.
    for (int m = 0; m < 25; ++m) b.copie("etat-n" + std::to_string(m) + ".json", kMaintenant - std::chrono::minutes(m + 1));
    b.depot.copieImmediate(etatSimple("x"));
    EXPECT_EQ(lire(b.anciennes() / ici("etat-20250305-200000-avant.json")), etatSimple("x")) << "the copy itself is made at once";
    EXPECT_EQ(b.nomsCopies().size(), 26u) << "the pruning waits for the worker";
    ASSERT_EQ(fond.travaux.size(), 1u);
    // A second copy while the pruning is pending: no second pruning beside the first.
    b.horloge.avancer(1s);
    b.depot.copieImmediate(etatSimple("y"));
    EXPECT_EQ(lire(b.anciennes() / ici("etat-20250305-200001-avant.json")), etatSimple("y"));
    EXPECT_EQ(fond.travaux.size(), 1u);
    fond.suivant();
    // It runs once more, for the copies written while it ran, and then no more.
    ASSERT_EQ(fond.travaux.size(), 1u);
    fond.suivant();
    EXPECT_TRUE(fond.travaux.empty());
    std::vector<std::string> attendu{ici("etat-20250305-200001-avant.json"), ici("etat-20250305-200000-avant.json")};
    for (int m = 0; m < 18; ++m) attendu.push_back("etat-n" + std::to_string(m) + ".json");
    EXPECT_EQ(b.nomsCopies(), attendu);

    // A pruning that ends after its store is gone touches nothing of it.
    auto depot = std::make_unique<Depot>(b.dossiers, b.journal, b.horloge);
    depot->poserFond(&fond);
    depot->elaguer();
    depot.reset();
    fond.suivant();
    EXPECT_TRUE(fond.travaux.empty());
}

// ----------------------------------------------------------------------------------------
// Start-up check and recovery

TEST(Depart, EtatSainVideOuAbsent) {
    for (const char* contenu : {static_cast<const char*>(nullptr), "", R"({"identite":{},"dossiers":[]})"}) {
        Banc b;
        if (contenu) ecrire(b.etat(), contenu);
        AlertesFausses alertes;
        b.depot.verifierDepart(alertes);
        EXPECT_TRUE(alertes.vues.empty());
        EXPECT_FALSE(b.depot.noteDepart);
        EXPECT_EQ(fs::exists(b.etat()), contenu != nullptr);
        EXPECT_EQ(b.depot.scriptEtat(), contenu && *contenu ? R"(window.__etatInitial = {"identite":{},"dossiers":[]};)"
                                                            : "window.__etatInitial = null;");
    }
}

// The first load takes the script the start check built from the file it read and checked,
// unless the file is no longer that one; later loads read the file again.
TEST(Depart, LePremierChargementPrendCeQueLeDepartALu) {
    const std::string avant = "window.__versionApp = \"1.0\";";
    const std::string premier = R"({"identite":{"nom":"Zoé"},"dossiers":[1]})";
    const std::string autre = R"({"identite":{"nom":"Anne"},"dossiers":[2]})";
    enum class Entre { rien, remplace, reecritEnPlace, supprime, autreAvant };
    for (Entre entre : {Entre::rien, Entre::remplace, Entre::reecritEnPlace, Entre::supprime, Entre::autreAvant}) {
        SCOPED_TRACE(static_cast<int>(entre));
        Banc b;
        ecrire(b.etat(), premier);
        AlertesFausses alertes;
        Depot::Lecture lu = Depot::lireEtat(b.etat(), avant);
        ASSERT_TRUE(lu.valide);
        EXPECT_EQ(lu.script, avant + "window.__etatInitial = " + premier + ";");
        EXPECT_FALSE(lu.octets) << "the bytes are not kept twice";
        b.depot.verifierDepart(alertes, std::move(lu));
        EXPECT_TRUE(alertes.vues.empty());
        switch (entre) {
        case Entre::rien:
        case Entre::autreAvant: break;
        case Entre::remplace: ASSERT_TRUE(ecrireAtomique(b.etat(), autre, 0600).ok()); break;
        case Entre::reecritEnPlace: {
            // Same size, same inode: only the dates tell, once the clock has moved on.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::ofstream f(b.etat(), std::ios::binary | std::ios::in | std::ios::out);
            f << autre;
            break;
        }
        case Entre::supprime: fs::remove(b.etat()); break;
        }
        const std::string attendu = entre == Entre::rien         ? avant + "window.__etatInitial = " + premier + ";"
                                    : entre == Entre::autreAvant ? "x;window.__etatInitial = " + premier + ";"
                                    : entre == Entre::supprime   ? "window.__etatInitial = null;"
                                                                 : avant + "window.__etatInitial = " + autre + ";";
        EXPECT_EQ(b.depot.scriptEtat(entre == Entre::autreAvant ? "x;" : entre == Entre::supprime ? "" : avant), attendu);
        if (entre != Entre::supprime) {
            ASSERT_TRUE(ecrireAtomique(b.etat(), autre, 0600).ok());
            EXPECT_EQ(b.depot.scriptEtat(avant), avant + "window.__etatInitial = " + autre + ";") << "a later load reads again";
        }
    }
}

// A large state reaches the page as a link to etat.json in the page folder, as long as the
// file is the one last found valid or saved; any other change sends it through the script.
TEST(Depart, UnGrandEtatPasseParLeDossierDeLaPage) {
    const std::string avant = "window.__versionApp = \"1.0\";";
    const auto grand = [](char c) {
        return R"({"identite":{},"dossiers":[")" + std::string(Depot::seuilFichierPage, c) + R"("]})";
    };
    const auto parFichier = [&](int n) {
        return avant + "window.__etatInitial = __kaveloEtat(\"etat-" + std::to_string(n) + ".json\");";
    };
    Banc b;
    const fs::path page = b.dossiers.dossierPage();
    const auto dansLaPage = [&] {
        std::map<std::string, std::string> r;
        for (const auto& e : fs::directory_iterator(page)) r[e.path().filename().string()] = lire(e.path());
        return r;
    };
    ecrire(b.etat(), grand('a'));
    Depot::Lecture lu = Depot::lireEtat(b.etat(), avant);
    EXPECT_TRUE(lu.valide && lu.grand && !lu.script && !lu.octets) << "nothing built or kept for a large state";
    AlertesFausses alertes;
    b.depot.verifierDepart(alertes, std::move(lu));
    EXPECT_EQ(b.depot.scriptEtat(avant), parFichier(1));
    EXPECT_EQ(dansLaPage(), (std::map<std::string, std::string>{{"etat-1.json", grand('a')}}));
    EXPECT_EQ(fs::hard_link_count(b.etat()), 2u) << "a link, not a copy";

    // The next load replaces the file; once the page has run its script, none is left.
    EXPECT_EQ(b.depot.scriptEtat(avant), parFichier(2));
    EXPECT_EQ(dansLaPage(), (std::map<std::string, std::string>{{"etat-2.json", grand('a')}}));
    b.depot.oublierPage();
    EXPECT_TRUE(dansLaPage().empty());
    EXPECT_EQ(fs::hard_link_count(b.etat()), 1u);

    // Saved by the page: known valid.
    b.depot.sauverEtat(grand('b'));
    EXPECT_EQ(b.depot.scriptEtat(avant), parFichier(3));
    EXPECT_EQ(dansLaPage(), (std::map<std::string, std::string>{{"etat-3.json", grand('b')}}));

    // Rewritten in place by someone else: read and checked again, into the script.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::ofstream f(b.etat(), std::ios::binary | std::ios::in | std::ios::out);
        f << grand('c');
    }
    EXPECT_EQ(b.depot.scriptEtat(avant), avant + "window.__etatInitial = " + grand('c') + ";");
    EXPECT_TRUE(dansLaPage().empty());
    // Which made it known valid again.
    EXPECT_EQ(b.depot.scriptEtat(avant), parFichier(4));

    // A small state always goes into the script.
    const std::string petit = R"({"identite":{},"dossiers":[]})";
    b.depot.sauverEtat(petit);
    EXPECT_EQ(b.depot.scriptEtat(avant), avant + "window.__etatInitial = " + petit + ";");
    EXPECT_TRUE(dansLaPage().empty());
}

// The page's process could not read the file it was handed: no save replaces the state on
// disk until the next load, which puts the state into the script. Nothing happens when no
// file is being handed (the page cannot bring about a reload this way).
// "page" is the shell's own folder. A link there to a folder of the user's (made by a
// backup or sync tool) is set aside, never followed: every file of the target survives,
// its name is logged, and the state's link goes into a new real folder. In a real "page"
// folder only the shell's own links are removed.
TEST(Depart, LeDossierDeLaPageNEstJamaisUnLien) {
    const std::string avant = "window.__versionApp = \"1.0\";";
    const std::string grand = R"({"identite":{},"dossiers":[")" + std::string(Depot::seuilFichierPage, 'a') + R"("]})";
    Banc b;
    const fs::path clients = b.tmp.chemin() / "Clients";
    const std::map<std::string, std::string> aGarder{
        {"devis.pdf", "%PDF-1.7 devis"}, {"facture.pdf", "%PDF-1.7 facture"}, {"notes.txt", "à rappeler"},
        {"etat-1.json", "{}"}}; // even one named like the shell's own
    for (const auto& [nom, contenu] : aGarder) ecrire(clients / nom, contenu);
    fs::create_directory_symlink(clients, b.donnees() / "page");
    ecrire(b.etat(), grand);
    AlertesFausses alertes;
    b.depot.verifierDepart(alertes, Depot::lireEtat(b.etat(), avant));
    EXPECT_EQ(b.depot.scriptEtat(avant), avant + "window.__etatInitial = __kaveloEtat(\"etat-1.json\");");
    b.depot.oublierPage();
    b.depot.scriptEtat(avant);
    b.depot.oublierPage();
    std::map<std::string, std::string> restent;
    for (const auto& e : fs::directory_iterator(clients)) restent[e.path().filename().string()] = lire(e.path());
    EXPECT_EQ(restent, aGarder);
    EXPECT_EQ(fs::symlink_status(b.donnees() / "page").type(), fs::file_type::directory);
    EXPECT_EQ(fs::read_symlink(b.donnees() / "page-mis-de-cote"), clients);
    const auto lignes = b.journalLignes();
    EXPECT_EQ(std::count(lignes.begin(), lignes.end(),
                         "le dossier page n’était pas un dossier de Kavelo, mis de côté : page-mis-de-cote"),
              1);

    // A file in its place, and a second set-aside: the next free name.
    fs::remove(b.donnees() / "page");
    ecrire(b.donnees() / "page", "un fichier");
    EXPECT_EQ(b.depot.dossierPage(), b.donnees() / "page");
    EXPECT_EQ(lire(b.donnees() / "page-mis-de-cote-2"), "un fichier");

    // A real folder: the user's file there stays, the shell's links go, a link to a file
    // named like one of them is left alone.
    ecrire(b.donnees() / "page" / "lisez-moi.txt", "à moi");
    ecrire(b.donnees() / "page" / "etat-7.json", "{}");
    fs::create_symlink(clients / "notes.txt", b.donnees() / "page" / "etat-8.json");
    b.depot.oublierPage();
    EXPECT_TRUE(fs::exists(b.donnees() / "page" / "lisez-moi.txt"));
    EXPECT_FALSE(fs::exists(b.donnees() / "page" / "etat-7.json"));
    EXPECT_TRUE(fs::is_symlink(b.donnees() / "page" / "etat-8.json"));
    EXPECT_EQ(lire(clients / "notes.txt"), "à rappeler");
}

TEST(Depart, LaPageSansSonEtatNEcritRien) {
    const std::string etat = R"({"identite":{},"dossiers":[")" + std::string(Depot::seuilFichierPage, 'a') + R"("]})";
    const std::string vide = R"({"identite":{},"dossiers":[]})";
    Banc b;
    ecrire(b.etat(), etat);
    AlertesFausses alertes;
    b.depot.verifierDepart(alertes, Depot::lireEtat(b.etat(), {}));
    EXPECT_FALSE(b.depot.pageSansEtat()) << "no file handed yet";
    ASSERT_EQ(b.depot.scriptEtat(), R"(window.__etatInitial = __kaveloEtat("etat-1.json");)");
    ASSERT_TRUE(b.depot.pageSansEtat());
    EXPECT_TRUE(fs::is_empty(b.dossiers.dossierPage()));
    b.depot.sauverEtat(vide);
    EXPECT_EQ(lire(b.etat()), etat) << "the empty desk of a page without its state replaced it";
    EXPECT_EQ(b.depot.scriptEtat(), "window.__etatInitial = " + etat + ";");
    b.depot.sauverEtat(vide);
    EXPECT_EQ(lire(b.etat()), vide);
    EXPECT_EQ(b.journalLignes(), (std::vector<std::string>{
                                     "la page n’a pas pu lire son état, rechargement",
                                     "enregistrement refusé, etat.json gardé en place : " + b.etat().string()}));
    // After the page has run its script, a report is ignored.
    b.depot.sauverEtat(etat);
    ASSERT_EQ(b.depot.scriptEtat(), R"(window.__etatInitial = __kaveloEtat("etat-2.json");)");
    b.depot.oublierPage();
    EXPECT_FALSE(b.depot.pageSansEtat());
}

TEST(Depart, AbimeSansCopie) {
    Banc b;
    ecrire(b.etat(), R"({"identite":{}})");
    AlertesFausses alertes;
    b.depot.verifierDepart(alertes);
    const std::string mis = ici("etat-illisible-20250305-200000.json");
    EXPECT_EQ(lire(b.donnees() / mis), R"({"identite":{}})");
    EXPECT_FALSE(fs::exists(b.etat()));
    ASSERT_EQ(alertes.vues.size(), 1u);
    EXPECT_EQ(alertes.vues[0].message, "Votre fichier de données est abîmé.");
    EXPECT_EQ(alertes.vues[0].informatif,
              "Kavelo l’a mis de côté, rien n’est effacé : « " + mis +
                  " », dans le dossier de vos données. Aucune copie de sécurité lisible n’a été trouvée. Si vous "
                  "avez sauvegardé votre bureau, reprenez ce fichier dans Réglages, Reprendre une sauvegarde.");
    EXPECT_EQ(alertes.vues[0].boutons, std::vector<std::string>{"D’accord"});
    EXPECT_EQ(b.journalLignes(), std::vector<std::string>{"etat.json illisible, mis de côté : " + mis});
    EXPECT_EQ(b.depot.scriptEtat(), "window.__etatInitial = null;window.__etatPerdu = true;");
    EXPECT_EQ(b.depot.scriptEtat(), "window.__etatInitial = null;");
}

TEST(Depart, RepriseDeLaCopieLisibleLaPlusRecente) {
    Banc b;
    const std::string bonne = "{\"identite\":{\"nom\":\"Zoé \\\"Z\\\"\"},\"dossiers\":[1]}";
    ecrire(b.etat(), "{\"identite\":");
    b.copie("etat-20250305-1200.json", kMaintenant - 8h, bonne);
    fs::permissions(b.anciennes() / "etat-20250305-1200.json", fs::perms::all);
    b.copie("etat-20250305-1500.json", kMaintenant - 5h, "{\"abîmée\":");
    AlertesFausses alertes(1000);
    b.depot.verifierDepart(alertes);
    ASSERT_EQ(alertes.vues.size(), 1u);
    EXPECT_EQ(alertes.vues[0].informatif,
              ici("Kavelo l’a mis de côté, rien n’est effacé. Votre copie de sécurité la plus récente date du 5 mars "
                  "2025 à 12 h 00. Voulez-vous la reprendre ?"));
    EXPECT_EQ(alertes.vues[0].boutons, (std::vector<std::string>{"Reprendre cette copie", "Commencer avec un bureau vide"}));
    EXPECT_EQ(lire(b.etat()), bonne);
    EXPECT_EQ(droits(b.etat()), 0600u);
    EXPECT_TRUE(fs::exists(b.anciennes() / "etat-20250305-1200.json")) << "the copy stays";
    EXPECT_EQ(b.journalLignes(), (std::vector<std::string>{
                                     ici("etat.json illisible, mis de côté : etat-illisible-20250305-200000.json"),
                                     "copie reprise : etat-20250305-1200.json"}));
    EXPECT_EQ(b.depot.noteDepart, ici("window.__etatRepris = \"5 mars 2025 à 12 h 00\";"));
    std::string premier = b.depot.scriptEtat();
    EXPECT_TRUE(premier.ends_with(ici("};window.__etatRepris = \"5 mars 2025 à 12 h 00\";"))) << premier;
    EXPECT_EQ(b.depot.scriptEtat().find("__etatRepris"), std::string::npos) << "the note reaches one load only";
}

namespace {

// An alert that is never answered: the process ends while it waits (a crash, a power cut,
// a logout), here a child process that leaves at once.
class AlertesSansReponse final : public Alertes {
public:
    int montrer(const Alerte&) override { _exit(0); }
};

} // namespace

// The process ends while the start-up alert waits: the next start is a damaged start again,
// with the same alert and the same offer, until the user answers; then it is over.
TEST(Depart, UneAlerteSansReponseEstReposee) {
    const std::string bonne = R"({"identite":{"nom":"Zoé"},"dossiers":[1]})";
    for (const std::string& abime : {std::string("{\"identite\":"), std::string("\xff\xfe")}) {
        Banc b;
        ecrire(b.etat(), abime);
        b.copie("etat-20250305-1200.json", kMaintenant - 8h, bonne);
        for (int fois = 0; fois < 2; ++fois) {
            const pid_t enfant = fork();
            ASSERT_GE(enfant, 0);
            if (enfant == 0) {
                AlertesSansReponse muette;
                Depot depot(b.dossiers, b.journal, b.horloge);
                depot.verifierDepart(muette);
                _exit(3); // never reached: the alert ends the process
            }
            int statut = 0;
            ASSERT_EQ(waitpid(enfant, &statut, 0), enfant);
            ASSERT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0);
            ASSERT_FALSE(fs::exists(b.etat())) << "set aside before the alert";
        }
        // The next start: the same alert, the same offer, and the copy taken back.
        AlertesFausses alertes(1000);
        Depot suivant(b.dossiers, b.journal, b.horloge);
        suivant.verifierDepart(alertes);
        ASSERT_EQ(alertes.vues.size(), 1u);
        EXPECT_EQ(alertes.vues[0].message, "Votre fichier de données est abîmé.");
        EXPECT_EQ(alertes.vues[0].informatif,
                  ici("Kavelo l’a mis de côté, rien n’est effacé. Votre copie de sécurité la plus récente date du 5 "
                      "mars 2025 à 12 h 00. Voulez-vous la reprendre ?"));
        EXPECT_EQ(lire(b.etat()), bonne);
        // One file set aside, whatever the number of starts.
        int misDeCote = 0;
        for (const auto& e : fs::directory_iterator(b.donnees()))
            misDeCote += e.path().filename().string().starts_with("etat-illisible-");
        EXPECT_EQ(misDeCote, 1);
        // Answered: the start after that is an ordinary one.
        AlertesFausses encore(1000);
        Depot apres(b.dossiers, b.journal, b.horloge);
        apres.verifierDepart(encore);
        EXPECT_TRUE(encore.vues.empty());
        EXPECT_FALSE(fs::exists(b.donnees() / Depot::nomDepartAbime));
    }
    {
        // Answered "Commencer avec un bureau vide", then no save before the end: a first start.
        Banc b;
        ecrire(b.etat(), "{]");
        b.copie("etat-20250305-1200.json", kMaintenant - 8h, bonne);
        AlertesFausses vide(1001);
        b.depot.verifierDepart(vide);
        ASSERT_EQ(vide.vues.size(), 1u);
        AlertesFausses ensuite(1000);
        Depot suivant(b.dossiers, b.journal, b.horloge);
        suivant.verifierDepart(ensuite);
        EXPECT_TRUE(ensuite.vues.empty());
        EXPECT_FALSE(fs::exists(b.etat()));
    }
}

// A crash loop sets a damaged file aside at each start: the newest twenty stay.
TEST(Depart, LesFichiersMisDeCoteSontBornes) {
    Banc b;
    for (int i = 0; i < 25; ++i) {
        const fs::path f = b.donnees() / ("etat-illisible-ancien-" + std::to_string(i) + ".json");
        ecrire(f, "{]");
        dater(f, kMaintenant - std::chrono::hours(100 - i));
    }
    ecrire(b.donnees() / "etat-illisible-notes.txt", "pas un des nôtres");
    ecrire(b.etat(), "{]");
    AlertesFausses alertes(1001);
    b.depot.verifierDepart(alertes);
    std::set<std::string> restent;
    for (const auto& e : fs::directory_iterator(b.donnees()))
        if (e.path().filename().string().starts_with("etat-illisible-")) restent.insert(e.path().filename().string());
    EXPECT_EQ(restent.size(), Depot::misDeCoteGardes + 1);
    EXPECT_TRUE(restent.count(ici("etat-illisible-20250305-200000.json")));
    EXPECT_TRUE(restent.count("etat-illisible-notes.txt"));
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(restent.count("etat-illisible-ancien-" + std::to_string(i) + ".json")) << i;
    EXPECT_TRUE(restent.count("etat-illisible-ancien-6.json"));
}

TEST(Depart, BureauVide) {
    Banc b;
    ecrire(b.etat(), "{]");
    b.copie("etat-20250305-1200.json", kMaintenant - 8h);
    AlertesFausses alertes(1001);
    b.depot.verifierDepart(alertes);
    EXPECT_FALSE(fs::exists(b.etat()));
    EXPECT_EQ(lire(b.donnees() / ici("etat-illisible-20250305-200000.json")), "{]");
    EXPECT_EQ(b.depot.noteDepart, "window.__etatPerdu = true;");
}

TEST(Depart, MiseDeCoteNEcrasePasUneAutre) {
    Banc b;
    ecrire(b.donnees() / ici("etat-illisible-20250305-200000.json"), "premier");
    ecrire(b.etat(), "second");
    auto p = b.depot.mettreDeCote();
    EXPECT_EQ(lire(b.donnees() / ici("etat-illisible-20250305-200000.json")), "premier");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, b.donnees() / ici("etat-illisible-20250305-200000-2.json"));
    EXPECT_EQ(lire(*p), "second");
}

// Something under the name etat.json that cannot be read is not a first start: it is set
// aside as a damaged file would be, and a copy can be taken back in its place.
TEST(Depart, IllisiblePasUnPremierDepart) {
    struct Cas {
        const char* nom;
        void (*poser)(const fs::path&);
        int erreur;
    } cas[] = {
        {"dossier", [](const fs::path& p) { fs::create_directories(p / "dedans"); }, EISDIR},
        {"tube", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, EINVAL},
    };
    const std::string mis = ici("etat-illisible-20250305-200000.json");
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Banc b;
        c.poser(b.etat());
        b.copie("etat-20250305-1200.json", kMaintenant - 8h, etatSimple("Copie"));
        AlertesFausses alertes(1000);
        b.depot.verifierDepart(alertes);
        EXPECT_EQ(fs::symlink_status(b.donnees() / mis).type(), c.erreur == EISDIR ? fs::file_type::directory
                                                                                     : fs::file_type::fifo);
        ASSERT_EQ(alertes.vues.size(), 1u);
        EXPECT_EQ(alertes.vues[0].message, "Votre fichier de données n’a pas pu être lu.");
        EXPECT_EQ(alertes.vues[0].boutons,
                  (std::vector<std::string>{"Reprendre cette copie", "Commencer avec un bureau vide"}));
        EXPECT_EQ(lire(b.etat()), etatSimple("Copie"));
        EXPECT_EQ(b.journalLignes(), (std::vector<std::string>{
                                         std::string("lecture de etat.json impossible : ") + std::strerror(c.erreur),
                                         "etat.json illisible, mis de côté : " + mis,
                                         "copie reprise : etat-20250305-1200.json"}));

        // The same at a page load: set aside, never handed over as an empty start.
        Banc l;
        c.poser(l.etat());
        EXPECT_EQ(l.depot.scriptEtat(), "window.__etatInitial = null; window.__etatPerdu = true;");
        EXPECT_EQ(fs::symlink_status(l.etat()).type(), fs::file_type::not_found);
        EXPECT_EQ(l.journalLignes(), (std::vector<std::string>{
                                         std::string("lecture de etat.json impossible : ") + std::strerror(c.erreur),
                                         "etat.json illisible au chargement, mis de côté : " + mis}));
    }
}

TEST(Depart, AbimeAuChargement) {
    Banc b;
    ecrire(b.etat(), "{\"identite\":{},\"dossiers\":[]} trop");
    b.depot.noteDepart = "window.__etatPerdu = true;";
    EXPECT_EQ(b.depot.scriptEtat(), "window.__etatInitial = null; window.__etatPerdu = true;");
    EXPECT_FALSE(fs::exists(b.etat()));
    EXPECT_EQ(b.journalLignes(), std::vector<std::string>{
                                     ici("etat.json illisible au chargement, mis de côté : etat-illisible-20250305-200000.json")});
}
