// PDF output with the real application and WebKit's printing, read back with poppler's
// tools; the save dialog is answered for real. Runs under C, French and German locales.

#include <map>

#include <gtest/gtest.h>

#include <vips/vips.h>

#include "allegement.h"
#include "application.h"
#include "pdf.h"
#include "pdfs.h"

using namespace kavelo;
using namespace kavelo::test;
using namespace std::chrono_literals;

namespace {

Valeur json(const std::string& t) { return *lireJson(t); }

struct Mot {
    int page = 0;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Where poppler finds each word, page by page.
std::map<std::string, std::vector<Mot>> mots(const fs::path& pdf) {
    std::map<std::string, std::vector<Mot>> r;
    std::istringstream s(sortieDe("pdftotext -bbox '" + pdf.string() + "' - 2>/dev/null"));
    int page = 0;
    for (std::string l; std::getline(s, l);) {
        if (l.find("<page ") != std::string::npos) ++page;
        size_t d = l.find("<word ");
        if (d == std::string::npos) continue;
        Mot m{page};
        if (std::sscanf(l.c_str() + d, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"", &m.x0, &m.y0, &m.x1,
                        &m.y1) != 4)
            continue;
        size_t a = l.find('>', d), b = l.find("</word>", d);
        if (a != std::string::npos && b != std::string::npos) r[l.substr(a + 1, b - a - 1)].push_back(m);
    }
    return r;
}


} // namespace

TEST(Pdf, Papier) {
    struct Cas {
        std::string demande;
        Papier attendu;
        bool paysage;
    } cas[] = {
        {"{}", {595, 842}, false},
        {R"({"sens":"paysage"})", {842, 595}, true},
        {R"({"sens":"Paysage"})", {595, 842}, false},
        {R"({"mm":[210,297],"sens":"paysage"})", {210 * 72 / 25.4, 297 * 72 / 25.4}, true},
        {R"({"mm":[50,1000]})", {50 * 72 / 25.4, 1000 * 72 / 25.4}, false},
        {R"({"mm":[40,297]})", {595, 842}, false},
        {R"({"mm":[210,297,1],"sens":"paysage"})", {842, 595}, true},
        {R"({"mm":"210x297"})", {595, 842}, false},
        {R"({"mm":[210,"297"]})", {595, 842}, false},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(papier(json(c.demande)), c.attendu) << c.demande;
        EXPECT_EQ(paysage(json(c.demande)), c.paysage) << c.demande;
    }
    EXPECT_EQ(nomDocument(json("{}")), "Document");
    EXPECT_EQ(nomDocument(json(R"({"nom":"Devis 12/2024"})")), "Devis 12-2024");
    EXPECT_EQ(nomDocument(json(R"({"nom":4})")), "Document");
}

namespace {

// A save dialog and a renderer that answer when the test says so.
struct ChoixEnAttente final : ChoixEnregistrement {
    std::vector<std::pair<TypeExport, fs::path>> demandes;
    std::function<void(std::optional<fs::path>)> suite;
    void enregistrerSous(const TypeExport& d, const fs::path& dossier,
                         std::function<void(std::optional<fs::path>)> s) override {
        demandes.emplace_back(d, dossier);
        suite = std::move(s);
    }
    void repondre(std::optional<fs::path> p) { std::exchange(suite, nullptr)(std::move(p)); }
};
struct RenduEnAttente final : RenduPdf {
    std::vector<std::pair<fs::path, Papier>> rendus;
    std::function<void(bool)> fin;
    void rendre(const fs::path& vers, Papier p, std::function<void(bool)> f) override {
        rendus.emplace_back(vers, p);
        fin = std::move(f);
    }
    void finir(bool reussi) { std::exchange(fin, nullptr)(reussi); }
};
struct FeuillesVues final : Feuilles {
    std::vector<Alerte> vues;
    void feuille(const Alerte& a) override { vues.push_back(a); }
    void question(const Alerte& a, std::function<void(int)>) override { vues.push_back(a); }
};
struct BancPdf {
    DossierTemporaire tmp;
    HorlogeSysteme horloge;
    Dossiers dossiers{tmp.chemin(), tmp.chemin() / "docs"};
    Journal journal{dossiers, horloge};
    ChoixEnAttente choix;
    RenduEnAttente rendu;
    FeuillesVues feuilles;
    ServicePdf service{choix, rendu, feuilles, journal, dossiers};
};

} // namespace

// One rendering at a time, from the dialog to the rendering's end, with fakes of both.
TEST(Pdf, UnRenduALaFois) {
    BancPdf b;
    int apres = 0;
    b.service.apresPdf = [&] { ++apres; };
    b.service.pdf(json(R"({"nom": "Devis 3", "mm": [210, 297]})"));
    ASSERT_EQ(b.choix.demandes.size(), 1u);
    EXPECT_EQ(b.choix.demandes[0].first.nom, "Devis 3.pdf");
    EXPECT_EQ(b.choix.demandes[0].first.type, "pdf");
    EXPECT_EQ(b.choix.demandes[0].second, b.dossiers.dossierPdf());
    b.service.pdf(json("{}")); // while the dialog is open: dropped
    EXPECT_EQ(b.choix.demandes.size(), 1u);
    b.choix.repondre(b.dossiers.dossierPdf() / "Devis 3.pdf");
    ASSERT_EQ(b.rendu.rendus.size(), 1u);
    EXPECT_EQ(b.rendu.rendus[0].first, b.dossiers.dossierPdf() / "Devis 3.pdf");
    EXPECT_EQ(b.rendu.rendus[0].second, (Papier{210 * 72 / 25.4, 297 * 72 / 25.4}));
    b.service.pdf(json("{}")); // while rendering: dropped
    EXPECT_EQ(b.choix.demandes.size(), 1u);
    EXPECT_TRUE(b.service.impressionEnCours());
    b.rendu.finir(true);
    EXPECT_FALSE(b.service.impressionEnCours());
    EXPECT_EQ(apres, 1);
    EXPECT_FALSE(b.service.apresPdf);
    EXPECT_TRUE(b.feuilles.vues.empty());

    // Cancelled: nothing rendered, and the next request is taken.
    b.service.pdf(json("{}"));
    b.choix.repondre(std::nullopt);
    EXPECT_FALSE(b.service.impressionEnCours());
    EXPECT_EQ(b.rendu.rendus.size(), 1u);
    b.service.pdf(json(R"({"sens": "paysage"})"));
    EXPECT_EQ(b.choix.demandes.size(), 3u);
    EXPECT_EQ(b.choix.demandes[2].first.nom, "Document.pdf");

    // Failed: the log line and the French alert; the continuation is dropped, not run.
    b.service.apresPdf = [&] { ++apres; };
    b.choix.repondre(b.dossiers.dossierPdf() / "Document.pdf");
    EXPECT_EQ(b.rendu.rendus.back().second, (Papier{842, 595}));
    b.rendu.finir(false);
    EXPECT_EQ(apres, 1);
    EXPECT_FALSE(b.service.apresPdf);
    EXPECT_FALSE(b.service.impressionEnCours());
    ASSERT_EQ(b.feuilles.vues.size(), 1u);
    EXPECT_EQ(b.feuilles.vues[0].message, "Le PDF n’a pas pu être écrit.");
    EXPECT_EQ(b.feuilles.vues[0].informatif, "Réessayez, ou choisissez un autre dossier.");
    EXPECT_EQ(b.feuilles.vues[0].boutons, std::vector<std::string>{"D’accord"});
    EXPECT_EQ(lignesJournal(b.dossiers.dossierDonnees()), std::vector<std::string>{"PDF non écrit"});
}

// A continuation that starts the next rendering keeps that rendering's own continuation.
TEST(Pdf, UneSuiteQuiRelance) {
    BancPdf b;
    std::vector<std::string> vu;
    b.service.apresPdf = [&] {
        vu.push_back("premier");
        b.service.poserImpressionEnCours();
        b.service.apresPdf = [&] { vu.push_back("second"); };
        b.service.ecrirePdf(b.tmp.chemin() / "second.pdf", Papier{});
    };
    b.service.poserImpressionEnCours();
    b.service.ecrirePdf(b.tmp.chemin() / "premier.pdf", Papier{});
    b.rendu.finir(true);
    EXPECT_EQ(vu, std::vector<std::string>{"premier"});
    EXPECT_TRUE(b.service.impressionEnCours());
    ASSERT_TRUE(b.service.apresPdf);
    b.rendu.finir(true);
    EXPECT_EQ(vu, (std::vector<std::string>{"premier", "second"}));
    EXPECT_FALSE(b.service.impressionEnCours());
}

struct CasPdf {
    const char* nom;
    std::string demande; // the body of "pdf"
    std::string contenu; // the page's body
    double largeur, hauteur;
    int pagesMin;
    const char* texte; // to be found by pdftotext
};

TEST(Pdf, RenduLuParPoppler) {
    std::string hautePage;
    for (int i = 0; i < 120; ++i) hautePage += "<p>Ligne " + std::to_string(i) + " du devis, prestation de graphisme.</p>";
    const CasPdf cas[] = {
        {"a4", R"({"nom": "Devis A4"})", "<h1>Devis 2024-12</h1><p>Total : 1 200 €</p>", 595, 842, 1, "Devis 2024-12"},
        {"paysage", R"({"nom": "Paysage", "sens": "paysage"})", "<h1>Planning paysage</h1>", 842, 595, 1, "Planning paysage"},
        {"mm", R"({"nom": "Carte", "mm": [100, 150]})", "<h1>Carte</h1>", 283.46, 425.2, 1, "Carte"},
        {"mm ignore", R"({"nom": "Ignore", "mm": [40, 297], "sens": "paysage"})", "<h1>Ignoré</h1>", 842, 595, 1, "Ignoré"},
        {"haute", R"({"nom": "Haute"})", hautePage, 595, 842, 3, "Ligne 119 du devis"},
        {"large", R"({"nom": "Large"})",
         "<div style='width: 3000px; display: flex; justify-content: space-between'><b>Gauche</b><b>Droite</b></div>",
         595, 842, 1, "Droite"},
    };
    for (const char* langue : {"C.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8"}) {
        for (const auto& c : cas) {
            // Under a French or German desktop too: numbers written into CSS must not take
            // the locale's decimal comma.
            if (std::string(langue) != "C.UTF-8" && std::string(c.nom) != "a4" && std::string(c.nom) != "large") continue;
            SCOPED_TRACE(std::string(c.nom) + " " + langue);
            Session s;
            s.environnement("LC_ALL=" + std::string(langue));
            s.installer(R"(<!doctype html><meta charset="utf-8"><body style="margin: 0">)" + c.contenu +
                        "<script>addEventListener('load', () => setTimeout(() => "
                        "window.webkit.messageHandlers.pdf.postMessage(" + c.demande + "), 300));</script>");
            pid_t app = s.lancer();
            unsigned long w = s.fenetre(app);
            ASSERT_NE(w, 0u);
            ASSERT_TRUE(s.repondreDialogue(app, w, "Return")); // the dialog proposes the name in the PDF folder
            fs::path dossier = s.dossierPdf();
            // Under the name the dialog proposed: the document's name and ".pdf".
            const fs::path pdf = dossier / (nomDocument(json(c.demande)) + ".pdf");
            for (int i = 0; i < 500 && !fs::exists(pdf); ++i) std::this_thread::sleep_for(20ms);
            ASSERT_TRUE(fs::exists(pdf)) << "no PDF under the proposed name";
            InfosPdf i = infosPdf(pdf);
            EXPECT_NEAR(i.largeur, c.largeur, 1.0);
            EXPECT_NEAR(i.hauteur, c.hauteur, 1.0);
            EXPECT_GE(i.pages, c.pagesMin);
            EXPECT_NE(sortieDe("pdftotext '" + pdf.string() + "' - 2>/dev/null").find(c.texte), std::string::npos);
            if (std::string(c.nom) == "large") {
                // Zoomed down to the paper's width, not cut: the right edge's word ends at
                // the paper's right edge.
                auto m = mots(pdf);
                ASSERT_EQ(m["Droite"].size(), 1u);
                EXPECT_NEAR(m["Droite"][0].x1, 595, 3);
            }
            s.tuer(app);
        }
    }
}

TEST(Pdf, UneSeuleDemandeALaFois) {
    Session s;
    s.installer(R"(<!doctype html><meta charset="utf-8"><h1>Facture</h1><script>
const pdf = n => window.webkit.messageHandlers.pdf.postMessage({nom: n});
const poste = t => window.webkit.messageHandlers.journal.postMessage(t);
addEventListener("load", () => {
  setTimeout(() => { pdf("A"); pdf("B"); poste("B envoye"); }, 300);
});
addEventListener("keydown", e => { if (e.key === "n") pdf("C"); });
</script>)");
    pid_t app = s.lancer();
    unsigned long w = s.fenetre(app);
    ASSERT_NE(w, 0u);
    // Messages are handled in order: once the line is logged, B has met A's open dialog.
    // (The first dialog can keep the shell busy for a moment, during which a key press
    // would overtake the queued messages.)
    ASSERT_TRUE(s.attendreLigne("B envoye"));
    ASSERT_TRUE(s.repondreDialogue(app, w, "Escape")); // cancels A; B was dropped while A's dialog was open
    std::this_thread::sleep_for(1000ms);
    // C, asked for once the cancel freed the way, is accepted.
    xdotool("windowactivate --sync " + std::to_string(w) + " key n");
    ASSERT_TRUE(s.repondreDialogue(app, w, "Return"));
    fs::path dossier = s.dossierPdf();
    for (int i = 0; i < 500 && !fs::exists(dossier / "C.pdf"); ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(500ms);
    std::vector<std::string> fichiers;
    for (const auto& e : fs::directory_iterator(dossier)) fichiers.push_back(e.path().filename().string());
    EXPECT_EQ(fichiers, std::vector<std::string>{"C.pdf"});
    s.tuer(app);
}

// The page is laid out at the paper's width: millimetres print as millimetres, one block as
// tall as the paper is one page, and neither the window's size nor the locale changes that.
TEST(Pdf, TailleVraie) {
    struct Cas {
        const char* nom;
        std::string demande;
        double largeurMm, hauteurMm;
        int blocs;
    } cas[] = {
        {"Portrait", R"({nom: "Portrait", mm: [210, 297]})", 210, 297, 3},
        {"Paysage", R"({nom: "Paysage", sens: "paysage"})", 842 * 25.4 / 72, 595 * 25.4 / 72, 2},
    };
    constexpr double pt = 72 / 25.4;
    for (const char* langue : {"C.UTF-8", "fr_FR.UTF-8"}) {
        for (int largeurFenetre : {640, 1600}) {
            for (const auto& c : cas) {
                SCOPED_TRACE(std::string(c.nom) + " " + langue + " " + std::to_string(largeurFenetre));
                std::string blocs;
                for (int i = 1; i <= c.blocs; ++i)
                    blocs += "<section style='height: " + std::to_string(c.hauteurMm) +
                             "mm'><p>Marge" + std::to_string(i) + "</p><p class=d>Droite" + std::to_string(i) +
                             "</p></section>";
                // The page asks for its PDF once the window has been given the width of this case.
                const std::string largeur = std::to_string(largeurFenetre);
                Session s;
                s.environnement("LC_ALL=" + std::string(langue));
                s.installer(R"(<!doctype html><meta charset="utf-8"><style>
body { margin: 0; font: 11pt sans-serif }
section { box-sizing: border-box; padding: 20mm 0 0 20mm; overflow: hidden }
.d { text-align: right; margin: 0 }
</style>)" + blocs + "<script>let t; addEventListener('resize', () => { clearTimeout(t); t = setTimeout(() => {"
                            "window.webkit.messageHandlers.journal.postMessage('largeur ' + innerWidth);"
                            "window.webkit.messageHandlers.pdf.postMessage(" + c.demande + "); }, 700); });"
                            "addEventListener('load', () => window.webkit.messageHandlers.journal.postMessage('chargee'));</script>");
                pid_t app = s.lancer();
                unsigned long w = s.fenetre(app);
                ASSERT_NE(w, 0u);
                ASSERT_TRUE(s.attendreLigne("chargee"));
                xdotool("windowsize " + std::to_string(w) + " " + largeur + " 700");
                ASSERT_TRUE(s.repondreDialogue(app, w, "Return"));
                const fs::path pdf = s.dossierPdf() / (std::string(c.nom) + ".pdf");
                for (int i = 0; i < 500 && !fs::exists(pdf); ++i) std::this_thread::sleep_for(20ms);
                ASSERT_TRUE(fs::exists(pdf)) << "no PDF under the proposed name";
                InfosPdf i = infosPdf(pdf);
                EXPECT_NEAR(i.largeur, c.largeurMm * pt, 1.0);
                EXPECT_NEAR(i.hauteur, c.hauteurMm * pt, 1.0);
                EXPECT_EQ(i.pages, c.blocs);
                auto m = mots(pdf);
                for (int b = 1; b <= c.blocs; ++b) {
                    const auto& marge = m["Marge" + std::to_string(b)];
                    const auto& droite = m["Droite" + std::to_string(b)];
                    ASSERT_EQ(marge.size(), 1u) << b;
                    ASSERT_EQ(droite.size(), 1u) << b;
                    EXPECT_EQ(marge[0].page, b);
                    // 20 mm from the paper's left and top edges, within 3 %.
                    EXPECT_NEAR(marge[0].x0 / pt, 20, 0.6);
                    EXPECT_NEAR(droite[0].x1 / pt, c.largeurMm, 1.0);
                    // 11 pt text: a line box of poppler's about 11 pt tall.
                    EXPECT_NEAR(marge[0].y1 - marge[0].y0, 11 * 1.164, 11 * 0.05);
                }
                s.tuer(app);
            }
        }
    }
}

// A rendering that never ends is given up after the time limit: the user is told, nothing
// is left in the folder, and the next request is taken. The page is held still (its web
// process stopped) either before it answers the measuring script or once the print has
// begun writing its temporary file.
TEST(Pdf, RenduSansFin) {
    std::string pages;
    for (int i = 0; i < 30; ++i) pages += "<section style='height: 297mm'><h1>Page " + std::to_string(i) + "</h1></section>";
    for (bool pendantImpression : {false, true}) {
        SCOPED_TRACE(pendantImpression ? "pendant l'impression" : "avant la mesure");
        Session s;
        s.environnement("KAVELO_DELAI_IMPRESSION=4");
        s.installer(R"(<!doctype html><meta charset="utf-8"><body style="margin: 0">)" + pages + R"(<script>
const pdf = n => window.webkit.messageHandlers.pdf.postMessage({nom: n});
addEventListener("load", () => setTimeout(() => {
  pdf("Bloque");
  window.webkit.messageHandlers.journal.postMessage("premier envoye");
}, 300));
addEventListener("keydown", e => { if (e.key === "n") pdf("Suivant"); });
</script>)");
        pid_t app = s.lancer();
        unsigned long w = s.fenetre(app);
        ASSERT_NE(w, 0u);
        ASSERT_TRUE(s.attendreLigne("premier envoye"));
        const fs::path dossier = s.dossierPdf();
        auto web = s.processusWeb(app);
        ASSERT_FALSE(web.empty());
        auto arreter = [&](int signal) {
            for (pid_t p : web) ::kill(p, signal);
        };
        auto provisoires = [&] {
            std::vector<std::string> r;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(dossier, ec))
                if (e.path().filename().string().starts_with(".kavelo-")) r.push_back(e.path().filename().string());
            return r;
        };
        if (!pendantImpression) arreter(SIGSTOP);
        ASSERT_TRUE(s.repondreDialogue(app, w, "Return"));
        if (pendantImpression) {
            bool vu = false;
            for (int i = 0; i < 2000 && !vu; ++i) {
                vu = !provisoires().empty();
                if (!vu) std::this_thread::sleep_for(5ms);
            }
            arreter(SIGSTOP);
            ASSERT_TRUE(vu) << "the print never began";
            ASSERT_FALSE(fs::exists(dossier / "Bloque.pdf")) << "printed before it could be held";
        }
        ASSERT_TRUE(s.attendreLigne("PDF non écrit"));
        EXPECT_EQ(provisoires(), std::vector<std::string>{});
        ASSERT_TRUE(s.repondreDialogue(app, w, "Return")); // the French alert
        arreter(SIGCONT);
        // The next request is taken: its dialog comes and its PDF is written.
        xdotool("windowactivate --sync " + std::to_string(w) + " key n");
        ASSERT_TRUE(s.repondreDialogue(app, w, "Return"));
        for (int i = 0; i < 1500 && !fs::exists(dossier / "Suivant.pdf"); ++i) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(fs::exists(dossier / "Suivant.pdf"));
        std::this_thread::sleep_for(1s);
        // The rendering given up wrote nothing, even once its page moved again.
        std::vector<std::string> fichiers;
        for (const auto& e : fs::directory_iterator(dossier)) fichiers.push_back(e.path().filename().string());
        EXPECT_EQ(fichiers, std::vector<std::string>{"Suivant.pdf"});
        EXPECT_EQ(s.occurrences("PDF non écrit"), 1);
        s.tuer(app);
    }
}

// A page showing one 3000 × 2000 photograph: WebKit stores it decoded, at full size, in
// a PDF of many megabytes; ours holds it as a JPEG of its own size and looks the same.
TEST(Pdf, UnePhotoRestePetite) {
    std::string jpeg;
    {
        const std::string px = photo(3000, 2000, 3);
        VipsImage* im = vips_image_new_from_memory(px.data(), px.size(), 3000, 2000, 3, VIPS_FORMAT_UCHAR);
        void* tampon = nullptr;
        size_t taille = 0;
        ASSERT_EQ(vips_jpegsave_buffer(im, &tampon, &taille, "Q", 90, nullptr), 0);
        g_object_unref(im);
        jpeg.assign(static_cast<char*>(tampon), taille);
        g_free(tampon);
    }
    auto imprimer = [&](bool compacte) -> std::pair<fs::path, std::unique_ptr<Session>> {
        auto s = std::make_unique<Session>();
        if (!compacte) s->environnement("KAVELO_PDF_NON_COMPACTE=1");
        s->installer(R"(<!doctype html><meta charset="utf-8"><body style="margin: 0; font: 12pt serif">
<img src="data:image/jpeg;base64,)" + base64(jpeg) + R"(" style="display: block; width: 170mm; margin: 20mm">
<p style="margin: 0 20mm">Devis 2026-117 : mille deux cents euros</p>
<script>addEventListener("load", () => window.webkit.messageHandlers.pdf.postMessage({nom: "Photo"}));</script>)");
        pid_t pid = s->lancer();
        unsigned long w = s->fenetre(pid);
        EXPECT_TRUE(s->repondreDialogue(pid, w, "Return"));
        const fs::path pdf = s->dossierPdf() / "Photo.pdf";
        for (int i = 0; i < 1500 && !fs::exists(pdf); ++i) std::this_thread::sleep_for(20ms);
        s->tuer(pid);
        return {pdf, std::move(s)};
    };
    auto [brut, s1] = imprimer(false);
    auto [compact, s2] = imprimer(true);
    ASSERT_TRUE(fs::exists(brut));
    ASSERT_TRUE(fs::exists(compact));
    EXPECT_GT(fs::file_size(brut), 10'000'000u) << "WebKit's own PDF";
    EXPECT_LE(fs::file_size(compact), 3'000'000u);
    EXPECT_EQ(texteDe(compact), texteDe(brut));
    EXPECT_NE(texteDe(compact).find("mille deux cents euros"), std::string::npos);
    EXPECT_EQ(infosPdf(compact).pages, infosPdf(brut).pages);
    EXPECT_GE(ssim(rendre(brut, 1, 100), rendre(compact, 1, 100)), 0.98);

    // WebKit's own file lightened for a mail with a small budget: the steps shrink the
    // photograph until it fits; the text and the page stay.
    const fs::path leger = s1->racine() / "leger.pdf";
    std::vector<int> etapes;
    const std::uint64_t taille = alleger(brut, leger, 400'000, [&](int e) { etapes.push_back(e); });
    EXPECT_LE(taille, 400'000u);
    EXPECT_FALSE(etapes.empty());
    EXPECT_EQ(texteDe(leger), texteDe(brut));
    EXPECT_EQ(infosPdf(leger).pages, infosPdf(brut).pages);
    EXPECT_GE(ssim(rendre(brut, 1, 30), rendre(leger, 1, 30)), 0.9);
}
