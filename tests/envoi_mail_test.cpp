// The mail request from the page's message to the draft: names, the HTML version, the
// budget, the lightening, the log and the failure sheet, with a rendering and a mail
// program of the test's own; the lightening itself is the real one.

#include <random>

#include <glib.h>

#include <gtest/gtest.h>

#include "mail.h"
#include "pdfs.h"
#include "support.h"

using namespace kavelo;
using namespace kavelo::test;

namespace {

// The work runs at once, on the test's thread.
struct FondImmediat final : Fond {
    void lancer(std::function<void()> travail, std::function<void()> suite) override {
        travail();
        suite();
    }
    void principal(std::function<void()> f) override { f(); }
};

// Renders whatever bytes the test gives, when it says so.
struct RenduDonne final : RenduPdf {
    fs::path vers;
    std::function<void(bool)> fin;
    void rendre(const fs::path& v, Papier, std::function<void(bool)> f) override {
        vers = v;
        fin = std::move(f);
    }
    void finir(const std::string& octets) {
        ecrire(vers, octets);
        std::exchange(fin, nullptr)(true);
    }
    void echouer() { std::exchange(fin, nullptr)(false); }
};

struct ChoixInutile final : ChoixEnregistrement {
    void enregistrerSous(const TypeExport&, const fs::path&, std::function<void(std::optional<fs::path>)>) override {}
};

struct FeuillesVues final : Feuilles {
    std::vector<Alerte> vues;
    std::function<void(int)> reponse;
    void feuille(const Alerte& a) override { vues.push_back(a); }
    void question(const Alerte& a, std::function<void(int)> r) override {
        vues.push_back(a);
        reponse = std::move(r);
    }
};

struct LanceurVu final : LanceurMail {
    std::vector<Brouillon> brouillons;
    std::optional<std::string> erreur;
    void ouvrir(const Brouillon& b, std::function<void(std::optional<std::string>)> fin) override {
        // The attachments exist, complete, when the mail program is asked.
        for (const auto& p : b.pieces) EXPECT_TRUE(fs::exists(p)) << p;
        brouillons.push_back(b);
        fin(erreur);
    }
};

struct AvisVus final : AvisTravail {
    std::vector<std::string> textes;
    void avis(const std::string& t) override { textes.push_back(t); }
};

// A PDF of about `octets` bytes whose one image is noise: it cannot be made smaller without
// re-encoding, and a JPEG of it is a fraction of its size.
std::string pdfDe(std::size_t octets) {
    DossierTemporaire d;
    FabriquePdf f;
    const int cote = static_cast<int>(std::sqrt(static_cast<double>(octets) / 3));
    std::string bruit(static_cast<size_t>(cote) * cote * 3, '\0');
    std::mt19937 g(7);
    for (auto& c : bruit) c = static_cast<char>(g());
    f.page("q 500 0 0 500 40 300 cm /Im Do Q BT /F1 12 Tf 40 40 Td (Facture) Tj ET", {{"/Im", f.image(cote, cote, "/DeviceRGB", 8, bruit)}});
    f.ecrire(d.chemin() / "p.pdf");
    return lire(d.chemin() / "p.pdf");
}

struct Banc {
    DossierTemporaire tmp;
    HorlogeSysteme horloge;
    Dossiers dossiers{tmp.chemin() / "donnees", tmp.chemin() / "docs"};
    Journal journal{dossiers, horloge};
    ChoixInutile choix;
    RenduDonne rendu;
    FeuillesVues feuilles;
    ServicePdf pdf{choix, rendu, feuilles, journal, dossiers};
    FondImmediat fond;
    LanceurVu lanceur;
    AvisVus avis;
    std::vector<fs::path> reveles;
    ServiceMail mail{{pdf, fond, lanceur, feuilles, avis, [this](const fs::path& p) { reveles.push_back(p); }},
                     journal, dossiers, horloge};

