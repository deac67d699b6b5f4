// Quitting while the assistant's model is evaluating: from the menu's key and from SIGTERM,
// during an understanding and during an answer, the application ends with status 0 and
// the page's last state on disk. The model's worker is stopped and joined before the
// process's statics go away.

#include <gtest/gtest.h>

#include <random>

#include "application.h"
#include "gguf_minuscule.h"
#include "support.h"

using namespace kavelo;
using namespace kavelo::test;
using namespace std::chrono_literals;

namespace {

// The page sends one request at its load, long enough to keep the model busy for seconds,
// and hands its state over when the shell asks before quitting.
std::string page(const std::string& type, int numero) {
    std::string long_;
    while (long_.size() < 1500) long_ += "Dossier Atelier Brun, facture 12, 1500 francs. ";
    const std::string corps =
        type == "comprendre"
            ? R"({id: "q", type: "comprendre", delai: 120, intentions: [["du", "reste dû"]], question: ")" + long_ + "\"}"
            : R"({id: "q", type: "repondre", delai: 120, conv: "c", contexte: ")" + long_ + R"(", question: "Combien ?"})";
    return R"(<!doctype html><meta charset="utf-8"><script>
const poste = (n, b) => window.webkit.messageHandlers[n].postMessage(b);
window.__viderSauvegarde = () => JSON.stringify({identite: {}, dossiers: [], sortie: )" +
           std::to_string(numero) + R"(});
window.__iaRetour = (cle, r) => poste("journal", "ia " + JSON.stringify(r));
addEventListener("load", () => { poste("ia", )" + corps + R"(); poste("journal", "envoye"); });
</script>)";
}

TEST(IASortie, QuitterPendantQueLeModeleCalcule) {
    DossierTemporaire modeles;
    const fs::path modele = modeles.chemin() / "assistant.gguf";
    FormeModele f;
    // Some seconds of evaluation for instructions and a question of some 3,800 bytes (a token each).
    f.embd = 512;
    f.couches = 8;
    f.ff = 2048;
    f.tetes = 8;
    f.type = GGML_TYPE_Q8_0;
    ASSERT_TRUE(ecrireModeleMinuscule(modele, 11, f));
    std::mt19937 alea(25);
    int numero = 0;
    for (const std::string type : {"comprendre", "repondre"}) {
        for (const bool signal : {false, true}) {
            for (int i = 0; i < 10; ++i) {
                SCOPED_TRACE(type + (signal ? " SIGTERM " : " ctrl+q ") + std::to_string(i));
                ++numero;
                Session s;
                s.installer(page(type, numero));
                fs::create_directories(s.donnees());
                fs::create_symlink(modele, s.donnees() / "assistant.gguf");
                pid_t app = s.lancer();
                const unsigned long w = s.fenetre(app);
                ASSERT_NE(w, 0u);
                ASSERT_TRUE(s.attendreLigne("envoye"));
                // Somewhere in the evaluation: loading the model, the instructions, the question.
                std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<>(0, 900)(alea)));
                for (const auto& l : s.journal()) ASSERT_FALSE(l.starts_with("ia ")) << "the model was still computing: " << l;
                if (signal) ::kill(app, SIGTERM);
                else xdotool("windowactivate --sync " + std::to_string(w) + " key ctrl+q");
                ASSERT_EQ(s.attendre(app, 30s), 0) << testing::PrintToString(s.journal());
                EXPECT_EQ(lire(s.donnees() / "etat.json"),
                          R"({"identite":{},"dossiers":[],"sortie":)" + std::to_string(numero) + "}");
            }
        }
    }
}

} // namespace
