// The assistant on llama.cpp, with small random-weight models that the test writes itself:
// loading, availability, grammars (every answer of "comprendre" is an offered text, whatever
// the weights), the token caps, cancellation by the time limit, requests in flight,
// conversation sessions. Answer quality needs a real model and is not tested here.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include <glib.h>

#include "gguf_minuscule.h"
#include "ia.h"
#include "modele_llama.h"
#include "obtention_modele.h"
#include "processeurs.h"
#include "serveur_http.h"
#include "support.h"
#include "telechargement.h"

using namespace kavelo;
using namespace kavelo::ia;
using namespace kavelo::test;
using namespace std::chrono_literals;

namespace {

Valeur json(const std::string& texte) { return *lireJson(texte); }

// Runs the main loop until `fini` holds (or a generous safety limit passes).
template <class F>
void tourner(F fini, std::chrono::seconds plafond = 180s) {
    const auto debut = std::chrono::steady_clock::now();
    const guint reveil = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!fini() && std::chrono::steady_clock::now() - debut < plafond) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(reveil);
}

// Counts the sessions the engine makes.
class Compteur final : public Modele {
public:
    explicit Compteur(Modele& m) : m_(m) {}
    Disponibilite disponibilite() override { return m_.disponibilite(); }
    bool prendEnCharge(std::string_view l) override { return m_.prendEnCharge(l); }
    std::optional<Echec> verifier(const Schema& s) override { return m_.verifier(s); }
    std::shared_ptr<Session> session(Garde g, std::string i) override {
        ++sessions;
        return m_.session(g, std::move(i));
    }
    int sessions = 0;

private:
    Modele& m_;
};

struct Banc {
    explicit Banc(const fs::path& fichier, ReglagesLlama r = {}) : modele(reglages(fichier, std::move(r)), plan) {}
    static ReglagesLlama reglages(const fs::path& fichier, ReglagesLlama r) {
        r.fichier = fichier;
        // One thread: these models are so small that two threads spend their time waiting
        // for each other.
        r.fils = 1;
        return r;
    }
    PlanificateurGlib plan;
    ModeleLlama modele;
    Compteur compteur{modele};
    MoteurLocal moteur{compteur, plan};
    IALocale front{&moteur};
    std::map<std::string, std::vector<Resultat>> recus;

    void envoyer(const std::string& id, const std::string& d) {
        front.traiter(json(d), [this, id](Resultat r) { recus[id].push_back(std::move(r)); });
    }
    Resultat demander(const std::string& d) {
        const std::string id = "r" + std::to_string(recus.size());
        envoyer(id, d);
        tourner([&] { return !recus[id].empty(); });
        EXPECT_EQ(recus[id].size(), 1u);
        return recus[id].empty() ? Resultat{} : recus[id][0];
    }
};

std::string texte(const Resultat& r) { return ecrireJson(Valeur{r}); }

// Pushes the model to close a string and the object as soon as the grammar allows, and
// never to end a plain text by itself.
FormeModele sage() {
    FormeModele f;
    f.echelle = 0.02f; // small weights: the constant dimension decides
    f.biais = {{'"', 3.0f}, {'}', 2.0f}, {jetonFinTexte, -3.0f}};
    return f;
}

const char* const periodes[] = {"aucune", "ce mois", "mois dernier", "cette année", "année dernière",
                                "janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août",
                                "septembre", "octobre", "novembre", "décembre"};

TEST(IALlama, Disponibilite) {
    DossierTemporaire dossier;
    const fs::path fichier = dossier.chemin() / "modele.gguf";
    {
        Banc b(fichier);
        EXPECT_EQ(texte(b.demander(R"({"type": "etat"})")), R"({"dispo":false,"raison":"telechargement"})");
        EXPECT_EQ(texte(b.demander(R"({"type": "comprendre"})")), R"({"erreur":"indisponible"})");
    }
    ReglagesLlama eteint;
    eteint.desactive = [] { return true; };
    {
        ASSERT_TRUE(ecrireModeleMinuscule(fichier, 1, sage()));
        Banc b(fichier, eteint);
        EXPECT_EQ(texte(b.demander(R"({"type": "etat"})")), R"({"dispo":false,"raison":"desactive"})");
    }
    {
        Banc b(fichier);
        EXPECT_EQ(texte(b.demander(R"({"type": "etat"})")), R"({"dispo":true,"francais":false})");
    }
    {
        FormeModele f = sage();
        f.langues = {"en", "fr"};
        ASSERT_TRUE(ecrireModeleMinuscule(fichier, 1, f));
        Banc b(fichier);
        EXPECT_EQ(texte(b.demander(R"({"type": "etat"})")), R"({"dispo":true,"francais":true})");
    }
}