    fs::path dossierPdf() { return dossiers.dossierPdf(); }
    std::vector<std::string> journalLu() { return lignesJournal(dossiers.dossierDonnees()); }
    std::string derniereLigne() {
        auto l = journalLu();
        return l.empty() ? "" : l.back();
    }
};

Valeur json(const std::string& t) { return *lireJson(t); }

TEST(EnvoiMail, LeBrouillonPorteCeQueLaPageDonne) {
    Banc b;
    b.mail.mail(json(R"({"nom":"Devis 12/A","a":"client@exemple.fr","objet":"Votre devis","corps":"Bonjour,\nci-joint."})"));
    ASSERT_TRUE(b.pdf.impressionEnCours());
    // The rendering goes to a file of its own in the temporary folder.
    EXPECT_EQ(b.rendu.vers.parent_path(), fs::path(g_get_tmp_dir()));
    const std::string nom = b.rendu.vers.filename().string();
    ASSERT_EQ(nom.size(), std::string("kavelo-mail-").size() + 36 + 4) << nom;
    EXPECT_TRUE(nom.starts_with("kavelo-mail-") && nom.ends_with(".pdf"));
    for (char c : nom.substr(12, 36)) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c)) || c == '-');

    // A second mail or PDF while the first renders is dropped.
    b.mail.mail(json(R"({"nom":"Autre"})"));
    const fs::path temporaire = b.rendu.vers;
    EXPECT_EQ(b.rendu.vers, temporaire);

    const std::string pdf = pdfDe(200'000);
    b.rendu.finir(pdf);
    EXPECT_FALSE(b.pdf.impressionEnCours());
    ASSERT_EQ(b.lanceur.brouillons.size(), 1u);
    const Brouillon br = b.lanceur.brouillons[0]; // a copy: more drafts come below
    EXPECT_EQ(br.a, "client@exemple.fr");
    EXPECT_EQ(br.objet, "Votre devis");
    EXPECT_EQ(br.corps, "Bonjour,\nci-joint.\n\n");
    ASSERT_EQ(br.pieces.size(), 1u);
    EXPECT_EQ(br.pieces[0], b.dossierPdf() / "Devis 12-A.pdf");
    // Small enough: copied as it is; the temporary file is gone.
    EXPECT_EQ(lire(br.pieces[0]), pdf);
    EXPECT_FALSE(fs::exists(temporaire));
    EXPECT_TRUE(b.feuilles.vues.empty());
    EXPECT_TRUE(b.avis.textes.empty() ? false : b.avis.textes.back().empty());

    // Defaults: the safe name as subject, no recipient; the free name does not replace.
    b.mail.mail(json(R"({"nom":"Devis 12/A","a":3,"objet":["x"]})"));
    b.rendu.finir(pdf);
    ASSERT_EQ(b.lanceur.brouillons.size(), 2u);
    EXPECT_EQ(b.lanceur.brouillons[1].a, "");
    EXPECT_EQ(b.lanceur.brouillons[1].objet, "Devis 12-A");
    EXPECT_EQ(b.lanceur.brouillons[1].corps, "\n\n");
    EXPECT_NE(b.lanceur.brouillons[1].pieces[0], br.pieces[0]);
    EXPECT_EQ(lire(br.pieces[0]), pdf);
}

