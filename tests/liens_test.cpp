// Links, menus and the page's dialogs with the real application, a window manager, and a
// URL handler of the test's own registered in the temporary XDG folders, so that the
// desktop's real launching path runs and records what it receives.

#include <gtest/gtest.h>


#include "application.h"

using namespace kavelo::test;
using namespace std::chrono_literals;

namespace {

// Each page of these tests starts with this head. Its load handler journals "marge N", the height
// of the window outside the page, and "poste" is the helper the pages use to send messages. Links
// of class l start 100 pixels from the left, so a click at x = 130 lands on their text.
const std::string kTete = R"(<!doctype html><meta charset="utf-8">
<style>html, body { margin: 0; height: 100%; } .l { position: absolute; left: 100px; font-size: 30px; }</style>
<script>
const poste = (n, b) => window.webkit.messageHandlers[n].postMessage(b);
addEventListener("load", () => poste("journal", "marge " + (outerHeight - innerHeight)));
</script>)";





// Registers a handler for http, https and mailto that writes each URL to a file.
fs::path installerNavigateur(Session& s) {
    // Nothing creates this file here: it first exists when a URL is opened, so its absence proves
    // that nothing was.
    fs::path ouverts = s.donnees().parent_path().parent_path() / "ouverts.txt";
    fs::path data = s.donnees().parent_path();
    // The word "sh" after the quoted script becomes $0 and the URL becomes $1. With ">>" each URL
    // adds one line, so the file keeps the order of the openings.
    ecrire(data / "applications" / "navigateur-test.desktop",
           "[Desktop Entry]\nType=Application\nName=Navigateur de test\n"
           "Exec=sh -c 'echo \"$1\" >> " + ouverts.string() + "' sh %u\n"
           "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n");
    fs::path config = data.parent_path() / "config";
    ecrire(config / "mimeapps.list", "[Default Applications]\nx-scheme-handler/http=navigateur-test.desktop\n"
                                     "x-scheme-handler/https=navigateur-test.desktop\n"
                                     "x-scheme-handler/mailto=navigateur-test.desktop\n");
    return ouverts;
}

std::vector<std::string> lignes(const fs::path& p) {
    std::vector<std::string> r;
    std::istringstream s(lire(p));
    for (std::string l; std::getline(s, l);) r.push_back(l);
    return r;
}