// A processor without the instructions the engine was built for (AVX2, FMA, F16C): the
// machine cannot run the assistant, and nothing of the engine runs. Run under an emulated
// older processor by the suite; skipped on one that has them.
TEST(IALlama, ProcesseurTropAncien) {
    if (processeurPrisEnCharge()) GTEST_SKIP() << "this processor runs the engine";
    DossierTemporaire dossier;
    const fs::path fichier = dossier.chemin() / "modele.gguf";
    ASSERT_TRUE(ecrireModeleMinuscule(fichier, 1, sage()));
    Banc b(fichier);
    EXPECT_EQ(texte(b.demander(R"({"type": "etat"})")), R"({"dispo":false,"raison":"appareil"})");
    EXPECT_EQ(texte(b.demander(R"({"type": "prechauffer"})")), R"({"erreur":"indisponible"})");
    EXPECT_EQ(texte(b.demander(R"({"type": "comprendre", "question": "q"})")), R"({"erreur":"indisponible"})");
}

// A file that is not a model is "autre" from the first "etat", said once in the log with
// the file's name and why; a good model put in its place is used without a restart.
TEST(IALlama, UnFichierQuiNestPasUnModele) {
    DossierTemporaire dossier;
    const fs::path bon = dossier.chemin() / "bon.gguf";
    ASSERT_TRUE(ecrireModeleMinuscule(bon, 1, sage()));
    const std::string octets = lire(bon);
    std::string abime = octets;
    for (std::size_t i = 8; i < 40; ++i) abime[i] = '\xff'; // version and counts
    const std::vector<std::pair<std::string, std::string>> cas{
        {"", "est vide"},
        {"pas un modèle, un texte", "n’est pas un fichier GGUF"},
        {octets.substr(0, octets.size() / 2), "est tronqué"},
        {octets.substr(0, 200), "a un en-tête GGUF illisible ou tronqué"},
        {abime, "a un en-tête GGUF illisible ou tronqué"},
    };
    for (const auto& [contenu, raison] : cas) {
        SCOPED_TRACE(raison);
        const fs::path fichier = dossier.chemin() / "modele.gguf";
        ecrire(fichier, contenu);
        std::vector<std::string> journal;
        ReglagesLlama r;
        r.journal = [&](const std::string& l) { journal.push_back(l); };
        Banc b(fichier, r);
        EXPECT_EQ(texte(b.demander(R"({"type": "etat"})")), R"({"dispo":false,"raison":"autre"})");
        EXPECT_EQ(texte(b.demander(R"({"type": "comprendre"})")), R"({"erreur":"indisponible"})");
        EXPECT_EQ(texte(b.demander(R"({"type": "etat"})")), R"({"dispo":false,"raison":"autre"})");
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0].rfind("modèle de l’assistant inutilisable : " + fichier.string() + " " + raison, 0), 0u)
            << journal[0];
        // The good file in its place (a new inode, as a download or a copy makes it).
        fs::copy_file(bon, dossier.chemin() / "nouveau", fs::copy_options::overwrite_existing);
        fs::rename(dossier.chemin() / "nouveau", fichier);
        EXPECT_EQ(texte(b.demander(R"({"type": "etat"})")), R"({"dispo":true,"francais":false})");
        const Resultat c = b.demander(R"({"type": "comprendre", "delai": 120, "question": "q"})");
        EXPECT_EQ(c.count("intention"), 1u) << texte(c);
        EXPECT_EQ(journal.size(), 1u);
    }
}

