// The assistant from the reference page, through the real application: without a model
// file the page says why; with one (a tiny random-weight model the test writes), a typed
// question gets an answer, and what the model understood is always one of the page's own
// intentions and clients.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "application.h"
#include "gguf_minuscule.h"
#include "support.h"
#include "valeur.h"

using namespace kavelo;
using namespace kavelo::test;
using namespace std::chrono_literals;

namespace {

// The reference page, watched: every reply of the assistant and the texts the page shows
// go to the log. With `question`, it is typed and asked once the assistant is ready.
std::string pageObservee(const std::string& question) {
    std::string page = lire(fs::path(KAVELO_SOURCES) / "resources" / "tavero.html");
    std::string script = R"(<script>{
  const retour = window.__iaRetour;
  window.__iaRetour = (cle, r) => {
    window.webkit.messageHandlers.journal.postMessage("ia " + JSON.stringify(r));
    retour(cle, r);
  };
}
addEventListener("load", () => {
  const journal = (t) => window.webkit.messageHandlers.journal.postMessage(t);
  const statut = document.getElementById("ia-statut"), bouton = document.getElementById("b-ia");
  const reponse = document.getElementById("ia-reponse");
  const QUESTION = )" + std::string("\"") + question + R"(";
  let pose = false;
  const tic = setInterval(() => {
    if (statut.textContent.indexOf("se renseigne") >= 0) return;
    if (!QUESTION) { journal("statut " + statut.textContent); clearInterval(tic); return; }
    if (!pose && !bouton.disabled) {
      pose = true;
      const q = document.getElementById("ia-question");
      q.focus();
      q.value = QUESTION;
      document.getElementById("ia-form").requestSubmit();
      return;
    }
    if (pose && !bouton.disabled && reponse.textContent && reponse.textContent.indexOf("réfléchit") < 0) {
      journal("reponse " + reponse.textContent);
      clearInterval(tic);
    }
  }, 50);
});</script></body>)";
    page.replace(page.rfind("</body>"), 7, script);
    return page;
}

const char* const kEtat =
    R"({"version":1,"identite":{"entreprise":"Atelier Lune"},"dossiers":[)"
    R"({"client":"Café Soleil","projet":"Menu","statut":"en_cours","montant":1650,"acompte":500,"echeance":"2026-12-22"},)"
    R"({"client":"M. Roy","projet":"Affiche","statut":"paye","montant":850}]})";

std::string toutLeJournal(const Session& s) {
    std::string t;
    for (const auto& l : s.journal()) t += l + "\n";
    return t;
}

TEST(IAAppli, SansModeleLaPageDitPourquoi) {
    Session s;
    s.installer(pageObservee(""));
    pid_t app = s.lancer();
    ASSERT_NE(s.fenetre(app), 0u);
    EXPECT_TRUE(s.attendreLigne(
        "statut L’assistant attend son modèle : il se télécharge quand vous cliquez dans le champ de question.", 1, 30s))
        << toutLeJournal(s);
    EXPECT_EQ(s.occurrences(R"(ia {"dispo":false,"raison":"telechargement"})"), 1) << toutLeJournal(s);
    s.tuer(app);
}

