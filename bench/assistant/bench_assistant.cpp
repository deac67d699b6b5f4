// The assistant on llama.cpp, on a generated model of the default model's shape (Qwen2.5
// 0.5B: 24 layers of width 896, a vocabulary of 151,936 tokens, Q8_0) whose words the
// tokenizer never makes (one token per byte), on 2 and then 4 processors, the process
// pinned to as many: prompt processing, generation with and without a grammar against
// llama.cpp's own llama-bench (same file, same processors, interleaved), "comprendre" with
// the instructions reused, evaluated each time, and right after a request cut by its time
// limit, the first token of an answer in a conversation, and the peak memory.
//
// bench_assistant <results.md> <llama-bench> [rounds]

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <glib/gstdio.h>

#include "../../tests/gguf_minuscule.h"
#include "commun.h"
#include "ia.h"
#include "modele_llama.h"
#include "valeur.h"

using namespace kavelo;
using namespace kavelo::ia;
using namespace kavelo::banc;

namespace {

double mediane(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// "min–max" of the runs.
std::string etendue(const std::vector<double>& v, const char* format) {
    if (v.empty()) return "-";
    const auto [a, b] = std::minmax_element(v.begin(), v.end());
    char l[96];
    std::snprintf(l, sizeof l, format, *a, *b);
    return l;
}

std::string lettres(std::mt19937& alea, std::size_t n) {
    std::string s;
    std::uniform_int_distribution<int> d('a', 'z');
    while (s.size() < n) s += static_cast<char>(d(alea));
    return s;
}

// Seconds of one plain-text request on a new session, and its output.
double requete(ModeleLlama& m, const std::string& instructions, const std::string& prompt, int cap) {
    bool fini = false;
    const auto t0 = Horloge::now();
    m.session(Garde::defaut, instructions)->repondreTexte(prompt, Options{cap}, nullptr, [&](Issue<std::string>) {
        fini = true;
    });
    tourner([&] { return fini; });
    return secondes(Horloge::now() - t0);
}

// Tokens per second of a generation under the answer's grammar (a free text that the
// model never closes): the same prompt's length, `n` tokens more than a first request.
double vitesseGrammaire(ModeleLlama& m, std::mt19937& alea, int n) {
    auto une = [&](int cap) {
        bool fini = false;
        const auto t0 = Horloge::now();
        m.session(Garde::defaut, lettres(alea, 100))
            ->flux("q", MoteurLocal::schemaReponse(), Options{cap}, nullptr, [](const Contenu&) { return true; },
                   [&](std::optional<Echec>) { fini = true; });
        tourner([&] { return fini; });
        return secondes(Horloge::now() - t0);
    };
    const double t1 = une(1);
    const double t2 = une(n + 1);
    return n / std::max(1e-9, t2 - t1);
}


// llama-bench's pp and tg tokens per second, from its JSON output; `profondeur` tokens are
// in the context before the measured ones.
std::pair<double, double> llamaBench(const std::string& outil, const std::string& modele, int fils, int pp, int tg,
                                     int profondeur) {
    const std::string cmd = outil + " -m " + modele + " -t " + std::to_string(fils) + " -r 1 -p " + std::to_string(pp) + " -n " +
                            std::to_string(tg) + " -d " + std::to_string(profondeur) + " -o jsonl 2>/dev/null";
    std::FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return {0, 0};
    std::string sortie;
    char tampon[4096];
    while (std::size_t n = std::fread(tampon, 1, sizeof tampon, f)) sortie.append(tampon, n);
    ::pclose(f);
    double ppv = 0, tgv = 0;
    std::istringstream lignes(sortie);
    for (std::string l; std::getline(lignes, l);) {
        const auto v = kavelo::lireJson(l);
        if (!v) continue;
        auto nombre = [&](const char* cle) {
            const kavelo::Valeur* x = v->entree(cle);
            return x && x->nombre() ? *x->nombre() : -1.0;
        };
        const double np = nombre("n_prompt"), ng = nombre("n_gen"), ts = nombre("avg_ts");
        if (np > 0 && ng == 0) ppv = ts;
        if (ng > 0 && np == 0) tgv = ts;
    }
    return {ppv, tgv};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "bench_assistant <resultats.md> <llama-bench> [tours]\n");
        return 2;
    }
    const std::string sortie = argv[1];
    const std::string outil = argv[2];
    const int tours = argc > 3 ? std::atoi(argv[3]) : 5;

