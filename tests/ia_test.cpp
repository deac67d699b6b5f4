// The assistant's front and engine over a scripted model: availability, the single reply
// of each request and its time limit, the texts given to the model, the sessions of a
// conversation, the three recoveries and the repetition test.

#include <gtest/gtest.h>

#include <cmath>

#include <sched.h>

#include <filesystem>
#include <fstream>

#include "faux_modele.h"
#include "ia.h"
#include "processeurs.h"

using namespace kavelo;
using namespace kavelo::ia;
using namespace kavelo::test;

namespace {

Valeur json(const char* texte) { return *lireJson(texte); }
std::string texte(const Resultat& r) { return ecrireJson(Valeur{r}); }

// A result without its "ms", after checking that "ms" is a whole number of milliseconds.
std::string sansMs(Resultat r) {
    auto it = r.find("ms");
    EXPECT_NE(it, r.end()) << texte(r);
    if (it != r.end()) {
        const double* ms = it->second.nombre();
        EXPECT_TRUE(ms && *ms >= 0 && std::trunc(*ms) == *ms);
        r.erase(it);
    }
    return texte(r);
}

struct Banc {
    FauxPlanificateur plan;
    FauxModele modele{plan};
    MoteurLocal moteur{modele, plan};
    IALocale front{&moteur};
    std::vector<Resultat> recus;

    void envoyer(const Valeur& d) {
        front.traiter(d, [this](Resultat r) { recus.push_back(std::move(r)); });
    }
    void envoyer(const char* d) { envoyer(json(d)); }
};

Contenu texteSeul(std::string t) { return Contenu{{"texte", std::move(t)}}; }

// --- Texts ----------------------------------------------------------------------------------

TEST(IA, ConsigneComprendre) {
    const std::string_view c = MoteurLocal::consigneComprendre;
    EXPECT_EQ(c.size(), 1575u);
    EXPECT_EQ(std::count(c.begin(), c.end(), '\n'), 12);
    EXPECT_EQ(c.back(), ')');
    EXPECT_EQ(std::count(c.begin(), c.end(), '\''), 9); // plain apostrophes only
    EXPECT_EQ(c.find("\xE2\x80\x99"), std::string::npos);
    EXPECT_NE(c.find("\n« écris a marie pour décaler notre rdv » (un mail particulier)\n"), std::string::npos);
}

TEST(IA, ConsigneRepondre) {
    // The opening (309 bytes), the rules heading (41) and the rules (1,375), around the two
    // texts of the request.
    const std::string vide = MoteurLocal::consigneRepondre("", "");
    EXPECT_EQ(vide.size(), 309u + 41u + 1375u);
    const std::string c = MoteurLocal::consigneRepondre("allemand", "Dossier A\nDossier B");
    const std::string ouverture = c.substr(0, 309);
    EXPECT_TRUE(ouverture.ends_with("factures.\n\nDonnées de l'utilisateur :\n"));
    EXPECT_EQ(c.substr(309, 19), "Dossier A\nDossier B");
    EXPECT_EQ(c.substr(328, 41 + 8 + 9), "\n\nRègles pour répondre :\n- Réponds en allemand. Vouvoie");
    EXPECT_EQ(std::count(c.begin() + 328, c.end(), '\n'), 2 + 1 + 9);
    EXPECT_TRUE(c.ends_with("dans vos dossiers. »"));
}

TEST(IA, PromptDeLExempleTravaille) {
    const Valeur d = json(R"({"intentions": [["impayes", "factures", "non", "payées"], ["devis"]],
        "clients": ["Atelier Brun", "Studio Nord"], "aujourdhui": "lundi 3 mars", "question": "il me doit cb"})");
    EXPECT_EQ(MoteurLocal::promptComprendre(d),
              "Intentions proches (clé : ce qu'elle fait) :\n"
              "- impayes : factures non payées\n"
              "- libre : toute autre demande (conseil, texte particulier, question ouverte ou composée, hors sujet)\n"
              "\n"
              "Clients : Atelier Brun ; Studio Nord\n"
              "Aujourd'hui : lundi 3 mars\n"
              "Écran : tout le bureau\n"
              "\n"
              "Question : il me doit cb");
    const Schema s = MoteurLocal::schemaComprehension(d);
    ASSERT_EQ(s.proprietes.size(), 3u);
    EXPECT_EQ(s.nom, "Comprehension");
    EXPECT_EQ(s.proprietes[0].nom, "intention");
    EXPECT_EQ(s.proprietes[0].nomChoix, "Intention");
    EXPECT_EQ(s.proprietes[0].choix, (std::vector<std::string>{"impayes", "devis", "libre"}));
    EXPECT_EQ(s.proprietes[0].description, "La clé de l'intention choisie, ou libre");
    EXPECT_EQ(s.proprietes[1].choix, (std::vector<std::string>{"Atelier Brun", "Studio Nord", "aucun"}));
    EXPECT_EQ(s.proprietes[1].description, "Le client dont parle la question, ou aucun");
    EXPECT_EQ(s.proprietes[2].choix,
              (std::vector<std::string>{"aucune", "ce mois", "mois dernier", "cette année", "année dernière",
                                        "janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août",
                                        "septembre", "octobre", "novembre", "décembre"}));
    EXPECT_EQ(s.proprietes[2].description, "La période demandée, ou aucune");
    for (const auto& p : s.proprietes) EXPECT_FALSE(p.libre);
}