// Waits about ten seconds at most (500 times 20 ms) for at least n lines. More lines also pass, so
// a test that forbids extra openings compares the whole list afterwards.
bool attendreLignes(const fs::path& p, size_t n) {
    for (int i = 0; i < 500; ++i) {
        if (lignes(p).size() >= n) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

} // namespace

TEST(Liens, SeulsLesClicsDuCadrePrincipalSortent) {
    Session s;
    fs::path ouverts = installerNavigateur(s);
    s.installer(kTete + R"(
<a class="l" style="top: 100px" href="https://exemple.org/page">dehors</a>
<a class="l" style="top: 200px" href="https://aide.kavelo.app/guide">confiance</a>
<a class="l" style="top: 300px" href="mailto:client@exemple.org?subject=Devis">courriel</a>
<iframe style="position: absolute; left: 100px; top: 400px; width: 400px; height: 100px; border: 0"
  srcdoc="<a style='font-size: 30px' href='https://exemple.org/cadre'>cadre</a>"></iframe>
<script>addEventListener("message", () => { location.href = "https://exemple.org/script"; });</script>
)");
    pid_t app = s.lancer();
    // Page positions become window positions by adding this margin: the link at top 100 is clicked
    // at y = 100 + haut + 20, inside its 30-pixel text.
    int haut = s.marge();
    unsigned long w = s.fenetre(app);
    ASSERT_NE(w, 0u);
    auto cliquer = [&](int y) {
        xdotool("mousemove --window " + std::to_string(w) + " 130 " + std::to_string(y + haut + 20) + " click 1");
    };
    cliquer(100);  // asks first
    ASSERT_TRUE(s.repondreDialogue(app, w, "Return"));  // "Ouvrir"
    ASSERT_TRUE(attendreLignes(ouverts, 1));
    cliquer(200);  // trusted: no question
    ASSERT_TRUE(attendreLignes(ouverts, 2));
    cliquer(300);  // mail: no question
    ASSERT_TRUE(attendreLignes(ouverts, 3));
    cliquer(400);  // a link inside an embedded frame opens nothing
    // An opening that must not happen cannot be waited for, so a second is left for it to show up.
    // The same goes for the cancelled dialog below.
    std::this_thread::sleep_for(1s);
    cliquer(100);
    ASSERT_TRUE(s.repondreDialogue(app, w, "Escape"));  // "Annuler"
    std::this_thread::sleep_for(1s);
    // The exact list covers both refusals at once: the frame's link is absent, and the first link
    // appears once although it was clicked twice.
    EXPECT_EQ(lignes(ouverts), (std::vector<std::string>{"https://exemple.org/page", "https://aide.kavelo.app/guide",
                                                          "mailto:client@exemple.org?subject=Devis"}));
    s.tuer(app);
}

TEST(Liens, UneNavigationParScriptNOuvreRien) {
    Session s;
    fs::path ouverts = installerNavigateur(s);
    // The two navigations fire at 300 and 600 ms and the report at 1500 ms. The report can only
    // come if the page was not replaced, and "file:" shows that its address is still the local
    // one.
    s.installer(kTete + R"(<script>
setTimeout(() => { location.href = "https://exemple.org/script"; }, 300);
setTimeout(() => { location.href = "mailto:a@b.ch"; }, 600);
setTimeout(() => poste("journal", "fini " + location.protocol), 1500);
</script>)");
    pid_t app = s.lancer();
    EXPECT_TRUE(s.attendreLigne("fini file:"));
    EXPECT_FALSE(fs::exists(ouverts));
    s.tuer(app);
}

TEST(Liens, MenusEtDialoguesDeLaPage) {
    Session s;
    fs::path docs = s.dossierPdf();
    for (const char* f : {"a.txt", "b.txt", "c.txt"}) ecrire(docs / f, f);
    // confirm and prompt block the page's script, so the three journal lines come one after the
    // other, each once its dialog is answered. The half second lets the load finish first.
    s.installer(kTete + R"js(
<input type="file" multiple class="l" style="top: 100px" onchange="poste('journal', 'fichiers ' + this.files.length)">
<script>
window.taVero = { reinitialiser: () => poste("journal", "reinitialiser") };
window.__pleinFini = () => poste("journal", "plein fini");
addEventListener("load", () => setTimeout(() => {
  poste("journal", "question " + confirm("Envoyer le devis ?"));
  poste("journal", "question " + confirm("Encore ?"));
  poste("journal", "saisie " + prompt("Nom ?"));
}, 500));
</script>)js");
    pid_t app = s.lancer();
    int haut = s.marge();
    unsigned long w = s.fenetre(app);
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(s.repondreDialogue(app, w, "Return"));  // "Continuer"
    // The journal is put together only when the assertion fails, to show what the page did say.
    ASSERT_TRUE(s.attendreLigne("question true")) << [&] {
        std::string t;
        for (const auto& l : s.journal()) t += l + " | ";
        return t;
    }();
    ASSERT_TRUE(s.repondreDialogue(app, w, "Escape"));  // "Annuler"
    ASSERT_TRUE(s.attendreLigne("question false"));
    EXPECT_TRUE(s.attendreLigne("saisie null")) << "no prompt dialog";

    // The shortcut has to end in the page's taVero.reinitialiser, which journals the word awaited
    // here.
    xdotool("windowactivate --sync " + std::to_string(w) + " key ctrl+comma");
    EXPECT_TRUE(s.attendreLigne("reinitialiser"));

    // The file input: several files chosen in the dialog, which opens in the PDF folder.
    xdotool("mousemove --window " + std::to_string(w) + " 130 " + std::to_string(100 + haut + 10) + " click 1");
    ASSERT_TRUE(s.repondreDialogue(app, w, "ctrl+a"));
    // Again once the folder has surely been listed: the list fills in the background.
    std::this_thread::sleep_for(1s);
    xdotool("key ctrl+a");
    xdotool("key alt+o");  // "Open"
    EXPECT_TRUE(s.attendreLigne("fichiers 3"));
    xdotool("mousemove --window " + std::to_string(w) + " 130 " + std::to_string(100 + haut + 10) + " click 1");
    ASSERT_TRUE(s.repondreDialogue(app, w, "Escape"));
    std::this_thread::sleep_for(1s);
    // A cancel that emptied the selection would fire the input's change event and journal
    // "fichiers 0".
    EXPECT_EQ(s.occurrences("fichiers 0"), 0) << "cancelling leaves the page's files as they were";
    s.tuer(app);
}

TEST(Dialogues, ExportParLaFenetreDEnregistrement) {
    Session s;
    // The proposed name holds a slash, which no file name can. The file is expected under "facture
    // 3-12.csv", and the page must be told that final name.
    s.installer(kTete + R"js(<script>
window.__fichierEnregistre = n => poste("journal", "enregistre " + n);
addEventListener("load", () => setTimeout(() =>
  poste("enregistrer", {nom: "facture 3/12.csv", contenu: "client;montant\nDupont;1200\n"}), 300));
</script>)js");
    pid_t app = s.lancer();
    unsigned long w = s.fenetre(app);
    ASSERT_NE(w, 0u);
    // The dialog opens in the PDF folder with the safe name filled in.
    ASSERT_TRUE(s.repondreDialogue(app, w, "Return"));
    // The page's callback is awaited before the file is read, so that the read does not race the
    // writing.
    ASSERT_TRUE(s.attendreLigne("enregistre facture 3-12.csv"));
    fs::path fichier = s.dossierPdf() / "facture 3-12.csv";
    EXPECT_EQ(lire(fichier), "client;montant\nDupont;1200\n");
    s.tuer(app);
}

TEST(Dialogues, MatieresEtIcone) {
    Session s;
    const std::string icone = pngMinimal();
    fs::path ressources = s.installer(kTete + R"js(<script>
window.__matRetour = (id, b) => poste("journal", "mat " + id + " " + b.length + " " + b.slice(0, 4));
addEventListener("load", () => {
  poste("matiere", {id: "m1", cle: "bois"});
  poste("matiere", {id: "m2", cle: "Bois"});
  poste("matiere", {id: "m3", cle: "absente", leger: true});
  poste("matiere", {id: "x".repeat(40), cle: "bois"});
  poste("icone", {png: "PNG64"});
  poste("journal", "icone posee");
  setTimeout(() => { poste("icone", {}); poste("journal", "icone retiree"); }, 1500);
});
</script>)js");
    std::string page = lire(ressources / "tavero.html");
    // The page was installed with the marker PNG64 where the image goes. Its five characters are
    // swapped for the base64 text before the application starts and loads the page.
    page.replace(page.find("PNG64"), 5, kPngBase64);
    ecrire(ressources / "tavero.html", page);
    // These 14 bytes make 20 base64 characters, and the first three, ff d8 ff, encode to "/9j/":
    // hence "mat m1 20 /9j/" below.
    ecrire(ressources / "matieres" / "bois.jpg", "\xff\xd8\xff\xe0 faux jpeg");
    pid_t app = s.lancer();
    EXPECT_TRUE(s.attendreLigne("mat m1 20 /9j/")) << [&] {
        std::string t;
        for (const auto& l : s.journal()) t += l + " | ";
        return t;
    }();
    // Keys are case-sensitive: "Bois" does not find bois.jpg. An unknown key still gets an answer,
    // with an empty text, so the page is not left waiting.
    EXPECT_TRUE(s.attendreLigne("mat m2 0 "));
    EXPECT_TRUE(s.attendreLigne("mat m3 0 "));
    ASSERT_TRUE(s.attendreLigne("icone posee"));
    EXPECT_EQ(lire(s.donnees() / "icone.png"), icone);
    unsigned long w = s.fenetre(app);
    FILE* f = ::popen(("xprop -id " + std::to_string(w) + " _NET_WM_ICON").c_str(), "r");
    char ligne[200] = {};
    if (f) {
        if (!std::fgets(ligne, sizeof ligne, f)) ligne[0] = 0;
        ::pclose(f);
    }
    EXPECT_NE(std::string(ligne).find("_NET_WM_ICON(CARDINAL)"), std::string::npos) << ligne;
    ASSERT_TRUE(s.attendreLigne("icone retiree"));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(s.donnees() / "icone.png"));
    // The six lines are the margin, the answers to m1, m2 and m3, and the two icon messages. An
    // answer to the long id would be a seventh.
    EXPECT_EQ(s.journal().size(), 6u) << "the 40-character id got no answer";
    s.tuer(app);
}
