// A quote mailed from the reference page, through the real application: the PDF rendered,
// compacted and lightened, the HTML version, and a draft in the user's mail program (a
// program of the test's own, the default mailto handler of the test's XDG folders).

#include <gtest/gtest.h>

#include "application.h"
#include "pdfs.h"

using namespace kavelo;
using namespace kavelo::test;
using namespace std::chrono_literals;

namespace {

// The fields of a mailto URL, in order.
std::vector<std::pair<std::string, std::string>> champs(const std::string& url) {
    std::vector<std::pair<std::string, std::string>> r;
    const size_t q = url.find('?');
    r.emplace_back("to", decoderPourcent(url.substr(7, q == std::string::npos ? std::string::npos : q - 7)));
    if (q == std::string::npos) return r;
    std::string reste = url.substr(q + 1);
    for (size_t debut = 0; debut <= reste.size();) {
        size_t fin = reste.find('&', debut);
        if (fin == std::string::npos) fin = reste.size();
        const std::string paire = reste.substr(debut, fin - debut);
        const size_t egal = paire.find('=');
        if (egal != std::string::npos) r.emplace_back(paire.substr(0, egal), decoderPourcent(paire.substr(egal + 1)));
        debut = fin + 1;
    }
    return r;
}

TEST(MailAppli, UnDevisDeLaPageDeReference) {
    Session s;
    // The reference page as it ships, with its materials; F9 clicks the first folder's
    // "Envoyer par mail", as the user would.
    const fs::path ressources = s.installer("");
    std::string page = lire(fs::path(KAVELO_SOURCES) / "resources" / "tavero.html");
    const std::string touche = R"(<script>
const matRetour = window.__matRetour;
window.__matRetour = (id, b) => {
  matRetour(id, b);
  if (id === "photo-devis") window.webkit.messageHandlers.journal.postMessage("photo prete");
};
addEventListener("keydown", e => {
  if (e.key === "F9") [...document.querySelectorAll("button")].find(b => b.textContent === "Envoyer par mail").click();
});</script></body>)";
    page.replace(page.rfind("</body>"), 7, touche);
    ecrire(ressources / "tavero.html", page);
    fs::copy(fs::path(KAVELO_SOURCES) / "resources" / "matieres", ressources / "matieres", fs::copy_options::recursive);
    ecrire(s.donnees() / "etat.json",
           R"({"version":1,"identite":{"entreprise":"Atelier Lune"},"dossiers":[{"client":"Mme Durand","projet":"Affiche d'été","statut":"devis","montant":1200,"email":"durand@exemple.fr"}]})");
    fs::permissions(s.donnees() / "etat.json", fs::perms::owner_read | fs::perms::owner_write);

    // The mail program: records the URL it is given.
    const fs::path recu = s.racine() / "recu", script = s.racine() / "courrier.sh";
    ecrire(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + recu.string() + ".part' && mv '" + recu.string() + ".part' '" +
                       recu.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    ecrire(s.racine() / "data" / "applications" / "courrier-essai.desktop",
           "[Desktop Entry]\nType=Application\nName=Courrier\nExec=" + script.string() +
               " %u\nMimeType=x-scheme-handler/mailto;\n");
    ecrire(s.racine() / "config" / "mimeapps.list", "[Default Applications]\nx-scheme-handler/mailto=courrier-essai.desktop\n");
    for (const char* v : {"XDG_CURRENT_DESKTOP=", "DESKTOP_SESSION=", "BROWSER=false"}) s.environnement(v);

    pid_t app = s.lancer();
    unsigned long w = s.fenetre(app);
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(s.attendreLigne("photo prete"));
    xdotool("windowactivate --sync " + std::to_string(w) + " key F9");
    for (int i = 0; i < 3000 && !fs::exists(recu); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(recu)) << "no draft reached the mail program";

    const auto c = champs(lire(recu));
    std::map<std::string, std::string> un;
    std::vector<fs::path> pieces;
    for (const auto& [k, v] : c) {
        if (k == "attach") pieces.emplace_back(v.starts_with("file://") ? decoderPourcent(v.substr(7)) : v);
        else un[k] = v;
    }
    EXPECT_EQ(un["to"], "durand@exemple.fr");
    EXPECT_EQ(un["subject"], "Devis — Affiche d'été");
    // Line breaks travel in a mailto URL as CR LF.
    std::erase(un["body"], '\r');
    EXPECT_EQ(un["body"], "Bonjour,\n\nVeuillez trouver ci-joint notre devis pour « Affiche d'été ».\n\nBien cordialement,\n"
                          "Atelier Lune\n\n");
    const fs::path dossier = s.dossierPdf();
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], dossier / "Devis Mme Durand — Affiche d'été.pdf");
    EXPECT_EQ(pieces[1], dossier / "Devis Mme Durand — Affiche d'été · version animée.html");
    // The PDF holds the quote alone, with its photograph, on one page.
    const std::string texte = texteDe(pieces[0]);
    EXPECT_NE(texte.find("Atelier Lune pour Mme Durand"), std::string::npos) << texte;
    EXPECT_NE(texte.find("1200 €"), std::string::npos) << texte;
    EXPECT_EQ(texte.find("Dossiers clients"), std::string::npos) << "the rest of the page was printed";
    EXPECT_EQ(sortieDe("pdfinfo " + citer(pieces[0]) + " | grep Pages:"), "Pages:           1\n");
    // One image, the photograph (pdfimages lists it after a two-line header).
    const std::string images = sortieDe("pdfimages -list " + citer(pieces[0]));
    EXPECT_EQ(std::count(images.begin(), images.end(), '\n'), 3) << images;
    EXPECT_LE(fs::file_size(pieces[0]) + fs::file_size(pieces[1]), 9'500'000u);
    EXPECT_NE(lire(pieces[1]).find("<h1>Devis — Affiche d'été</h1>"), std::string::npos);
    // Nothing is left in the temporary folder.
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("kavelo-mail-")) << e.path();
    s.tuer(app);
}

} // namespace