TEST(IA, PromptsDeComprehension) {
    const std::string libre =
        "- libre : toute autre demande (conseil, texte particulier, question ouverte ou composée, hors sujet)\n";
    struct Cas {
        const char* requete;
        std::string prompt;
        std::vector<std::string> intentions;
        std::vector<std::string> clients;
    } cas[] = {
        {R"({})",
         "Intentions proches (clé : ce qu'elle fait) :\n" + libre +
             "\nClients : aucun\nÉcran : tout le bureau\n\nQuestion : ",
         {"libre"},
         {"aucun"}},
        {R"({"dossier": "Studio Nord", "historique": "Q : a\nR : b\n", "question": "et lui ?",
             "intentions": [[], ["x"], ["ca", "chiffre", "d'affaires"]], "clients": ["Studio Nord"]})",
         "Intentions proches (clé : ce qu'elle fait) :\n- ca : chiffre d'affaires\n" + libre +
             "\nClients : Studio Nord\nÉcran : le dossier de Studio Nord est ouvert\n"
             "\nÉchanges précédents :\nQ : a\nR : b\n\n\nQuestion : et lui ?",
         {"x", "ca", "libre"},
         {"Studio Nord", "aucun"}},
        // Values of the wrong type count as missing.
        {R"({"intentions": [["a", "b"], "c"], "clients": ["A", 3], "question": 4, "aujourdhui": true})",
         "Intentions proches (clé : ce qu'elle fait) :\n" + libre +
             "\nClients : aucun\nÉcran : tout le bureau\n\nQuestion : ",
         {"libre"},
         {"aucun"}},
        // Duplicated keys stay offered twice.
        {R"({"intentions": [["a"], ["a", "encore"]], "clients": ["Éloïse \"L\""]})",
         "Intentions proches (clé : ce qu'elle fait) :\n- a : encore\n" + libre +
             "\nClients : Éloïse \"L\"\nÉcran : tout le bureau\n\nQuestion : ",
         {"a", "a", "libre"},
         {"Éloïse \"L\"", "aucun"}},
    };
    for (const auto& c : cas) {
        const Valeur d = json(c.requete);
        EXPECT_EQ(MoteurLocal::promptComprendre(d), c.prompt) << c.requete;
        const Schema s = MoteurLocal::schemaComprehension(d);
        EXPECT_EQ(s.proprietes[0].choix, c.intentions) << c.requete;
        EXPECT_EQ(s.proprietes[1].choix, c.clients) << c.requete;
    }
}

TEST(IA, SchemaDeReponse) {
    const Schema s = MoteurLocal::schemaReponse();
    EXPECT_EQ(s.nom, "Reponse");
    ASSERT_EQ(s.proprietes.size(), 1u);
    EXPECT_EQ(s.proprietes[0].nom, "texte");
    EXPECT_TRUE(s.proprietes[0].libre);
    EXPECT_EQ(s.proprietes[0].description, "La réponse à l'utilisateur, en vouvoyant, ou le mail demandé");
}

// --- Front, availability, names -----------------------------------------------------------

TEST(IA, SansMoteur) {
    IALocale front(nullptr);
    std::vector<std::string> recus;
    for (const char* type : {R"({"type": "etat"})", R"({"type": "repondre"})", R"({"type": "oublier"})", R"({})"})
        front.traiter(json(type), [&](Resultat r) { recus.push_back(texte(r)); });
    EXPECT_EQ(recus, (std::vector<std::string>{R"({"dispo":false,"raison":"systeme"})", R"({"erreur":"indisponible"})",
                                               R"({"erreur":"indisponible"})", R"({"erreur":"indisponible"})"}));
}