// The HTML version takes its share of the budget: a PDF of about 9 MB travels as it is
// alone, and is lightened when an HTML version of 1,000,000 bytes goes with it.
TEST(EnvoiMail, LaVersionHtmlPrendSaPartDuBudget) {
    const std::string pdf = pdfDe(9'000'000);
    ASSERT_GT(pdf.size(), 8'600'000u);
    ASSERT_LT(pdf.size(), 9'400'000u);
    struct Cas {
        const char* nom;
        std::size_t html; // bytes of the "html" text; 0: none given
        bool joint;       // the HTML file is written and attached
    };
    const Cas cas[] = {
        {"sans html", 0, false},
        {"html d'un million d'octets", 1'000'000, true},
        {"html de 3 999 999 octets", 3'999'999, true},
        {"html de 4 000 000 octets", 4'000'000, false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Banc b;
        std::string html;
        if (c.html) html = "<p>é" + std::string(c.html - 9, 'x') + "</p>"; // "é" is two bytes
        ASSERT_EQ(html.size(), c.html);
        Valeur::Dictionnaire d{{"nom", Valeur{std::string("Facture")}}};
        if (c.html) d["html"] = Valeur{html};
        b.mail.mail(Valeur{d});
        b.rendu.finir(pdf);
        ASSERT_EQ(b.lanceur.brouillons.size(), 1u);
        const auto& pieces = b.lanceur.brouillons[0].pieces;
        ASSERT_EQ(pieces.size(), c.joint ? 2u : 1u);
        EXPECT_EQ(pieces[0], b.dossierPdf() / "Facture.pdf");
        const std::uint64_t taille = tailleFichier(pieces[0]);
        if (c.joint) {
            EXPECT_EQ(pieces[1], b.dossierPdf() / "Facture · version animée.html");
            EXPECT_EQ(lire(pieces[1]), html);
            EXPECT_LE(taille + c.html, limiteMail);
            EXPECT_LT(taille, pdf.size());
        } else {
            EXPECT_EQ(lire(pieces[0]), pdf);
            EXPECT_FALSE(fs::exists(b.dossierPdf() / "Facture · version animée.html"));
        }
        EXPECT_TRUE(b.journalLu().empty());
    }
}

TEST(EnvoiMail, TropLourdEtEchecs) {
    Banc b;
    // Not a PDF we can lighten, over the limit: sent all the same, and logged.
    const std::string lourd(10'000'000, 'x');
    b.mail.mail(json(R"({"nom":"Catalogue"})"));
    b.rendu.finir(lourd);
    ASSERT_EQ(b.lanceur.brouillons.size(), 1u);
    EXPECT_EQ(b.derniereLigne(), "mail au-dessus de 10 Mo : 10000000 octets");
    EXPECT_EQ(ligneMailTropLourd(std::numeric_limits<std::uint64_t>::max(), 1'000'000),
              "mail au-dessus de 10 Mo : " + std::to_string(std::numeric_limits<std::uint64_t>::max()) + " octets");
    EXPECT_EQ(ligneMailTropLourd(limiteMail - 10, 10), std::nullopt);

    // The mail program fails: the log line, the French sheet, and the PDF shown on request.
    b.lanceur.erreur = "le programme de mail a quitté avec le code 1";
    b.mail.mail(json(R"({"nom":"Devis","html":"<p>animé</p>"})"));
    b.rendu.finir(pdfDe(50'000));
    EXPECT_EQ(b.derniereLigne(), "brouillon Mail impossible : le programme de mail a quitté avec le code 1");
    ASSERT_EQ(b.feuilles.vues.size(), 1u);
    const fs::path pdf = b.dossierPdf() / "Devis.pdf";
    EXPECT_EQ(b.feuilles.vues[0].message, "Mail n'a pas pu préparer le brouillon.");
    EXPECT_EQ(b.feuilles.vues[0].informatif,
              "Le PDF est enregistré ici : " + pdf.string() + "\nGlissez-le dans un nouveau message.");
    EXPECT_EQ(b.feuilles.vues[0].boutons, (std::vector<std::string>{"Montrer le PDF", "D'accord"}));
    b.feuilles.reponse(1001);
    EXPECT_TRUE(b.reveles.empty());
    b.feuilles.reponse(1000);
    EXPECT_EQ(b.reveles, std::vector<fs::path>{pdf});

    // A failed rendering: no draft, the HTML version stays, the next mail is accepted.
    b.mail.mail(json(R"({"nom":"Plan","html":"<p>plan</p>"})"));
    b.rendu.echouer();
    EXPECT_EQ(b.lanceur.brouillons.size(), 2u);
    EXPECT_EQ(lire(b.dossierPdf() / "Plan · version animée.html"), "<p>plan</p>");
    EXPECT_FALSE(fs::exists(b.dossierPdf() / "Plan.pdf"));
    b.mail.mail(json(R"({"nom":"Plan"})"));
    EXPECT_TRUE(b.pdf.impressionEnCours());
}

} // namespace