    // A folder of this run's own: two runs never share the model file.
    gchar* dossier = g_dir_make_tmp("kavelo-bench-assistant-XXXXXX", nullptr);
    if (!dossier) return 1;
    const std::string fichier = std::string(dossier) + "/modele.gguf";
    test::FormeModele forme;
    forme.embd = 896;
    forme.couches = 24;
    forme.ff = 4864;
    forme.tetes = 14;
    forme.echelle = 0.02f;
    forme.type = GGML_TYPE_Q8_0;
    forme.vocabulaire = 151936;
    forme.plongementsDuType = true;
    // Neither the end of text nor a closing quote ever wins, so that a generation runs to
    // its cap as llama-bench's does, under a grammar too.
    forme.biais = {{test::jetonFinTexte, -3.0f}, {'"', -3.0f}};
    // Written by a child process, so that the writer's buffers do not count in the peak memory.
    const pid_t enfant = fork();
    if (enfant == 0) _exit(test::ecrireModeleMinuscule(fichier, 7, forme) ? 0 : 1);
    int statut = 0;
    if (enfant < 0 || waitpid(enfant, &statut, 0) != enfant || !WIFEXITED(statut) || WEXITSTATUS(statut) != 0) return 1;

    std::ofstream md(sortie);
    char l[512];
    const char* commit = std::getenv("KAVELO_COMMIT");
    md << "# Assistant benchmark\n\nCommit " << (commit ? commit : "(unknown)") << ", a machine of "
       << std::thread::hardware_concurrency()
       << " logical processors. A generated model of the default model's shape (24 layers of width 896, "
          "feed-forward 4864, 14 heads, a vocabulary of 151,936 tokens, Q8_0 throughout, 0.63 B parameters), "
          "whose words the tokenizer never makes (one token per byte: prompts have about 4 times the tokens a "
          "real tokenizer gives). For each thread count the process is pinned to as many processors, and "
          "llama-bench with it; "
       << tours << " interleaved rounds, median (spread).\n";