TEST(IA, Etat) {
    struct Cas {
        Disponibilite dispo;
        bool francais;
        const char* attendu;
    } cas[] = {
        {Disponibilite::prete, true, R"({"dispo":true,"francais":true})"},
        {Disponibilite::prete, false, R"({"dispo":true,"francais":false})"},
        {Disponibilite::appareil, true, R"({"dispo":false,"raison":"appareil"})"},
        {Disponibilite::desactive, true, R"({"dispo":false,"raison":"desactive"})"},
        {Disponibilite::telechargement, true, R"({"dispo":false,"raison":"telechargement"})"},
        {Disponibilite::autre, true, R"({"dispo":false,"raison":"autre"})"},
    };
    for (const auto& c : cas) {
        Banc b;
        b.modele.dispo = c.dispo;
        b.modele.francais = c.francais;
        b.envoyer(R"({"type": "etat"})");
        ASSERT_EQ(b.recus.size(), 1u);
        EXPECT_EQ(texte(b.recus[0]), c.attendu);
    }
}

TEST(IA, ModeleIndisponible) {
    Banc b;
    b.modele.dispo = Disponibilite::telechargement;
    int absent = 0;
    b.moteur.poserSurModeleAbsent([&] { ++absent; });
    for (const char* d : {R"({"type": "prechauffer"})", R"({"type": "comprendre"})", R"({"type": "repondre"})",
                          R"({"type": "autre"})", R"({"type": "oublier"})"})
        b.envoyer(d);
    b.plan.avancer(60s);
    std::vector<std::string> recus;
    for (const auto& r : b.recus) recus.push_back(texte(r));
    std::vector<std::string> attendus(4, R"({"erreur":"indisponible"})");
    attendus.emplace_back(R"({"ok":true})");
    EXPECT_EQ(recus, attendus);
    EXPECT_TRUE(b.modele.sessions.empty());
    // Only the warm-up without a model file asks for it; the other reasons fetch nothing.
    EXPECT_EQ(absent, 1);
    for (Disponibilite d : {Disponibilite::appareil, Disponibilite::desactive, Disponibilite::autre}) {
        b.modele.dispo = d;
        b.envoyer(R"({"type": "prechauffer"})");
    }
    EXPECT_EQ(absent, 1);
}

TEST(IA, NomsDesErreurs) {
    struct Cas {
        GenreEchec genre;
        const char* nom;
    } cas[] = {
        {GenreEchec::annulation, "delai"}, {GenreEchec::autre, "modele"},     {GenreEchec::contexte, "contexte"},
        {GenreEchec::ressources, "indisponible"}, {GenreEchec::gardeFou, "garde-fou"}, {GenreEchec::langue, "langue"},
        {GenreEchec::limite, "occupe"},     {GenreEchec::concurrence, "occupe"}, {GenreEchec::refus, "garde-fou"},
        {GenreEchec::decodage, "modele"},
    };
    for (const auto& c : cas) EXPECT_EQ(MoteurLocal::nomErreur(Echec{c.genre, ""}), c.nom);
}

TEST(IA, PrechaufferEtTypesInconnus) {
    Banc b;
    b.envoyer(R"({"type": "prechauffer"})");
    ASSERT_EQ(b.recus.size(), 1u); // at once
    EXPECT_EQ(texte(b.recus[0]), R"({"ok":true})");
    ASSERT_EQ(b.modele.sessions.size(), 1u);
    EXPECT_EQ(b.modele.sessions[0]->instructions, MoteurLocal::consigneComprendre);
    EXPECT_EQ(b.modele.sessions[0]->prechauffages, 1);
    EXPECT_EQ(b.moteur.nombreSessions(), 0u); // not stored

    b.envoyer(R"({"type": "resumer"})");
    b.envoyer(R"({"id": "x"})");
    EXPECT_EQ(b.recus.size(), 1u); // later
    b.plan.vider();
    ASSERT_EQ(b.recus.size(), 3u);
    EXPECT_EQ(sansMs(b.recus[1]), R"({"erreur":"inconnu"})");
    EXPECT_EQ(sansMs(b.recus[2]), R"({"erreur":"inconnu"})");
    b.plan.avancer(60s); // the time limits find the requests answered
    EXPECT_EQ(b.recus.size(), 3u);
}

// --- Understanding ------------------------------------------------------------------------

