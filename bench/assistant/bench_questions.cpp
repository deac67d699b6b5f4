// The assistant with a real model, as the reference page asks it: designers' questions
// (bench/assistant/questions.tsv: French mostly, some English and German, typos, texting,
// short names, relative periods) against a small desk, each with the intention, client and
// period expected; and questions to answer in words (reponses.tsv), each with the figure
// of the desk that the answer must state. For each thread count the process is pinned to
// as many processors. Prints, and writes as Markdown: the share understood right (whole
// row and each field, per language), the latency of "comprendre" with the instructions
// reused (median, spread, p90), the first token of an answer and whether it states the
// figure.
//
// bench_questions <results.md> <model.gguf> <questions.tsv> <reponses.tsv> [threads...]

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "commun.h"
#include "ia.h"
#include "modele_llama.h"
#include "valeur.h"

using namespace kavelo;
using namespace kavelo::ia;
using namespace kavelo::banc;

namespace {

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

std::vector<std::vector<std::string>> lireTableau(const std::string& chemin) {
    std::vector<std::vector<std::string>> r;
    std::ifstream in(chemin);
    for (std::string l; std::getline(in, l);) {
        if (l.empty() || l[0] == '#') continue;
        std::vector<std::string> champs;
        std::stringstream ss(l);
        for (std::string c; std::getline(ss, c, '\t');) champs.push_back(c);
        r.push_back(std::move(champs));
    }
    return r;
}


// The desk of a designer, as the page's summary writes it (client ; project ; state ;
// amount ; due date), and the page's own lists.
const char* const resume = "Boulangerie Martin ; Logo ; en_cours ; montant 1200 € ; échéance 2027-01-20\n"
                           "Studio Nord ; Site vitrine ; devis ; montant 3500 € ; échéance 2027-02-15\n"
                           "Café Soleil ; Menu ; paye ; montant 850 € ; échéance 2026-11-30\n"
                           "Julie Roussel ; Faire-part ; en_cours ; montant 450 € ; échéance 2027-01-08\n"
                           "Atelier Brun ; Catalogue ; facture ; montant 2400 € ; échéance 2026-12-18";
const char* const intentions = R"([["du", "reste dû", "combien me doit", "impayé", "à encaisser", "acompte"],
    ["total", "chiffre d’affaires", "total hors taxes", "combien au total"],
    ["echeance", "prochaine échéance", "date de rendu", "quand", "planning"],
    ["dossiers", "combien de dossiers", "dossiers en cours", "liste des projets"]])";
const char* const clients = R"(["Boulangerie Martin", "Studio Nord", "Café Soleil", "Julie Roussel", "Atelier Brun"])";