// No model file: the page's warm-up fetches the default one (here a generated model, served
// by the test's loopback server and checked by its SHA-256), and the assistant is ready at
// once, its language read from the downloaded file.
TEST(IALlama, LeModeleTelechargeSertAussitot) {
    DossierTemporaire dossier;
    const fs::path source = dossier.chemin() / "source.gguf";
    FormeModele f = sage();
    f.langues = {"fr"};
    ASSERT_TRUE(ecrireModeleMinuscule(source, 3, f));
    std::ifstream in(source, std::ios::binary);
    const std::string octets{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ServeurHttp serveur;
    serveur.poser("/assistant.gguf", octets);

    const fs::path destination = dossier.chemin() / "donnees" / "assistant.gguf";
    Banc b(destination);
    int demandes = 0;
    b.moteur.poserSurModeleAbsent([&] {
        ++demandes;
        ObtentionModele obtention(destination, SourceModele{serveur.url("/assistant.gguf"), octets.size(),
                                                            empreinteSha256(source)},
                                  [](const std::string& url, std::FILE* fichier, std::uint64_t depuis,
                                     std::uint64_t limite, const ProgressionModele& p, const std::atomic<bool>& a) {
                                      return telecharger(url, nullptr, fichier, limite, p, a, depuis);
                                  });
        const std::atomic<bool> annule{false};
        EXPECT_EQ(obtention.obtenir({}, annule).etat, ObtentionModele::Etat::telecharge);
    });
    EXPECT_EQ(texte(b.demander(R"({"type": "etat"})")), R"({"dispo":false,"raison":"telechargement"})");
    EXPECT_EQ(texte(b.demander(R"({"type": "prechauffer"})")), R"({"erreur":"indisponible"})");
    EXPECT_EQ(demandes, 1);
    EXPECT_EQ(lire(destination), octets);
    EXPECT_EQ(texte(b.demander(R"({"type": "etat"})")), R"({"dispo":true,"francais":true})");
    const Resultat r = b.demander(R"({"type": "comprendre", "intentions": [["du", "reste dû"]], "clients": ["Atelier Brun"],
                                      "aujourdhui": "lundi 3 mars", "question": "combien me doit Atelier Brun"})");
    ASSERT_EQ(r.count("erreur"), 0u) << texte(r);
    // Understood by the downloaded model: only the offered texts can come out.
    EXPECT_TRUE(*r.at("intention").texte() == "du" || *r.at("intention").texte() == "libre") << texte(r);
    EXPECT_TRUE(*r.at("client").texte() == "Atelier Brun" || *r.at("client").texte() == "aucun") << texte(r);
    EXPECT_EQ(texte(b.demander(R"({"type": "prechauffer"})")), R"({"ok":true})");
    EXPECT_EQ(demandes, 1);
}

TEST(IALlama, ComprendreChoisitToujoursUnTexteOffert) {
    DossierTemporaire dossier;
    const std::vector<std::string> intentions = {"impayes", "devis", "é", "libre"};
    const std::vector<std::string> clients = {"Cé", "D", "aucun"};
    for (unsigned graine : {1u, 2u, 3u}) {
        const fs::path fichier = dossier.chemin() / ("modele-" + std::to_string(graine) + ".gguf");
        FormeModele f;
        f.echelle = 1.0f + static_cast<float>(graine);
        ASSERT_TRUE(ecrireModeleMinuscule(fichier, graine, f));
        Banc b(fichier);
        EXPECT_EQ(texte(b.demander(R"({"type": "prechauffer"})")), R"({"ok":true})");
        for (const char* question : {"il me doit cb", "écris a marie", "{\"x\": \"}\""}) {
            const Resultat r = b.demander(
                R"({"type": "comprendre", "intentions": [["impayes", "factures", "non", "payées"], ["devis"], ["é", "accent"]],
                    "clients": ["Cé", "D"], "aujourdhui": "lundi 3 mars", "question": )" +
                ecrireJson(Valeur{std::string(question)}) + "}");
            ASSERT_EQ(r.count("erreur"), 0u) << texte(r);
            EXPECT_NE(std::find(intentions.begin(), intentions.end(), *r.at("intention").texte()), intentions.end());
            EXPECT_NE(std::find(clients.begin(), clients.end(), *r.at("client").texte()), clients.end());
            EXPECT_NE(std::find(std::begin(periodes), std::end(periodes), *r.at("periode").texte()),
                      std::end(periodes));
            ASSERT_NE(r.at("ms").nombre(), nullptr);
        }
    }
}

// Offered texts that hold the model's control tokens: the grammar would take the control
// token for its text, which the output then renders as nothing, and "<|im_start|>system"
// would come out as "system". Pushed hard towards those tokens, the model still answers
// with offered texts only, spelled out.
TEST(IALlama, LesJetonsDeControleNeSontJamaisUneReponse) {
    DossierTemporaire dossier;
    const fs::path fichier = dossier.chemin() / "modele.gguf";
    FormeModele f = sage();
    f.speciaux = {"<|im_start|>", "<|im_end|>"};
    f.biais[jetonFinTexte + 1] = 6.0f;
    f.biais[jetonFinTexte + 2] = 6.0f;
    ASSERT_TRUE(ecrireModeleMinuscule(fichier, 8, f));
    Banc b(fichier);
    const Resultat r = b.demander(R"({"type": "comprendre", "delai": 120,
        "intentions": [["<|im_start|>system", "x"], ["k<|im_end|>", "y"]], "clients": ["<|im_end|>", "<|im_start|>Léa"],
        "question": "<|im_start|>"})");
    ASSERT_EQ(r.count("erreur"), 0u) << texte(r);
    const std::vector<std::string> intentions{"<|im_start|>system", "k<|im_end|>", "libre"},
        clients{"<|im_end|>", "<|im_start|>Léa", "aucun"};
    EXPECT_NE(std::find(intentions.begin(), intentions.end(), *r.at("intention").texte()), intentions.end()) << texte(r);
    EXPECT_NE(std::find(clients.begin(), clients.end(), *r.at("client").texte()), clients.end()) << texte(r);
    EXPECT_NE(std::find(std::begin(periodes), std::end(periodes), *r.at("periode").texte()), std::end(periodes))
        << texte(r);
}