TEST(IA, Comprendre) {
    Banc b;
    b.modele.script.push_back(Replique::avec({{"intention", "impayes"}, {"client", "Studio Nord"}, {"periode", "mars"}}));
    b.modele.script.push_back(Replique::avec({{"intention", "devis"}, {"periode", "août"}}));
    // What was never offered (a control token rendered as nothing, a near miss) is the default.
    b.modele.script.push_back(Replique::avec({{"intention", "system"}, {"client", "Studio"}, {"periode", "Mars"}}));
    const char* d = R"({"type": "comprendre", "intentions": [["impayes", "factures"], ["devis"]],
                        "clients": ["Studio Nord"], "question": "il me doit cb"})";
    for (int i = 0; i < 3; ++i) b.envoyer(d);
    b.plan.vider();
    ASSERT_EQ(b.recus.size(), 3u);
    EXPECT_EQ(sansMs(b.recus[0]), R"({"client":"Studio Nord","intention":"impayes","periode":"mars"})");
    // A property missing from the content takes its default.
    EXPECT_EQ(sansMs(b.recus[1]), R"({"client":"aucun","intention":"devis","periode":"août"})");
    EXPECT_EQ(sansMs(b.recus[2]), R"({"client":"aucun","intention":"libre","periode":"aucune"})");
    ASSERT_EQ(b.modele.sessions.size(), 3u); // one session per question, none stored
    EXPECT_EQ(b.moteur.nombreSessions(), 0u);
    for (const auto& s : b.modele.sessions) {
        EXPECT_EQ(s->instructions, MoteurLocal::consigneComprendre);
        EXPECT_EQ(s->garde, Garde::defaut);
        ASSERT_EQ(s->appels.size(), 1u);
        EXPECT_EQ(s->appels[0].genre, "repondre");
        EXPECT_EQ(s->appels[0].schema, "Comprehension");
        EXPECT_EQ(s->appels[0].jetonsMax, 80);
        EXPECT_EQ(s->appels[0].prompt, MoteurLocal::promptComprendre(json(d)));
    }
}

TEST(IA, Echecs) {
    // A failure result has exactly "erreur" and "detail", cut to 200 characters.
    // Six user-perceived characters a piece: "é" with a combining accent counts as one.
    std::string longue;
    for (int i = 0; i < 40; ++i) longue += "é\u0301crit ";
    std::string coupee;
    for (int i = 0; i < 33; ++i) coupee += "é\u0301crit ";
    coupee += "é\u0301c";
    struct Cas {
        const char* requete;
        Replique replique;
        std::optional<Echec> refusSchema;
        const char* erreur;
        std::string detail;
    } cas[] = {
        {R"({"type": "comprendre"})", Replique::echouant(Echec{GenreEchec::langue, "langue non prise en charge"}), {}, "langue",
         "langue non prise en charge"},
        {R"({"type": "comprendre"})", Replique::echouant(Echec{GenreEchec::limite, longue}), {}, "occupe", ""},
        {R"({"type": "comprendre"})", Replique{}, Echec{GenreEchec::autre, "schéma refusé"}, "modele", "schéma refusé"},
        {R"({"type": "repondre"})", Replique{}, Echec{GenreEchec::autre, "schéma refusé"}, "modele", "schéma refusé"},
    };
    for (auto& c : cas) {
        Banc b;
        b.modele.script.push_back(c.replique);
        b.modele.refusSchema = c.refusSchema;
        b.envoyer(c.requete);
        b.plan.avancer(60s);
        ASSERT_EQ(b.recus.size(), 1u);
        const Resultat& r = b.recus[0];
        EXPECT_EQ(r.size(), 2u);
        EXPECT_EQ(*r.at("erreur").texte(), c.erreur);
        const std::string detail = *r.at("detail").texte();
        EXPECT_EQ(detail, c.detail.empty() ? coupee : c.detail);
    }
}

