// The save dialog answered for real, with the real application: the name the user types
// gets the one allowed extension, and a file under the corrected name is never replaced
// without asking.

#include <gtest/gtest.h>

#include "application.h"

using namespace kavelo;
using namespace kavelo::test;
using namespace std::chrono_literals;

namespace {

// The page: on load it posts one message, and it logs the name the shell reports.
std::string page(const std::string& message) {
    return R"(<!doctype html><meta charset="utf-8"><h1>Devis 2024-12</h1><script>
const poste = t => window.webkit.messageHandlers.journal.postMessage(t);
window.__fichierEnregistre = n => poste("enregistre " + n);
addEventListener("load", () => setTimeout(() => { )" + message + R"(; poste("demande envoyee"); }, 300));
</script>)";
}

// A dialog of the application: a visible window other than its main one (0 when none
// shows up in time).
unsigned long dialogue(pid_t app, unsigned long principale, std::chrono::milliseconds delai = 20s) {
    unsigned long trouve = 0;
    attendreQue([&] {
        for (unsigned long id : fenetresVisibles(app))
            if (id != principale) trouve = id;
        return trouve != 0;
    }, delai);
    return trouve;
}

// Replaces the name in the save dialog's name field and confirms it with Return.
bool nommer(pid_t app, unsigned long principale, const std::string& nom) {
    unsigned long d = dialogue(app, principale);
    if (d == 0) return false;
    std::this_thread::sleep_for(500ms); // let the dialog take its keyboard focus
    const std::string id = std::to_string(d);
    xdotool("windowactivate --sync " + id + " key ctrl+a");
    xdotool("type --delay 40 '" + nom + "'");
    // A completion the field may have added from the folder's files goes before Return.
    xdotool("key Delete Return");
    return true;
}

std::vector<std::string> fichiers(const fs::path& dossier) {
    std::vector<std::string> noms;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dossier, ec)) noms.push_back(e.path().filename().string());
    std::sort(noms.begin(), noms.end());
    return noms;
}

} // namespace

TEST(Enregistrement, UnPdfNommeSansExtension) {
    Session s;
    s.installer(page(R"(window.webkit.messageHandlers.pdf.postMessage({nom: "Facture"}))"));
    pid_t app = s.lancer();
    unsigned long w = s.fenetre(app);
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(s.attendreLigne("demande envoyee"));
    ASSERT_TRUE(nommer(app, w, "devis"));
    const fs::path pdf = s.dossierPdf() / "devis.pdf";
    ASSERT_TRUE(attendreQue([&] { return fs::exists(pdf); }, 20s)) << "no devis.pdf";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(lire(pdf).substr(0, 5), "%PDF-");
    EXPECT_NE(sortieDe("pdftotext '" + pdf.string() + "' - 2>/dev/null").find("Devis 2024-12"), std::string::npos);
    EXPECT_EQ(fichiers(s.dossierPdf()), std::vector<std::string>{"devis.pdf"});
    s.tuer(app);
}

TEST(Enregistrement, UnExportJsonNommeEnJpg) {
    Session s;
    const std::string contenu = R"({"client":"Éléonore","total":1200})";
    s.installer(page(R"(window.webkit.messageHandlers.enregistrer.postMessage({nom: "photo.jpg", contenu: ')" +
                     contenu + "'})"));
    pid_t app = s.lancer();
    unsigned long w = s.fenetre(app);
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(s.attendreLigne("demande envoyee"));
    ASSERT_TRUE(nommer(app, w, "photo.jpg"));
    ASSERT_TRUE(s.attendreLigne("enregistre photo.json"));
    EXPECT_EQ(lire(s.dossierPdf() / "photo.json"), contenu);
    EXPECT_EQ(fichiers(s.dossierPdf()), std::vector<std::string>{"photo.json"});
    s.tuer(app);
}