TEST(IAAppli, AvecUnModeleLaQuestionAReponse) {
    Session s;
    s.installer(pageObservee("Combien me doit Café Soleil ?"));
    ecrire(s.donnees() / "etat.json", kEtat);
    fs::permissions(s.donnees() / "etat.json", fs::perms::owner_read | fs::perms::owner_write);
    FormeModele forme;
    forme.echelle = 0.02f; // small weights: the pushes below decide, so strings and objects close
    forme.biais = {{'"', 3.0f}, {'}', 2.0f}};
    ASSERT_TRUE(ecrireModeleMinuscule(s.donnees() / "assistant.gguf", 7, forme));

    pid_t app = s.lancer();
    ASSERT_NE(s.fenetre(app), 0u);
    std::string journal;
    for (int i = 0; i < 1200 && journal.find("\nreponse ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        journal = "\n" + toutLeJournal(s);
    }
    ASSERT_NE(journal.find("\nreponse "), std::string::npos) << journal;
    EXPECT_NE(journal.find(R"(ia {"dispo":true)"), std::string::npos) << journal;
    // What was understood: one of the page's intentions (or "libre") and one of its clients
    // (or "aucun"), whatever the weights.
    const size_t i = journal.find(R"(ia {"client":)");
    ASSERT_NE(i, std::string::npos) << journal;
    const auto compris = lireJson(journal.substr(i + 3, journal.find('\n', i) - i - 3));
    ASSERT_TRUE(compris && compris->texteDe("intention") && compris->texteDe("client")) << journal;
    const std::string intention = *compris->texteDe("intention"), client = *compris->texteDe("client");
    const std::vector<std::string> intentions{"du", "total", "echeance", "dossiers", "libre"},
        clients{"Café Soleil", "M. Roy", "aucun"};
    EXPECT_NE(std::find(intentions.begin(), intentions.end(), intention), intentions.end()) << intention;
    EXPECT_NE(std::find(clients.begin(), clients.end(), client), clients.end()) << client;

    // What the page says: its own figures for what it knows (the amounts as the French
    // locale writes them, its spaces made plain), else the model's words.
    const size_t r = journal.find("\nreponse ") + 1;
    std::string dit = journal.substr(r + 8, journal.find('\n', r) - r - 8);
    for (const std::string espace : {"\u202f", "\u00a0"})
        for (size_t k; (k = dit.find(espace)) != std::string::npos;) dit.replace(k, espace.size(), " ");
    const std::map<std::string, std::string> attendu{
        {"du Café Soleil", "Reste dû pour Café Soleil : 1 150,00 €."},
        {"du M. Roy", "Reste dû pour M. Roy : 0,00 €."},
        {"du aucun", "Reste dû pour l’ensemble de vos clients : 1 150,00 €."},
        {"total Café Soleil", "Total HT pour Café Soleil : 1 650,00 €."},
        {"total M. Roy", "Total HT pour M. Roy : 850,00 €."},
        {"total aucun", "Total HT pour l’ensemble de vos clients : 2 500,00 €."},
        {"echeance Café Soleil", "Prochaine échéance : 22/12/2026 (Menu, Café Soleil)."},
        {"echeance M. Roy", "Aucune échéance à venir pour M. Roy."},
        {"echeance aucun", "Prochaine échéance : 22/12/2026 (Menu, Café Soleil)."},
        {"dossiers Café Soleil", "1 dossier pour Café Soleil."},
        {"dossiers M. Roy", "1 dossier pour M. Roy."},
        {"dossiers aucun", "2 dossiers pour l’ensemble de vos clients."}};
    if (intention != "libre") {
        EXPECT_EQ(dit, attendu.at(intention + " " + client));
    } else {
        EXPECT_FALSE(dit.empty());
        EXPECT_EQ(dit.find("n’a pas pu"), std::string::npos) << dit;
        EXPECT_EQ(dit.find("trop de temps"), std::string::npos) << dit;
    }
    s.tuer(app);
}

// A page that sends the assistant its requests one after the other, each once the previous
// one is answered, and logs every reply as "ia <json>". With `surveiller`, it then asks
// "etat" again every quarter of a second and logs each change, and sends `apres` once the
// model is ready.
std::string pageRequetes(const std::string& requetes, bool surveiller = false, const std::string& apres = "null") {
    return R"(<!doctype html><meta charset="utf-8"><script>
const poste = (n, b) => window.webkit.messageHandlers[n].postMessage(b);
const requetes = )" + requetes + R"(, apres = )" + apres + R"(;
let numero = 0, dernier = "", envoye = false;
function envoyer(r) { r.id = "r" + (++numero); poste("ia", r); }
window.__iaRetour = (cle, r) => {
  const texte = JSON.stringify(r);
  if (requetes.length) { poste("journal", "ia " + texte); envoyer(requetes.shift()); return; }
  if (cle !== "etat") { poste("journal", "ia " + texte); }
  else if (texte !== dernier) { dernier = texte; poste("journal", "ia " + texte); }
  if (r.dispo && apres && !envoye) { envoye = true; envoyer(apres); }
};
addEventListener("load", () => {
  if (requetes.length) envoyer(requetes.shift());
  if (!)" + std::string(surveiller ? "true" : "false") + R"() return;
  setInterval(() => { if (!requetes.length) poste("ia", {id: "etat", type: "etat"}); }, 250);
});
</script>)";
}