TEST(IA, DelaiDeComprehension) {
    // No "delai": 12 seconds, then {"erreur": "delai"} once, and the model's work is cancelled.
    {
        Banc b;
        const Replique attente = Replique::enAttente();
        b.modele.script.push_back(attente);
        b.envoyer(R"({"type": "comprendre"})");
        b.plan.avancer(11999ms);
        EXPECT_TRUE(b.recus.empty());
        const auto annulation = b.modele.sessions.at(0)->appels.at(0).annulation;
        EXPECT_FALSE(annulation->load());
        b.plan.avancer(1ms);
        ASSERT_EQ(b.recus.size(), 1u);
        EXPECT_EQ(texte(b.recus[0]), R"({"erreur":"delai"})");
        EXPECT_TRUE(annulation->load());
        b.modele.terminer();
        b.plan.avancer(60s);
        EXPECT_EQ(b.recus.size(), 1u);
    }
    // "delai" 20: a reply at 13 seconds is the request's own.
    {
        Banc b;
        const Replique attente = Replique::enAttente();
        b.modele.script.push_back(attente);
        b.envoyer(R"({"type": "comprendre", "delai": 20})");
        b.plan.avancer(13s);
        EXPECT_TRUE(b.recus.empty());
        b.modele.terminer(Replique::avec({{"intention", "libre"}, {"client", "aucun"}, {"periode", "aucune"}}));
        b.plan.avancer(60s);
        ASSERT_EQ(b.recus.size(), 1u);
        EXPECT_EQ(sansMs(b.recus[0]), R"({"client":"aucun","intention":"libre","periode":"aucune"})");
    }
    // Answering: 30 seconds by default; a conversation's session is dropped on the timeout.
    {
        Banc b;
        const Replique attente = Replique::enAttente();
        b.modele.script.push_back(attente);
        b.envoyer(R"({"type": "repondre", "conv": "c"})");
        b.plan.avancer(29s);
        EXPECT_TRUE(b.recus.empty());
        EXPECT_TRUE(b.moteur.aSession("c"));
        b.plan.avancer(1s);
        ASSERT_EQ(b.recus.size(), 1u);
        EXPECT_EQ(texte(b.recus[0]), R"({"erreur":"delai"})");
        b.modele.terminer();
        EXPECT_EQ(b.recus.size(), 1u);
        EXPECT_FALSE(b.moteur.aSession("c"));
    }
}

TEST(IA, DeuxRequetesEnVol) {
    Banc b;
    const Replique attente = Replique::enAttente();
    b.modele.script.push_back(attente);
    b.modele.script.push_back(attente);
    std::vector<std::pair<std::string, std::string>> recus;
    b.front.traiter(json(R"({"type": "comprendre", "delai": 0.5})"),
                    [&](Resultat r) { recus.emplace_back("a", texte(r)); });
    b.front.traiter(json(R"({"type": "comprendre", "delai": 5})"),
                    [&](Resultat r) { recus.emplace_back("b", texte(r)); });
    b.plan.avancer(1s);
    b.modele.terminer(Replique::avec({{"intention", "libre"}, {"client", "aucun"}, {"periode", "ce mois"}}));
    b.plan.avancer(60s);
    ASSERT_EQ(recus.size(), 2u);
    EXPECT_EQ(recus[0], (std::pair<std::string, std::string>{"a", R"({"erreur":"delai"})"}));
    EXPECT_EQ(recus[1].first, "b");
    EXPECT_NE(recus[1].second.find(R"("periode":"ce mois")"), std::string::npos);
}

TEST(IA, DelaisHorsNormes) {
    // A negative, zero or enormous "delai" never breaks the single reply.
    for (const char* d : {R"({"type": "comprendre", "delai": -3})", R"({"type": "comprendre", "delai": 0})",
                          R"({"type": "comprendre", "delai": 1e300})", R"({"type": "comprendre", "delai": "5"})"}) {
        Banc b;
        const Replique attente = Replique::enAttente();
        b.modele.script.push_back(attente);
        b.envoyer(d);
        b.plan.avancer(std::chrono::hours(48));
        b.modele.terminer();
        b.plan.avancer(1s);
        ASSERT_EQ(b.recus.size(), 1u) << d;
        EXPECT_EQ(texte(b.recus[0]), R"({"erreur":"delai"})") << d;
    }
}

// --- Answering ----------------------------------------------------------------------------