// The numbers of a text, digits only, each between bars: "2 400 €" and "2,400" both read
// |2400|, "1 200,00 €" reads |120000|.
std::string chiffres(const std::string& t) {
    auto chiffre = [&](std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
    std::string r = "|";
    for (std::size_t i = 0; i < t.size();) {
        if (chiffre(i)) {
            r += t[i++];
            continue;
        }
        // A separator inside a number: a space, a comma, a full stop, an apostrophe, a
        // no-break space or a narrow one, between two digits.
        std::size_t n = 0;
        if (t[i] == ' ' || t[i] == ',' || t[i] == '.' || t[i] == '\'') n = 1;
        else if (t.compare(i, 2, "\xC2\xA0") == 0) n = 2;
        else if (t.compare(i, 3, "\xE2\x80\xAF") == 0) n = 3;
        if (n && r.back() != '|' && chiffre(i + n)) {
            i += n;
            continue;
        }
        if (r.back() != '|') r += '|';
        ++i;
    }
    if (r.back() != '|') r += '|';
    return r;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "bench_questions <resultats.md> <modele.gguf> <questions.tsv> <reponses.tsv> [fils...]\n");
        return 2;
    }
    const std::string sortie = argv[1], fichier = argv[2];
    const auto questions = lireTableau(argv[3]);
    const auto reponses = lireTableau(argv[4]);
    std::vector<int> filsListe;
    for (int i = 5; i < argc; ++i) filsListe.push_back(std::atoi(argv[i]));
    if (filsListe.empty()) filsListe = {2, 4};

    std::ofstream md(sortie);
    const char* commit = std::getenv("KAVELO_COMMIT");
    md << "# Assistant with a real model\n\nCommit " << (commit ? commit : "(unknown)") << ", model `"
       << fichier.substr(fichier.rfind('/') + 1) << "`, a machine of " << std::thread::hardware_concurrency()
       << " logical processors, each thread count pinned to as many. " << questions.size()
       << " understanding questions and " << reponses.size()
       << " answering questions against a desk of five folders (bench/assistant/).\n";
    PlanificateurGlib plan;
    for (const int fils : filsListe) {
        if (!epingler(fils)) continue;
        ReglagesLlama r;
        r.fichier = fichier;
        r.fils = fils;
        ModeleLlama modele(r, plan);
        MoteurLocal moteur(modele, plan);
        auto demander = [&](const std::string& type, const std::string& d) {
            std::optional<Resultat> res;
            moteur.traiter(type, *lireJson(d), [&](Resultat x) { res = std::move(x); });
            tourner([&] { return res.has_value(); });
            return *res;
        };
        const auto t0 = Horloge::now();
        demander("prechauffer", "{}");
        // The warm-up returns at once: the first question waits for it.
        std::map<std::string, std::pair<int, int>> parLangue; // language → (right, asked)
        int justes = 0, intentionsJustes = 0, clientsJustes = 0, periodesJustes = 0;
        std::vector<double> durees;
        double premiere = 0;
        md << "\n## " << fils << " threads\n\n| question | expected | understood | s |\n|---|---|---|---|\n";
        for (std::size_t i = 0; i < questions.size(); ++i) {
            const auto& q = questions[i];
            if (q.size() < 5) continue;
            const std::string d = R"({"type": "comprendre", "delai": 120, "intentions": )" + std::string(intentions) +
                                  R"(, "clients": )" + clients + R"(, "dossier": "", "aujourdhui": "01/01/2027", "question": )" +
                                  ecrireJson(Valeur{q[0]}) + "}";
            const auto debut = Horloge::now();
            const Resultat res = demander("comprendre", d);
            const double s = secondes(Horloge::now() - (i == 0 ? t0 : debut));
            if (i == 0) premiere = s;
            else durees.push_back(s);
            auto lire = [&](const char* cle) {
                auto it = res.find(cle);
                return it != res.end() && it->second.texte() ? *it->second.texte() : std::string("(") + "erreur)";
            };
            const std::string in = lire("intention"), cl = lire("client"), pe = lire("periode");
            const bool bon = in == q[1] && cl == q[2] && pe == q[3];
            justes += bon;
            intentionsJustes += in == q[1];
            clientsJustes += cl == q[2];
            periodesJustes += pe == q[3];
            parLangue[q[4]].first += bon;
            parLangue[q[4]].second += 1;
            char l[160];
            std::snprintf(l, sizeof l, "%.2f", s);
            md << "| " << q[0] << " | " << q[1] << ", " << q[2] << ", " << q[3] << " | " << (bon ? "✓ " : "✗ ") << in
               << ", " << cl << ", " << pe << " | " << l << " |\n";
        }
        const double n = static_cast<double>(questions.size());
        char l[512];
        std::snprintf(l, sizeof l,
                      "\nWhole row right: %d of %zu (%.0f %%); intention %d, client %d, period %d. First question "
                      "(warm-up included): %.2f s; the others: median %.2f s, %.2f–%.2f, p90 %.2f s%s.\n",
                      justes, questions.size(), 100.0 * justes / n, intentionsJustes, clientsJustes, periodesJustes,
                      premiere, quantile(durees, 0.5), quantile(durees, 0), quantile(durees, 1), quantile(durees, 0.9),
                      fils != 2                   ? ""
                      : quantile(durees, 0.5) <= 3 ? " (goal on 2 threads ≤ 3 s: met)"
                                                   : " (goal on 2 threads ≤ 3 s: missed)");
        md << l << "\nBy language:";
        for (const auto& [langue, c] : parLangue) md << " " << langue << " " << c.first << "/" << c.second << ";";
        md << "\n";
        std::printf("%d threads: %d/%zu understood, median %.2f s\n", fils, justes, questions.size(), quantile(durees, 0.5));

        // Answers: the first token and the figure.
        md << "\n| answering question | figure | first token, s | whole, s | states it | answer |\n|---|---|---|---|---|---|\n";
        int figures = 0, boucles = 0;
        std::vector<double> premiers;
        for (std::size_t i = 0; i < reponses.size(); ++i) {
            const auto& q = reponses[i];
            if (q.size() < 3) continue;
            auto session = modele.session(Garde::defaut, MoteurLocal::consigneRepondre(q[2], resume));
            bool vu = false, fini = false;
            double premier = 0;
            std::string texte;
            const auto debut = Horloge::now();
            session->flux("Question : " + q[0], MoteurLocal::schemaReponse(), Options{380}, nullptr,
                          [&](const Contenu& c) {
                              auto it = c.find("texte");
                              if (it == c.end()) return true;
                              if (!vu && !it->second.empty()) premier = secondes(Horloge::now() - debut), vu = true;
                              texte = it->second;
                              // A loop stops the reading, as the engine does; nothing more comes.
                              if (!MoteurLocal::boucle(texte)) return true;
                              boucles += 1;
                              fini = true;
                              return false;
                          },
                          [&](std::optional<Echec>) { fini = true; });
            tourner([&] { return fini; });
            const double tout = secondes(Horloge::now() - debut);
            const std::string nombres = chiffres(texte);
            const bool dit = nombres.find("|" + q[1] + "|") != std::string::npos ||
                             nombres.find("|" + q[1] + "00|") != std::string::npos;
            figures += dit;
            premiers.push_back(premier);
            std::string court = texte.substr(0, 160);
            std::replace(court.begin(), court.end(), '\n', ' ');
            std::replace(court.begin(), court.end(), '|', '/');
            std::snprintf(l, sizeof l, "| %s | %s | %.2f | %.2f | %s | ", q[0].c_str(), q[1].c_str(), premier, tout,
                          dit ? "yes" : "no");
            md << l << court << " |\n";
        }
        std::snprintf(l, sizeof l,
                      "\nThe figure stated in %d of %zu answers, %d stopped as loops; first token median %.2f s "
                      "(%.2f–%.2f).\n",
                      figures, reponses.size(), boucles, quantile(premiers, 0.5), quantile(premiers, 0),
                      quantile(premiers, 1));
        md << l;
    }
    return 0;
}