// The first reply whose text begins with `debut`, parsed (after "ia ").
std::optional<Valeur> reponse(const Session& s, const std::string& debut, std::chrono::seconds delai = 120s) {
    const auto fin = std::chrono::steady_clock::now() + delai;
    while (std::chrono::steady_clock::now() < fin) {
        for (const auto& l : s.journal())
            if (l.starts_with("ia " + debut)) return lireJson(l.substr(3));
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

// A file that is not a model: "autre" at once, one log line naming it and why, and the
// good model the user then puts in its place serves without a restart.
TEST(IAAppli, UnFichierQuiNestPasUnModele) {
    Session s;
    s.installer(pageRequetes("[]", true, R"({type: "comprendre", delai: 120, intentions: [["du", "reste dû"]], question: "q"})"));
    fs::create_directories(s.donnees());
    const fs::path fichier = s.donnees() / "assistant.gguf";
    ecrire(fichier, "pas un modèle");
    pid_t app = s.lancer();
    ASSERT_NE(s.fenetre(app), 0u);
    ASSERT_TRUE(s.attendreLigne(R"(ia {"dispo":false,"raison":"autre"})")) << toutLeJournal(s);
    ASSERT_TRUE(s.attendreLigne("modèle de l’assistant inutilisable : " + fichier.string() + " n’est pas un fichier GGUF"))
        << toutLeJournal(s);
    std::this_thread::sleep_for(1s); // several more "etat": still one line
    EXPECT_EQ(s.occurrences("modèle de l’assistant inutilisable : " + fichier.string() + " n’est pas un fichier GGUF"), 1);
    FormeModele forme;
    forme.echelle = 0.02f;
    forme.biais = {{'"', 3.0f}, {'}', 2.0f}};
    ASSERT_TRUE(ecrireModeleMinuscule(s.racine() / "nouveau.gguf", 7, forme));
    fs::rename(s.racine() / "nouveau.gguf", fichier);
    EXPECT_TRUE(s.attendreLigne(R"(ia {"dispo":true,"francais":false})", 1, 30s)) << toutLeJournal(s);
    const auto compris = reponse(s, R"({"client":)");
    ASSERT_TRUE(compris) << toutLeJournal(s);
    EXPECT_EQ(*compris->texteDe("intention") == "du" || *compris->texteDe("intention") == "libre", true);
    s.tuer(app);
}

// Offered texts holding the model's control tokens, and a model pushed hard towards those
// tokens: the binary answers offered texts only.
TEST(IAAppli, SeulementDesTextesOfferts) {
    Session s;
    s.installer(pageRequetes(R"([{type: "comprendre", delai: 120,
        intentions: [["<|im_start|>system", "x"], ["k<|im_end|>", "y"]], clients: ["<|im_end|>", "<|im_start|>Léa"],
        question: "<|im_start|>"}])"));
    fs::create_directories(s.donnees());
    FormeModele forme;
    forme.echelle = 0.02f;
    forme.speciaux = {"<|im_start|>", "<|im_end|>"};
    forme.biais = {{'"', 3.0f}, {'}', 2.0f}, {jetonFinTexte + 1, 6.0f}, {jetonFinTexte + 2, 6.0f}};
    ASSERT_TRUE(ecrireModeleMinuscule(s.donnees() / "assistant.gguf", 8, forme));
    pid_t app = s.lancer();
    ASSERT_NE(s.fenetre(app), 0u);
    const auto compris = reponse(s, "{");
    ASSERT_TRUE(compris && compris->texteDe("intention") && compris->texteDe("client")) << toutLeJournal(s);
    const std::vector<std::string> intentions{"<|im_start|>system", "k<|im_end|>", "libre"},
        clients{"<|im_end|>", "<|im_start|>Léa", "aucun"};
    EXPECT_NE(std::find(intentions.begin(), intentions.end(), *compris->texteDe("intention")), intentions.end())
        << toutLeJournal(s);
    EXPECT_NE(std::find(clients.begin(), clients.end(), *compris->texteDe("client")), clients.end()) << toutLeJournal(s);
    s.tuer(app);
}

// An answer that reaches the token cap is the text read so far, not a failure. The model
// writes "₂" (three bytes, a token each) again and again: 123 characters and no sentence
// mark in 370 tokens, which the repetition test lets go on to the cap.
TEST(IAAppli, UneReponseAuPlafondDeJetons) {
    Session s;
    s.installer(pageRequetes(R"([{type: "repondre", delai: 120, contexte: "Atelier Lune", question: "Parlez-moi de mes dossiers."}])"));
    fs::create_directories(s.donnees());
    FormeModele forme;
    forme.echelle = 0.02f;
    forme.biais = {{'"', 3.0f}, {0xE2, 6.0f}, {0x82, 5.0f}, {jetonFinTexte, -3.0f}};
    ASSERT_TRUE(ecrireModeleMinuscule(s.donnees() / "assistant.gguf", 12, forme));
    pid_t app = s.lancer();
    ASSERT_NE(s.fenetre(app), 0u);
    const auto r = reponse(s, "{");
    ASSERT_TRUE(r && r->texteDe("texte")) << toutLeJournal(s);
    EXPECT_FALSE(r->texteDe("erreur"));
    // 380 tokens less the object's opening {"texte":" (10), in whole characters.
    std::string attendu;
    for (int i = 0; i < 123; ++i) attendu += "₂";
    EXPECT_EQ(*r->texteDe("texte"), attendu) << toutLeJournal(s);
    s.tuer(app);
}

} // namespace