TEST(IA, SessionsDeConversation) {
    Banc b;
    for (int i = 0; i < 4; ++i) b.modele.script.push_back(Replique::instants({texteSeul("Ré"), texteSeul("Réponse " + std::to_string(i))}));
    b.envoyer(R"({"type": "repondre", "conv": "c", "contexte": "D", "historique": "H1", "question": "q1"})");
    b.plan.vider();
    b.envoyer(R"({"type": "repondre", "conv": "c", "contexte": "D", "historique": "H2", "question": "q2",
                  "indice": "Regardez les factures."})");
    b.plan.vider();
    // Another "contexte": a new session, seeded from this request's "historique".
    b.envoyer(R"({"type": "repondre", "conv": "c", "contexte": "E", "historique": "H3", "question": "q3"})");
    b.plan.vider();
    // No "conv", no "langue": the conversation "defaut", in French.
    b.envoyer(R"({"type": "repondre", "question": "q4"})");
    b.plan.vider();
    ASSERT_EQ(b.recus.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(sansMs(b.recus[i]), R"({"texte":"Réponse )" + std::to_string(i) + "\"}");

    ASSERT_EQ(b.modele.sessions.size(), 3u);
    const auto& s1 = *b.modele.sessions[0];
    EXPECT_EQ(s1.instructions, MoteurLocal::consigneRepondre("français", "D") + "\n\nDébut de la conversation :\nH1");
    ASSERT_EQ(s1.appels.size(), 2u);
    EXPECT_EQ(s1.appels[0].prompt, "Question : q1");
    EXPECT_EQ(s1.appels[1].prompt, "Regardez les factures.\nQuestion : q2");
    for (const auto& a : s1.appels) {
        EXPECT_EQ(a.genre, "flux");
        EXPECT_EQ(a.schema, "Reponse");
        EXPECT_EQ(a.jetonsMax, 380);
    }
    EXPECT_EQ(b.modele.sessions[1]->instructions,
              MoteurLocal::consigneRepondre("français", "E") + "\n\nDébut de la conversation :\nH3");
    EXPECT_EQ(b.modele.sessions[2]->instructions, MoteurLocal::consigneRepondre("français", ""));
    EXPECT_TRUE(b.modele.sessions[2]->instructions.find("- Réponds en français. Vouvoie toujours") != std::string::npos);
    EXPECT_TRUE(b.moteur.aSession("c"));
    EXPECT_TRUE(b.moteur.aSession("defaut"));

    // "oublier" with a conversation key, an unknown one, then without.
    b.envoyer(R"({"type": "oublier", "conv": "inconnue"})");
    EXPECT_EQ(b.moteur.nombreSessions(), 2u);
    b.envoyer(R"({"type": "oublier", "conv": "c"})");
    EXPECT_FALSE(b.moteur.aSession("c"));
    EXPECT_TRUE(b.moteur.aSession("defaut"));
    b.modele.dispo = Disponibilite::desactive;
    b.envoyer(R"({"type": "oublier"})");
    EXPECT_EQ(b.moteur.nombreSessions(), 0u);
    ASSERT_EQ(b.recus.size(), 7u);
    for (int i = 4; i < 7; ++i) EXPECT_EQ(texte(b.recus[i]), R"({"ok":true})");
}

TEST(IA, SessionOccupeeEtLangue) {
    Banc b;
    const Replique attente = Replique::enAttente();
    b.modele.script.push_back(attente);
    b.modele.script.push_back(Replique::instants({texteSeul("Deux")}));
    b.envoyer(R"({"type": "repondre", "conv": "c", "langue": "anglais", "question": "un"})");
    b.plan.vider();
    b.envoyer(R"({"type": "repondre", "conv": "c", "langue": "anglais", "question": "deux"})");
    b.plan.vider();
    ASSERT_EQ(b.modele.sessions.size(), 2u); // the first was still answering
    EXPECT_NE(b.modele.sessions[1]->instructions.find("- Réponds en anglais. Vouvoie"), std::string::npos);
    ASSERT_EQ(b.recus.size(), 1u);
    EXPECT_EQ(sansMs(b.recus[0]), R"({"texte":"Deux"})");
}

TEST(IA, LectureEnFlux) {
    const std::string s = "Vous avez trois factures ouvertes";
    struct Cas {
        Replique replique;
        const char* attendu;
        bool sessionGardee;
    } cas[] = {
        // A snapshot without "texte" keeps what was read.
        {Replique::instants({texteSeul("Vous"), Contenu{}, texteSeul("Vous avez")}), R"({"texte":"Vous avez"})", true},
        // A repetition stops the reading: the text at that moment, and the session is dropped.
        {Replique::instants({texteSeul(s + "."), texteSeul(s + ". " + s + "."), texteSeul(s + ". " + s + ". Et"),
                            texteSeul("jamais lu")}),
         nullptr, false},
        // A failure part-way without a recovery: the failure, and the session is dropped.
        {Replique::instants({texteSeul("Vous")}, Echec{GenreEchec::langue, "langue"}), R"({"detail":"langue","erreur":"langue"})",
         false},
    };
    for (auto& c : cas) {
        Banc b;
        b.modele.script.push_back(c.replique);
        b.envoyer(R"({"type": "repondre", "conv": "c"})");
        b.plan.avancer(60s);
        ASSERT_EQ(b.recus.size(), 1u);
        if (c.attendu) {
            const bool echec = b.recus[0].count("erreur") != 0;
            EXPECT_EQ(echec ? texte(b.recus[0]) : sansMs(b.recus[0]), c.attendu);
        } else {
            EXPECT_EQ(sansMs(b.recus[0]), "{\"texte\":\"" + s + ". " + s + ".\"}");
        }
        EXPECT_EQ(b.moteur.aSession("c"), c.sessionGardee);
        EXPECT_EQ(b.modele.sessions.size(), 1u); // no retry
    }
}