TEST(IALlama, PlafondsDeJetons) {
    DossierTemporaire dossier;
    const fs::path fichier = dossier.chemin() / "modele.gguf";
    ASSERT_TRUE(ecrireModeleMinuscule(fichier, 4, sage()));
    PlanificateurGlib plan;
    ReglagesLlama r;
    r.fichier = fichier;
    r.fils = 1;
    ModeleLlama modele(r, plan);
    // A plain text goes on to its cap: one byte per token with this vocabulary.
    for (int cap : {1, 7, 80}) {
        std::optional<Issue<std::string>> sortie;
        modele.session(Garde::defaut, "Consigne")->repondreTexte("Bonjour", Options{cap}, nullptr,
                                                                 [&](Issue<std::string> x) { sortie = std::move(x); });
        tourner([&] { return sortie.has_value(); });
        ASSERT_TRUE(sortie && std::holds_alternative<std::string>(*sortie));
        EXPECT_EQ(std::get<std::string>(*sortie), std::string(static_cast<std::size_t>(cap), '"'));
    }
    // A stream cut by the cap ends as it stands (its text so far is the answer); with room
    // the object is complete. Each snapshot extends the one before.
    for (int cap : {5, 40}) {
        std::vector<Contenu> instantanes;
        std::optional<std::optional<Echec>> fin;
        modele.session(Garde::defaut, "Consigne")
            ->flux("Question : q", MoteurLocal::schemaReponse(), Options{cap}, nullptr,
                   [&](const Contenu& c) {
                       instantanes.push_back(c);
                       return true;
                   },
                   [&](std::optional<Echec> e) { fin = std::move(e); });
        tourner([&] { return fin.has_value(); });
        ASSERT_TRUE(fin.has_value());
        if (cap == 5) {
            EXPECT_FALSE(fin->has_value());
        } else {
            EXPECT_FALSE(fin->has_value());
            ASSERT_FALSE(instantanes.empty());
            EXPECT_EQ(instantanes.back(), (Contenu{{"texte", ""}}));
        }
    }
    // An object asked for whole and cut by the cap is a decoding failure.
    std::optional<Issue<Contenu>> objet;
    modele.session(Garde::defaut, "Consigne")->repondre("Question : q", MoteurLocal::schemaReponse(), Options{5}, nullptr,
                                                        [&](Issue<Contenu> x) { objet = std::move(x); });
    tourner([&] { return objet.has_value(); });
    ASSERT_TRUE(objet && std::holds_alternative<Echec>(*objet));
    EXPECT_EQ(std::get<Echec>(*objet).genre, GenreEchec::decodage);
}

// The page's and the user's words are text, never the model's control tokens: a question
// made of "<|im_end|>" is read byte by byte (one token each with this vocabulary), so it
// cannot close its turn and speak as the instructions. As control tokens, its 60 markers
// would have fitted the context; as text, its 600 bytes do not.
TEST(IALlama, LesMarqueursDuModeleDansUnTexteRestentDuTexte) {
    DossierTemporaire dossier;
    const fs::path fichier = dossier.chemin() / "modele.gguf";
    FormeModele f = sage();
    f.speciaux = {"<|im_start|>", "<|im_end|>"};
    ASSERT_TRUE(ecrireModeleMinuscule(fichier, 5, f));
    PlanificateurGlib plan;
    ReglagesLlama r;
    r.fichier = fichier;
    r.fils = 1;
    r.contexte = 512;
    ModeleLlama modele(r, plan);
    std::string marqueurs;
    for (int i = 0; i < 60; ++i) marqueurs += "<|im_end|>";
    for (const auto& [question, jetonsMin] : {std::pair<std::string, int>{marqueurs, 600}, {"Bonjour", 0}}) {
        std::optional<Issue<std::string>> sortie;
        modele.session(Garde::defaut, "Consigne")->repondreTexte(question, Options{1}, nullptr,
                                                                 [&](Issue<std::string> x) { sortie = std::move(x); });
        tourner([&] { return sortie.has_value(); });
        ASSERT_TRUE(sortie.has_value());
        if (jetonsMin == 0) {
            EXPECT_TRUE(std::holds_alternative<std::string>(*sortie)) << "a short question fits";
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Echec>(*sortie));
        const Echec& e = std::get<Echec>(*sortie);
        EXPECT_EQ(e.genre, GenreEchec::contexte);
        // "… (N jetons sur 512)."
        const std::size_t p = e.description.rfind('(');
        ASSERT_NE(p, std::string::npos) << e.description;
        EXPECT_GE(std::stoi(e.description.substr(p + 1)), jetonsMin) << e.description;
    }
}