    PlanificateurGlib plan;
    std::mt19937 alea(3);
    bool toutAtteint = true;
    for (const int fils : {2, 4}) {
        if (!epingler(fils)) {
            md << "\n## " << fils << " threads\n\nNot measured: this machine has fewer processors.\n";
            continue;
        }
        ReglagesLlama r;
        r.fichier = fichier;
        r.fils = fils;
        ModeleLlama modele(r, plan);
        requete(modele, "chauffe", "x", 2); // loads the model

        // Prompt processing and generation: distinct texts, so that nothing is reused. The
        // chat template adds 80 tokens around instructions and prompt (one token per byte).
        const int pp = 256, tg = 64;
        std::vector<double> ppNous, tgNous, tgGrammaire, ppRef, tgRef;
        for (int i = 0; i < tours; ++i) {
            const double t1 = requete(modele, lettres(alea, pp - 80), "q", 1);
            const double t2 = requete(modele, lettres(alea, pp - 80), "q", tg + 1);
            ppNous.push_back(pp / t1);
            tgNous.push_back(tg / std::max(1e-9, t2 - t1));
            tgGrammaire.push_back(vitesseGrammaire(modele, alea, tg));
            // Our generation follows the prompt just evaluated: llama-bench generates at that depth too.
            ppRef.push_back(llamaBench(outil, fichier, fils, pp, 0, 0).first);
            tgRef.push_back(llamaBench(outil, fichier, fils, 0, tg, pp).second);
        }

        // "comprendre": the worked example, with the instructions evaluated beforehand and
        // reused; right after a request cut by its time limit part-way through a long
        // question; and with the instructions evaluated for each request.
        const std::string demande =
            R"({"type": "comprendre", "delai": 600, "intentions": [["impayes", "factures", "non", "payées"], ["devis"]],
                "clients": ["Atelier Brun", "Studio Nord"], "aujourdhui": "lundi 3 mars", "question": "il me doit cb"})";
        const std::string coupee = R"({"type": "comprendre", "delai": 0.4, "intentions": [["devis"]], "question": ")" +
                                   lettres(alea, 3000) + "\"}";
        std::vector<double> avec, apresCoupe, sans;
        {
            MoteurLocal moteur(modele, plan);
            auto comprendre = [&](const std::string& d) {
                bool fini = false;
                const auto t0 = Horloge::now();
                moteur.traiter("comprendre", *lireJson(d), [&](Resultat) { fini = true; });
                tourner([&] { return fini; });
                return secondes(Horloge::now() - t0);
            };
            bool chaud = false;
            moteur.traiter("prechauffer", Valeur{}, [&](Resultat) { chaud = true; });
            tourner([&] { return chaud; });
            comprendre(demande);
            for (int i = 0; i < tours; ++i) {
                avec.push_back(comprendre(demande));
                comprendre(coupee); // answered "delai"; its work stops at the next batch
                apresCoupe.push_back(comprendre(demande));
            }
        }
        {
            ReglagesLlama seul = r;
            seul.contextes = 1;
            ModeleLlama froid(seul, plan);
            MoteurLocal moteur(froid, plan);
            requete(froid, "chauffe", "x", 2);
            for (int i = 0; i < std::min(tours, 3); ++i) {
                requete(froid, lettres(alea, 64), "x", 1); // evicts the instructions
                bool fini = false;
                const auto t0 = Horloge::now();
                moteur.traiter("comprendre", *lireJson(demande), [&](Resultat) { fini = true; });
                tourner([&] { return fini; });
                sans.push_back(secondes(Horloge::now() - t0));
            }
        }

        // The first token of an answer in a conversation that already has context.
        std::vector<double> premier;
        {
            auto session =
                modele.session(Garde::defaut, MoteurLocal::consigneRepondre("français", "Atelier Brun : 2 factures."));
            for (int i = 0; i < tours + 1; ++i) {
                bool vu = false, fini = false;
                const auto t0 = Horloge::now();
                double t = 0;
                session->flux("Question : et " + std::to_string(i) + " ?", MoteurLocal::schemaReponse(), Options{24},
                              nullptr,
                              [&](const Contenu&) {
                                  if (!vu) t = secondes(Horloge::now() - t0);
                                  vu = true;
                                  return true;
                              },
                              [&](std::optional<Echec>) { fini = true; });
                tourner([&] { return fini; });
                if (i > 0) premier.push_back(t); // the first question builds the context
            }
        }

        md << "\n## " << fils << " threads\n\n| measure | Kavelo | llama-bench | ratio | goal | verdict |\n"
                               "|---|---|---|---|---|---|\n";
        auto ligneVitesse = [&](const char* nom, int n, const std::vector<double>& nous, const std::vector<double>& ref,
                                double but) {
            const double ratio = mediane(nous) / std::max(1e-9, mediane(ref));
            if (but > 0 && ratio < but) toutAtteint = false;
            char objectif[32] = "";
            if (but > 0) std::snprintf(objectif, sizeof objectif, "≥ %.2f×", but);
            std::snprintf(l, sizeof l, "| %s (%d tokens) | %.1f t/s (%s) | %.1f t/s (%s) | %.2f× | %s | %s |\n", nom, n,
                          mediane(nous), etendue(nous, "%.1f–%.1f").c_str(), mediane(ref),
                          etendue(ref, "%.1f–%.1f").c_str(), ratio, objectif,
                          but <= 0 ? "" : ratio >= but ? "met" : "missed");
            md << l;
        };
        ligneVitesse("prompt processing", pp, ppNous, ppRef, 0.95);
        ligneVitesse("generation under the answer's grammar", tg, tgGrammaire, tgRef, 0.9);
        ligneVitesse("generation, plain text", tg, tgNous, tgRef, 0);
        auto ligneDuree = [&](const char* nom, const std::vector<double>& v, double but) {
            if (but > 0) {
                if (mediane(v) > but) toutAtteint = false;
                std::snprintf(l, sizeof l, "| %s | %.2f (%s) | ≤ %.1f s | %s |\n", nom, mediane(v),
                              etendue(v, "%.2f–%.2f").c_str(), but, mediane(v) <= but ? "met" : "missed");
            } else {
                std::snprintf(l, sizeof l, "| %s | %.2f (%s) | | |\n", nom, mediane(v), etendue(v, "%.2f–%.2f").c_str());
            }
            md << l;
        };
        md << "\n| \"comprendre\" (worked example) | seconds | goal | verdict |\n|---|---|---|---|\n";
        ligneDuree("instructions reused", avec, 3);
        ligneDuree("right after a request cut by its time limit", apresCoupe, 1.2 * mediane(avec));
        ligneDuree("instructions evaluated each time", sans, 0);
        ligneDuree("first token of an answer, conversation with context", premier, 1);
    }
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::snprintf(l, sizeof l, "\nPeak memory: %.0f MB.\n", static_cast<double>(u.ru_maxrss) / 1024.0);
    md << l;
    std::remove(fichier.c_str());
    g_rmdir(dossier);
    g_free(dossier);
    std::printf("%s\n", toutAtteint ? "every goal met" : "a goal missed (see the results)");
    return 0;
}