TEST(IA, Reprises) {
    const std::string consigne = MoteurLocal::consigneRepondre("français", "D");
    const std::string avecHistorique = consigne + "\n\nDébut de la conversation :\nH";
    struct Cas {
        GenreEchec premier;
        Replique seconde;
        Garde garde;
        std::string instructions;
        std::string genre;
        std::string prompt;
        const char* attendu;
    } cas[] = {
        {GenreEchec::contexte, Replique::instants({texteSeul("Court.")}), Garde::defaut, consigne, "flux", "Question : q",
         R"({"texte":"Court."})"},
        {GenreEchec::gardeFou, Replique::texteBrut("En texte."), Garde::permissive, avecHistorique, "texte",
         "Question : q\nVouvoie l'utilisateur.", R"({"texte":"En texte."})"},
        {GenreEchec::decodage, Replique::instants({texteSeul("Trois.")}), Garde::defaut, avecHistorique, "flux",
         "Question : q\nRéponds en trois phrases au plus.", R"({"texte":"Trois."})"},
        // A failure of the recovery ends the request with that failure.
        {GenreEchec::decodage, Replique::instants({texteSeul("x")}, Echec{GenreEchec::decodage, "encore"}), Garde::defaut,
         avecHistorique, "flux", "Question : q\nRéponds en trois phrases au plus.",
         R"({"detail":"encore","erreur":"modele"})"},
    };
    for (auto& c : cas) {
        Banc b;
        // The text read before the first failure is discarded.
        b.modele.script.push_back(Replique::instants({texteSeul("Perdu")}, Echec{c.premier, "premier"}));
        b.modele.script.push_back(c.seconde);
        b.envoyer(R"({"type": "repondre", "conv": "c", "contexte": "D", "historique": "H", "question": "q"})");
        b.plan.avancer(60s);
        ASSERT_EQ(b.recus.size(), 1u);
        const bool echec = b.recus[0].count("erreur") != 0;
        EXPECT_EQ(echec ? texte(b.recus[0]) : sansMs(b.recus[0]), c.attendu);
        ASSERT_EQ(b.modele.sessions.size(), 2u);
        const auto& s = *b.modele.sessions[1];
        EXPECT_EQ(s.garde, c.garde);
        EXPECT_EQ(s.instructions, c.instructions);
        ASSERT_EQ(s.appels.size(), 1u);
        EXPECT_EQ(s.appels[0].genre, c.genre);
        EXPECT_EQ(s.appels[0].prompt, c.prompt);
        EXPECT_EQ(s.appels[0].jetonsMax, 380);
        EXPECT_EQ(b.moteur.aSession("c"), !echec); // the recovery's session is the conversation's
        if (!echec) {
            // ... and is reused by the next question.
            b.modele.script.push_back(Replique::instants({texteSeul("Suite")}));
            b.envoyer(R"({"type": "repondre", "conv": "c", "contexte": "D", "question": "q2"})");
            b.plan.avancer(60s);
            EXPECT_EQ(b.modele.sessions.size(), 2u);
            EXPECT_EQ(s.appels.size(), 2u);
        }
    }
    // The other failures get no retry; a refusal is not a safety-filter stop.
    for (GenreEchec g : {GenreEchec::refus, GenreEchec::langue, GenreEchec::autre, GenreEchec::concurrence}) {
        Banc b;
        b.modele.script.push_back(Replique::echouant(Echec{g, "non"}));
        b.envoyer(R"({"type": "repondre", "question": "q"})");
        b.plan.avancer(60s);
        ASSERT_EQ(b.recus.size(), 1u);
        EXPECT_EQ(*b.recus[0].at("erreur").texte(), MoteurLocal::nomErreur(Echec{g, ""}));
        EXPECT_EQ(b.modele.sessions.size(), 1u);
        // Without a text "conv" the session "defaut" is kept, as the engine removes only a named one.
        EXPECT_TRUE(b.moteur.aSession("defaut"));
    }
}