// "devis" for a text export is "devis.txt", which exists: the user is asked, and only
// "Remplacer" replaces it; declining returns to the dialog.
TEST(Enregistrement, LeNomCorrigeExisteDeja) {
    for (bool remplacer : {false, true}) {
        SCOPED_TRACE(remplacer ? "Remplacer" : "Annuler");
        Session s;
        ecrire(s.dossierPdf() / "devis.txt", "ancien");
        s.installer(
            page(R"(window.webkit.messageHandlers.enregistrer.postMessage({nom: "notes.txt", contenu: "nouveau"}))"));
        pid_t app = s.lancer();
        unsigned long w = s.fenetre(app);
        ASSERT_NE(w, 0u);
        ASSERT_TRUE(s.attendreLigne("demande envoyee"));
        ASSERT_TRUE(nommer(app, w, "devis"));
        // The question, on the main window.
        unsigned long question = 0;
        ASSERT_TRUE(attendreQue([&] {
            question = dialogue(app, w, 1s);
            return question != 0 && sortieDe("xdotool getwindowname " + std::to_string(question)) == "Kavelo\n";
        }, 20s));
        EXPECT_EQ(lire(s.dossierPdf() / "devis.txt"), "ancien") << "nothing replaced before the answer";
        std::this_thread::sleep_for(500ms);
        if (remplacer) {
            // Return answers the default button, which is "Annuler": "Remplacer" is the next one.
            xdotool("windowactivate --sync " + std::to_string(question) + " key Tab space");
            ASSERT_TRUE(s.attendreLigne("enregistre devis.txt"));
            EXPECT_EQ(lire(s.dossierPdf() / "devis.txt"), "nouveau");
        } else {
            xdotool("windowactivate --sync " + std::to_string(question) + " key Return");
            // Back in the dialog, which proposes the corrected name; Escape gives up.
            ASSERT_TRUE(attendreQue([&] {
                unsigned long d = dialogue(app, w, 1s);
                return d != 0 && d != question;
            }, 20s));
            ASSERT_TRUE(s.repondreDialogue(app, w, "Escape"));
            std::this_thread::sleep_for(1s);
            EXPECT_EQ(lire(s.dossierPdf() / "devis.txt"), "ancien");
            EXPECT_EQ(s.occurrences("enregistre devis.txt"), 0);
        }
        EXPECT_EQ(fichiers(s.dossierPdf()), std::vector<std::string>{"devis.txt"});
        s.tuer(app);
    }
}

// Request after request of one type, each dialog opens with its own name, answered as
// proposed; a request made while a dialog is open gets a dialog of its own.
TEST(Enregistrement, DesDemandesLUneApresLAutre) {
    Session s;
    s.installer(page(R"(const e = (nom, contenu) => window.webkit.messageHandlers.enregistrer.postMessage({nom, contenu});
window.__fichierEnregistre = n => {
  poste("enregistre " + n);
  if (n === "notes.txt") e("suite.txt", "second");
  if (n === "suite.txt") { e("un.csv", "x;y"); e("deux.csv", "b"); }
};
e("notes.txt", "premier"))"));
    pid_t app = s.lancer();
    unsigned long w = s.fenetre(app);
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(s.attendreLigne("demande envoyee"));
    ASSERT_TRUE(s.repondreDialogue(app, w, "Return"));
    ASSERT_TRUE(s.attendreLigne("enregistre notes.txt"));
    ASSERT_TRUE(s.repondreDialogue(app, w, "Return"));
    ASSERT_TRUE(s.attendreLigne("enregistre suite.txt"));
    // Two dialogs at once; one is answered, then the other.
    ASSERT_TRUE(attendreQue([&] { return fenetresVisibles(app).size() >= 3; }, 20s));
    ASSERT_TRUE(s.repondreDialogue(app, w, "Return"));
    ASSERT_TRUE(attendreQue([&] {
        return s.occurrences("enregistre un.csv") + s.occurrences("enregistre deux.csv") == 1;
    }, 20s));
    ASSERT_TRUE(s.repondreDialogue(app, w, "Return"));
    ASSERT_TRUE(s.attendreLigne("enregistre un.csv"));
    ASSERT_TRUE(s.attendreLigne("enregistre deux.csv"));
    EXPECT_EQ(lire(s.dossierPdf() / "notes.txt"), "premier");
    EXPECT_EQ(lire(s.dossierPdf() / "suite.txt"), "second");
    EXPECT_EQ(lire(s.dossierPdf() / "un.csv"), "x;y");
    EXPECT_EQ(lire(s.dossierPdf() / "deux.csv"), "b");
    EXPECT_EQ(fichiers(s.dossierPdf()), (std::vector<std::string>{"deux.csv", "notes.txt", "suite.txt", "un.csv"}));
    s.tuer(app);
}