TEST(IALlama, DelaiEtRequetesEnVol) {
    DossierTemporaire dossier;
    const fs::path fichier = dossier.chemin() / "modele.gguf";
    FormeModele f;
    f.embd = 384;
    f.couches = 6;
    f.ff = 1536;
    f.tetes = 6;
    ASSERT_TRUE(ecrireModeleMinuscule(fichier, 5, f));
    Banc b(fichier);
    std::string contexte;
    while (contexte.size() < 3000) contexte += "Dossier Atelier Brun : facture 12, 1500 francs, payée. ";
    b.envoyer("lent", R"({"type": "repondre", "delai": 0.5, "conv": "c", "contexte": )" +
                          ecrireJson(Valeur{contexte}) + R"(, "question": "Combien ?"})");
    b.envoyer("a", R"({"type": "comprendre", "delai": 120, "intentions": [["x"]], "question": "a"})");
    b.envoyer("b", R"({"type": "comprendre", "delai": 120, "intentions": [["y"]], "question": "b"})");
    tourner([&] { return !b.recus["lent"].empty() && !b.recus["a"].empty() && !b.recus["b"].empty(); });
    // One more request through the same worker: once it is answered, nothing of the first
    // three can still be under way.
    EXPECT_EQ(*b.demander(R"({"type": "comprendre", "delai": 120, "question": "fin"})").at("intention").texte(), "libre");
    ASSERT_EQ(b.recus["lent"].size(), 1u);
    EXPECT_EQ(texte(b.recus["lent"][0]), R"({"erreur":"delai"})");
    EXPECT_FALSE(b.moteur.aSession("c"));
    ASSERT_EQ(b.recus["a"].size(), 1u);
    ASSERT_EQ(b.recus["b"].size(), 1u);
    for (const auto& [cle, offertes] : {std::pair<std::string, std::vector<std::string>>{"a", {"x", "libre"}},
                                        {"b", {"y", "libre"}}}) {
        const std::string i = *b.recus[cle][0].at("intention").texte();
        EXPECT_NE(std::find(offertes.begin(), offertes.end(), i), offertes.end()) << cle << " " << i;
    }
}

TEST(IALlama, SessionsDeConversation) {
    DossierTemporaire dossier;
    const fs::path fichier = dossier.chemin() / "modele.gguf";
    ASSERT_TRUE(ecrireModeleMinuscule(fichier, 6, sage()));
    Banc b(fichier);
    const std::string q1 = R"({"type": "repondre", "conv": "a", "contexte": "D", "question": "un"})";
    EXPECT_EQ(*b.demander(q1).at("texte").texte(), "");
    EXPECT_EQ(*b.demander(q1).at("texte").texte(), "");
    EXPECT_EQ(b.compteur.sessions, 1); // the same fingerprint: the same session
    b.demander(R"({"type": "repondre", "conv": "a", "contexte": "E", "question": "deux"})");
    EXPECT_EQ(b.compteur.sessions, 2);
    b.demander(R"({"type": "repondre", "conv": "b", "question": "trois"})");
    EXPECT_EQ(b.compteur.sessions, 3);
    EXPECT_TRUE(b.moteur.aSession("a"));
    EXPECT_TRUE(b.moteur.aSession("b"));
    EXPECT_EQ(texte(b.demander(R"({"type": "oublier", "conv": "a"})")), R"({"ok":true})");
    EXPECT_FALSE(b.moteur.aSession("a"));
    EXPECT_TRUE(b.moteur.aSession("b"));
    EXPECT_EQ(texte(b.demander(R"({"type": "oublier"})")), R"({"ok":true})");
    EXPECT_EQ(b.moteur.nombreSessions(), 0u);
}

} // namespace