// --- Repetition -----------------------------------------------------------------------------

TEST(IA, Boucle) {
    const std::string s = "Vous avez trois factures ouvertes"; // more than 15 characters
    std::string sansMarques;
    for (int i = 0; i < 9; ++i) sansMarques += "abcdefghijklmnopqrst"; // 180 characters, repeats itself
    std::string unique;
    for (char c = 'A'; c <= 'Z'; ++c)
        for (int i = 0; i < 7; ++i) {
            unique += c;
            unique += static_cast<char>('a' + i);
        }
    struct Cas {
        std::string texte;
        bool attendu;
    } cas[] = {
        {"", false},
        {"deux.mots", false},
        {s + "." + s + ". Et", true},
        {s + "." + s + ".", true},
        {s + "." + s, false},
        {s + "! " + s + "? encore", true},
        {"  " + s + " \t." + s + "\n fin", true},
        {"VOUS AVEZ TROIS FACTURES OUVERTES." + s + ".x", true},    // lower-cased
        {"Court. Court. Court. Court.", false},                     // pieces of 15 characters or less
        {s + ". Une autre phrase assez longue. " + s + ". x", true}, // equal to an earlier piece
        {s + ". " + s + " bis. x", false},
        {sansMarques, true},
        {sansMarques.substr(0, 160), false},                          // 160 characters: the first rule is not tried
        {unique, false}, // 364 characters whose tail never occurs earlier
        // Sixteen bytes but eight user-perceived characters: too short to count.
        {"é\u0301é\u0301é\u0301é\u0301é\u0301é\u0301é\u0301é\u0301. é\u0301é\u0301é\u0301é\u0301é\u0301é\u0301é\u0301é\u0301. x", false},
        {"ééééééééééééééééé. ééééééééééééééééé. x", true}, // seventeen characters
    };
    for (const auto& c : cas) EXPECT_EQ(MoteurLocal::boucle(c.texte), c.attendu) << c.texte;
}

// --- The machine's threads ----------------------------------------------------------------

TEST(IA, FilsDeCalcul) {
    struct Cas {
        int permis, coeurs, fils;
    };
    // (processors the process may use, physical cores among them, threads)
    for (const Cas& c : {Cas{1, 1, 1}, Cas{2, 2, 2}, Cas{2, 1, 1}, Cas{2, 0, 2}, Cas{4, 2, 2}, Cas{4, 4, 3},
                         Cas{8, 4, 3}, Cas{16, 8, 7}, Cas{15, 0, 8}, Cas{32, 16, 8}, Cas{0, 0, 1}})
        EXPECT_EQ(filsPour(c.permis, c.coeurs), c.fils) << c.permis << " " << c.coeurs;
}

// The mask of the process counts, not the machine: two processors left by `taskset`, and
// two threads of one core counted as one.
TEST(IA, FilsDuMasqueDeLaMachine) {
    cpu_set_t avant;
    ASSERT_EQ(sched_getaffinity(0, sizeof avant, &avant), 0);
    std::vector<int> permis;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &avant)) permis.push_back(c);
    if (permis.size() < 2) GTEST_SKIP() << "one processor only";
    const std::filesystem::path systeme = std::filesystem::path(::testing::TempDir()) / "cpu-kavelo";
    auto topologie = [&](int cpu, int coeur) {
        const auto d = systeme / ("cpu" + std::to_string(cpu)) / "topology";
        std::filesystem::create_directories(d);
        std::ofstream(d / "physical_package_id") << "0\n";
        std::ofstream(d / "core_id") << coeur << "\n";
    };
    cpu_set_t deux;
    CPU_ZERO(&deux);
    CPU_SET(permis[0], &deux);
    CPU_SET(permis[1], &deux);
    ASSERT_EQ(sched_setaffinity(0, sizeof deux, &deux), 0);
    topologie(permis[0], 0);
    topologie(permis[1], 1);
    EXPECT_EQ(filsDeLaMachine(systeme), 2);
    topologie(permis[1], 0); // the same core's second thread
    EXPECT_EQ(filsDeLaMachine(systeme), 1);
    std::filesystem::remove_all(systeme); // no topology to read: the processors count
    EXPECT_EQ(filsDeLaMachine(systeme), 2);
    ASSERT_EQ(sched_setaffinity(0, sizeof avant, &avant), 0);
    EXPECT_LE(filsDeLaMachine(), static_cast<int>(std::max<std::size_t>(1, permis.size() > 2 ? permis.size() - 1 : permis.size())));
}

} // namespace
