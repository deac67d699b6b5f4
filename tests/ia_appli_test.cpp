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

} // namespace
