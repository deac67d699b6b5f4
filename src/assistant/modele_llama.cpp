// The model operations on llama.cpp: one worker thread, a few contexts that keep what they
// evaluated, GBNF grammars, greedy decoding, token-by-token streaming and cancellation.

#include "modele_llama.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <ggml-cpu.h>
#include <gguf.h>
#include <llama.h>

#include "processeurs.h"
#include "schema.h"

namespace kavelo::ia {

namespace fs = std::filesystem;

namespace {

struct Message {
    std::string role;
    std::string contenu;
};

void silence(ggml_log_level, const char*, void*) {}

void taireLlama() {
    static std::once_flag fait;
    std::call_once(fait, [] { llama_log_set(silence, nullptr); });
}

// The computing backend, once, on the worker: only after the processor was found able to
// run it (its set-up already uses the instructions the engine was built for).
void initialiserLlama() {
    static std::once_flag fait;
    std::call_once(fait, [] {
        taireLlama();
        llama_backend_init();
    });
}

// What tells one version of a file from another: a new download, a copy over it, a rename.
struct Identite {
    uintmax_t taille = 0;
    int64_t modification = 0; // nanoseconds
    ino_t inode = 0;
    dev_t peripherique = 0;
    bool operator==(const Identite&) const = default;
};

std::optional<Identite> identiteDe(const fs::path& f) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Identite{static_cast<uintmax_t>(st.st_size),
                    static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_ino, st.st_dev};
}

unsigned long long memoirePhysique() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long taille = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || taille <= 0) return 0;
    return static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(taille);
}

bool langueCorrespond(std::string declaree, std::string_view langue) {
    std::transform(declaree.begin(), declaree.end(), declaree.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (declaree == langue) return true;
    if (declaree.size() > langue.size() && declaree.compare(0, langue.size(), langue) == 0 &&
        (declaree[langue.size()] == '-' || declaree[langue.size()] == '_'))
        return true;
    return langue == "fr" && (declaree == "french" || declaree == "français" || declaree == "francais");
}

} // namespace

namespace {

// What a GGUF file's header says: what is wrong with it as a model, if anything, and the
// languages it declares ("general.languages"). One reading of the header, not of the weights.
struct EnTeteModele {
    std::optional<std::string> defaut;
    std::vector<std::string> langues;
};

EnTeteModele lireEnTete(const fs::path& fichier) {
    taireLlama();
    EnTeteModele r;
    std::error_code ec;
    const uintmax_t taille = fs::file_size(fichier, ec);
    if (ec) return {"ne peut pas être lu", {}};
    if (taille == 0) return {"est vide", {}};
    {
        std::FILE* f = std::fopen(fichier.c_str(), "rb");
        if (!f) return {"ne peut pas être lu", {}};
        char magie[4] = {};
        const std::size_t lus = std::fread(magie, 1, sizeof magie, f);
        (void)std::fclose(f);
        if (lus != sizeof magie || std::string_view(magie, 4) != "GGUF") return {"n’est pas un fichier GGUF", {}};
    }
    gguf_init_params p{};
    p.no_alloc = true;
    p.ctx = nullptr;
    gguf_context* g = gguf_init_from_file(fichier.c_str(), p);
    if (!g) return {"a un en-tête GGUF illisible ou tronqué", {}};
    const int64_t architecture = gguf_find_key(g, "general.architecture");
    const int64_t n = gguf_get_n_tensors(g);
    if (architecture < 0 || gguf_get_kv_type(g, architecture) != GGUF_TYPE_STRING) {
        r.defaut = "ne dit pas l’architecture de son modèle";
    } else if (n <= 0) {
        r.defaut = "ne contient aucun poids";
    } else {
        uintmax_t fin = 0;
        for (int64_t i = 0; i < n; ++i)
            fin = std::max<uintmax_t>(fin, gguf_get_tensor_offset(g, i) + gguf_get_tensor_size(g, i));
        if (gguf_get_data_offset(g) + fin > taille)
            r.defaut = "est tronqué (" + std::to_string(taille) + " octets sur " +
                       std::to_string(gguf_get_data_offset(g) + fin) + ")";
    }
    const int64_t cle = gguf_find_key(g, "general.languages");
    if (cle >= 0 && gguf_get_kv_type(g, cle) == GGUF_TYPE_ARRAY && gguf_get_arr_type(g, cle) == GGUF_TYPE_STRING) {
        const size_t nombre = gguf_get_arr_n(g, cle);
        for (size_t i = 0; i < nombre; ++i) r.langues.emplace_back(gguf_get_arr_str(g, cle, i));
    }
    gguf_free(g);
    return r;
}

} // namespace

std::optional<std::string> defautModele(const fs::path& fichier) { return lireEnTete(fichier).defaut; }

std::vector<std::string> languesDeclarees(const fs::path& fichier) { return lireEnTete(fichier).langues; }

// --- The worker's side ------------------------------------------------------------------

struct ModeleLlama::Coeur {
    Coeur(ReglagesLlama r, Planificateur& p) : reglages(std::move(r)), plan(p) {
        if (reglages.fils <= 0) reglages.fils = filsDeLaMachine();
        reglages.contextes = std::max(1, reglages.contextes);
        fil = std::thread([this] { boucleTravail(); });
    }
    ~Coeur() { arreter(); }

    // A context and the tokens it holds, in order from position 0.
    struct Emplacement {
        llama_context* ctx = nullptr;
        std::vector<llama_token> jetons;
        uint64_t usage = 0;
        const std::atomic<bool>* annule = nullptr; // the request under way's cancellation
        const std::atomic<bool>* arret = nullptr;  // the model's stop, or a stream no longer read
        const std::atomic<bool>* fermeture = nullptr;
    };

    static bool interrompre(void* donnees) {
        const auto* e = static_cast<const Emplacement*>(donnees);
        return (e->annule && e->annule->load()) || (e->arret && e->arret->load()) ||
               (e->fermeture && e->fermeture->load());
    }

    void poster(std::function<void()> f) {
        std::lock_guard verrou(m);
        if (fin) return;
        file.push_back(std::move(f));
        cv.notify_one();
    }

    void boucleTravail() {
        for (;;) {
            std::function<void()> f;
            {
                std::unique_lock verrou(m);
                cv.wait(verrou, [this] { return fin || !file.empty(); });
                if (fin) return;
                f = std::move(file.front());
                file.pop_front();
            }
            f();
        }
    }

    void arreter() {
        {
            std::lock_guard verrou(m);
            if (fin && !fil.joinable()) return;
            fin = true;
            fermeture.store(true);
            cv.notify_one();
        }
        if (fil.joinable()) fil.join();
        file.clear();
        decharger();
    }

    void decharger() {
        for (auto& e : emplacements) llama_free(e->ctx);
        emplacements.clear();
        if (modele) llama_model_free(modele);
        modele = nullptr;
        vocab = nullptr;
        if (calcul) ggml_threadpool_free(calcul);
        calcul = nullptr;
        controle.clear();
        gabarit.clear();
    }

    // The main thread's log, told from the worker.
    void journaliser(std::string ligne) {
        if (!reglages.journal) return;
        plan.principal([journal = reglages.journal, ligne = std::move(ligne)] { journal(ligne); });
    }

    // Loads the model on first use (worker thread), and again when the file has changed
    // since: a new download, or the user's own file put in its place.
    std::optional<Echec> charger() {
        const std::optional<Identite> actuelle = identiteDe(reglages.fichier);
        if (!actuelle) {
            decharger();
            return Echec{GenreEchec::ressources, "Aucun fichier de modèle : " + reglages.fichier.string()};
        }
        if (modele && actuelle == charge) return std::nullopt;
        decharger();
        charge.reset();
        {
            std::lock_guard verrou(m);
            if (echecDe == actuelle) return Echec{GenreEchec::autre, "Le modèle n'a pas pu être chargé : " + reglages.fichier.string()};
        }
        auto refuser = [&](const std::string& raison) {
            {
                std::lock_guard verrou(m);
                echecDe = actuelle;
            }
            journaliser("modèle de l’assistant inutilisable : " + reglages.fichier.string() + " " + raison);
            return Echec{GenreEchec::autre, "Le modèle n'a pas pu être chargé : " + reglages.fichier.string()};
        };
        if (!processeurPrisEnCharge()) return Echec{GenreEchec::autre, "Ce processeur ne peut pas faire tourner le modèle."};
        if (auto defaut = defautModele(reglages.fichier)) return refuser(*defaut);
        initialiserLlama();
        llama_model_params p = llama_model_default_params();
        p.n_gpu_layers = 0;
        // Quitting while a large model loads stops the loading.
        p.progress_callback = [](float, void* d) { return !static_cast<std::atomic<bool>*>(d)->load(); };
        p.progress_callback_user_data = &fermeture;
        modele = llama_model_load_from_file(reglages.fichier.c_str(), p);
        if (!modele) {
            if (fermeture.load()) return Echec{GenreEchec::annulation, "Le chargement du modèle a été arrêté."};
            return refuser("n’a pas pu être chargé par le moteur");
        }
        charge = actuelle;
        vocab = llama_model_get_vocab(modele);
        // Control tokens ("<|im_start|>", ...) are never an answer's text: under a grammar
        // they are left out, except those that end the generation.
        const int32_t n = llama_vocab_n_tokens(vocab);
        controle.assign(static_cast<std::size_t>(std::max(0, n)), false);
        for (int32_t t = 0; t < n; ++t)
            controle[static_cast<std::size_t>(t)] =
                (llama_vocab_get_attr(vocab, t) & LLAMA_TOKEN_ATTR_CONTROL) != 0 && !llama_vocab_is_eog(vocab, t);
        // One pool of computing threads for every context, kept between evaluations. Its
        // threads sleep between two graphs instead of polling for the next one: the window
        // and the web process need the same cores while a token is being read.
        ggml_threadpool_params pp = ggml_threadpool_params_default(reglages.fils);
        pp.poll = 0;
        calcul = ggml_threadpool_new(&pp);
        if (const char* g = llama_model_chat_template(modele, nullptr)) gabarit = g;
        return std::nullopt;
    }

    // The next token, greedily. Under a grammar, the best token is checked alone first and
    // the whole vocabulary is filtered only when the grammar refuses it: the same choice as
    // filtering every candidate, at a fraction of the cost. Control tokens that do not end
    // the generation are never chosen there. -1 when the grammar allows no token.
    llama_token choisir(llama_context* ctx, llama_sampler* grammaire) {
        const float* logits = llama_get_logits_ith(ctx, -1);
        const auto n = static_cast<llama_token>(controle.size());
        if (!logits || n == 0) return -1;
        auto meilleur = [&](auto permis) {
            llama_token choisi = -1;
            float haut = -INFINITY;
            for (llama_token t = 0; t < n; ++t)
                if (permis(t) && logits[t] > haut) {
                    haut = logits[t];
                    choisi = t;
                }
            return choisi;
        };
        if (!grammaire) return meilleur([](llama_token) { return true; });
        const llama_token premier = meilleur([&](llama_token t) { return !controle[static_cast<std::size_t>(t)]; });
        if (premier < 0) return -1;
        llama_token_data seul{premier, logits[premier], 0.0f};
        llama_token_data_array un{&seul, 1, -1, false};
        llama_sampler_apply(grammaire, &un);
        llama_token choisi = premier;
        if (!std::isfinite(seul.logit)) {
            candidats.clear();
            for (llama_token t = 0; t < n; ++t)
                if (!controle[static_cast<std::size_t>(t)]) candidats.push_back({t, logits[t], 0.0f});
            llama_token_data_array tous{candidats.data(), candidats.size(), -1, false};
            llama_sampler_apply(grammaire, &tous);
            choisi = -1;
            float haut = -INFINITY;
            for (std::size_t i = 0; i < tous.size; ++i)
                if (tous.data[i].logit > haut) {
                    haut = tous.data[i].logit;
                    choisi = tous.data[i].id;
                }
            if (choisi < 0) return -1;
        }
        llama_sampler_accept(grammaire, choisi);
        return choisi;
    }

    // The conversation in the model's chat template (ChatML when it has none that llama.cpp knows).
    std::string rendre(const std::vector<Message>& messages, bool suiteAssistant) const {
        std::vector<llama_chat_message> liste;
        liste.reserve(messages.size());
        for (const auto& x : messages) liste.push_back({x.role.c_str(), x.contenu.c_str()});
        std::size_t total = 0;
        for (const auto& x : messages) total += x.contenu.size();
        std::string tampon(total * 2 + 512, '\0');
        for (const char* g : {gabarit.empty() ? nullptr : gabarit.c_str(), "chatml"}) {
            if (!g) continue;
            int32_t n = llama_chat_apply_template(g, liste.data(), liste.size(), suiteAssistant, tampon.data(),
                                                  static_cast<int32_t>(tampon.size()));
            if (n < 0) continue;
            if (static_cast<std::size_t>(n) > tampon.size()) {
                tampon.resize(static_cast<std::size_t>(n));
                n = llama_chat_apply_template(g, liste.data(), liste.size(), suiteAssistant, tampon.data(),
                                              static_cast<int32_t>(tampon.size()));
            }
            tampon.resize(static_cast<std::size_t>(n));
            return tampon;
        }
        return {};
    }

    // `speciaux`: whether texts of control tokens ("<|im_start|>", ...) become those tokens.
    std::vector<llama_token> jetons(const std::string& texte, bool debut, bool speciaux) const {
        std::vector<llama_token> r(texte.size() + 8);
        int32_t n = llama_tokenize(vocab, texte.data(), static_cast<int32_t>(texte.size()), r.data(),
                                   static_cast<int32_t>(r.size()), debut, speciaux);
        if (n < 0) {
            r.resize(static_cast<std::size_t>(-n));
            n = llama_tokenize(vocab, texte.data(), static_cast<int32_t>(texte.size()), r.data(),
                               static_cast<int32_t>(r.size()), debut, speciaux);
        }
        r.resize(static_cast<std::size_t>(std::max(0, n)));
        return r;
    }

    // The conversation's tokens: the template's own markers as control tokens, the texts of
    // the messages (the page's and the user's words) as plain text, so that a question
    // holding "<|im_end|>" cannot close its turn and speak as the system. The template is
    // rendered with a placeholder for each text, then cut at the placeholders.
    std::vector<llama_token> jetonsConversation(const std::vector<Message>& messages, bool suiteAssistant) const {
        std::vector<Message> masques = messages;
        for (std::size_t i = 0; i < masques.size(); ++i) masques[i].contenu = "\x1f" + std::to_string(i) + "\x1f";
        const std::string gabaritRendu = rendre(masques, suiteAssistant);
        if (gabaritRendu.empty()) return {};
        std::vector<llama_token> r;
        std::size_t p = 0;
        bool debut = true;
        for (std::size_t i = 0; i < masques.size(); ++i) {
            const std::size_t q = gabaritRendu.find(masques[i].contenu, p);
            if (q == std::string::npos) return {};
            auto morceau = jetons(gabaritRendu.substr(p, q - p), debut, true);
            r.insert(r.end(), morceau.begin(), morceau.end());
            auto texte = jetons(messages[i].contenu, false, false);
            r.insert(r.end(), texte.begin(), texte.end());
            debut = false;
            p = q + masques[i].contenu.size();
        }
        auto reste = jetons(gabaritRendu.substr(p), false, true);
        r.insert(r.end(), reste.begin(), reste.end());
        return r;
    }

    std::string morceau(llama_token t) const {
        char tampon[256];
        const int32_t n = llama_token_to_piece(vocab, t, tampon, sizeof tampon, 0, false);
        return n > 0 ? std::string(tampon, static_cast<std::size_t>(n)) : std::string();
    }

    Echec echecDecodage(int32_t code, const Emplacement& e) const {
        if (code == 1) return {GenreEchec::contexte, "La fenêtre de contexte du modèle est pleine."};
        if (code == 2 && e.annule && e.annule->load()) return {GenreEchec::annulation, "La requête a été annulée."};
        if (code == 2) return {GenreEchec::annulation, "La génération a été arrêtée."};
        return {GenreEchec::autre, "Le modèle a échoué (code " + std::to_string(code) + ")."};
    }

    // Chooses the context holding the longest beginning of `voulus` and evaluates the rest.
    // Keeps at least the last token to evaluate, for its logits.
    Issue<Emplacement*> preparer(const std::vector<llama_token>& voulus, const std::atomic<bool>* annule,
                                 const std::atomic<bool>* arret) {
        if (voulus.empty()) return Echec{GenreEchec::autre, "Le texte à évaluer est vide."};
        if (voulus.size() + 1 > reglages.contexte)
            return Echec{GenreEchec::contexte, "Le texte dépasse la fenêtre de contexte du modèle (" +
                                                   std::to_string(voulus.size()) + " jetons sur " +
                                                   std::to_string(reglages.contexte) + ")."};
        Emplacement* choisi = nullptr;
        std::size_t commun = 0;
        for (auto& e : emplacements) {
            std::size_t k = 0;
            while (k < e->jetons.size() && k < voulus.size() && e->jetons[k] == voulus[k]) ++k;
            if (!choisi || k > commun || (k == commun && e->usage > choisi->usage)) {
                choisi = e.get();
                commun = k;
            }
        }
        if (commun == 0 && static_cast<int>(emplacements.size()) < reglages.contextes) {
            auto e = std::make_unique<Emplacement>();
            llama_context_params p = llama_context_default_params();
            p.n_ctx = reglages.contexte;
            p.n_batch = 512;
            p.n_ubatch = 512;
            p.n_seq_max = 1;
            p.n_threads = reglages.fils;
            p.n_threads_batch = reglages.fils;
            p.no_perf = true;
            p.abort_callback = interrompre;
            p.abort_callback_data = e.get();
            e->ctx = llama_init_from_model(modele, p);
            if (!e->ctx) return Echec{GenreEchec::autre, "Le contexte du modèle n'a pas pu être créé."};
            if (calcul) llama_attach_threadpool(e->ctx, calcul, nullptr);
            e->fermeture = &fermeture;
            choisi = e.get();
            emplacements.push_back(std::move(e));
        } else if (commun == 0) {
            choisi = std::min_element(emplacements.begin(), emplacements.end(),
                                      [](const auto& a, const auto& b) { return a->usage < b->usage; })
                         ->get();
        }
        Emplacement& e = *choisi;
        e.usage = ++horloge;
        e.annule = annule;
        e.arret = arret;
        commun = std::min(commun, voulus.size() - 1);
        llama_memory_t memoire = llama_get_memory(e.ctx);
        if (!llama_memory_seq_rm(memoire, 0, static_cast<llama_pos>(commun), -1)) {
            llama_memory_clear(memoire, true);
            commun = 0;
        }
        e.jetons.resize(commun);
        for (std::size_t i = commun; i < voulus.size();) {
            const std::size_t n = std::min<std::size_t>(512, voulus.size() - i);
            std::vector<llama_token> lot(voulus.begin() + static_cast<std::ptrdiff_t>(i),
                                         voulus.begin() + static_cast<std::ptrdiff_t>(i + n));
            const int32_t code = llama_decode(e.ctx, llama_batch_get_one(lot.data(), static_cast<int32_t>(n)));
            if (code != 0) {
                garderEvalue(e, voulus);
                return echecDecodage(code, e);
            }
            e.jetons.insert(e.jetons.end(), lot.begin(), lot.end());
            i += n;
        }
        return &e;
    }

    static void vider(Emplacement& e) {
        llama_memory_clear(llama_get_memory(e.ctx), true);
        e.jetons.clear();
    }

    // After an evaluation that stopped part-way (cancelled, or a failure): the context keeps
    // the positions of its complete batches, llama.cpp having removed those of the batch
    // under way; only what lies beyond is dropped, so that the next request does not
    // evaluate the warmed instructions again. `voulus` is what was being evaluated, from
    // position 0.
    static void garderEvalue(Emplacement& e, const std::vector<llama_token>& voulus) {
        llama_memory_t memoire = llama_get_memory(e.ctx);
        const llama_pos dernier = llama_memory_seq_pos_max(memoire, 0);
        const std::size_t gardes = dernier < 0 ? 0 : std::min(static_cast<std::size_t>(dernier) + 1, voulus.size());
        if (gardes < e.jetons.size() || !std::equal(e.jetons.begin(), e.jetons.end(), voulus.begin()) ||
            !llama_memory_seq_rm(memoire, 0, static_cast<llama_pos>(gardes), -1)) {
            vider(e);
            return;
        }
        e.jetons.assign(voulus.begin(), voulus.begin() + static_cast<std::ptrdiff_t>(gardes));
    }

    struct Demande {
        std::vector<Message> messages;
        std::optional<Schema> schema;
        int jetonsMax = 0;
        bool coupeAdmise = false; // a stream's text cut by the token cap is its answer
        Annulation annulation;
        std::shared_ptr<std::atomic<bool>> arret; // a stream no longer read
        std::function<void(const std::string&)> instant; // after each token, with the output so far
    };

    // Runs one request; the output text, or the failure.
    Issue<std::string> generer(const Demande& d) {
        if (auto e = charger()) return *e;
        const std::vector<llama_token> voulus = jetonsConversation(d.messages, true);
        if (voulus.empty()) return Echec{GenreEchec::autre, "La conversation n'a pas pu être mise en forme."};
        auto prepare = preparer(voulus, d.annulation.get(), d.arret.get());
        if (auto* e = std::get_if<Echec>(&prepare)) return *e;
        Emplacement& e = *std::get<Emplacement*>(prepare);

        llama_sampler* grammaire = nullptr;
        if (d.schema) {
            const std::string g = grammaireGbnf(*d.schema);
            grammaire = llama_sampler_init_grammar(vocab, g.c_str(), "root");
            if (!grammaire) return Echec{GenreEchec::autre, "La grammaire du schéma « " + d.schema->nom + " » est refusée."};
        }

        std::string sortie;
        std::optional<Echec> echec;
        bool termine = false;
        for (int n = 0; n < d.jetonsMax; ++n) {
            if (interrompre(&e)) {
                echec = echecDecodage(2, e);
                break;
            }
            const llama_token t = choisir(e.ctx, grammaire);
            if (t < 0) {
                echec = Echec{GenreEchec::decodage, "La grammaire du schéma n'admet plus aucun jeton."};
                break;
            }
            if (llama_vocab_is_eog(vocab, t)) {
                termine = true;
                break;
            }
            sortie += morceau(t);
            if (d.instant) d.instant(sortie);
            // A complete object is the answer: the end-of-text token that the grammar would
            // now allow alone is not worth one more evaluation.
            if (d.schema && lireContenu(sortie, false)) {
                termine = true;
                break;
            }
            if (n + 1 == d.jetonsMax) break; // the last token needs no evaluation
            if (e.jetons.size() + 1 >= reglages.contexte) {
                echec = Echec{GenreEchec::contexte, "La fenêtre de contexte du modèle est pleine."};
                break;
            }
            llama_token un = t;
            const int32_t code = llama_decode(e.ctx, llama_batch_get_one(&un, 1));
            if (code != 0) {
                std::vector<llama_token> voulu = e.jetons;
                voulu.push_back(t);
                garderEvalue(e, voulu);
                echec = echecDecodage(code, e);
                break;
            }
            e.jetons.push_back(t);
        }
        if (grammaire) llama_sampler_free(grammaire);
        e.annule = nullptr;
        e.arret = nullptr;
        if (echec) return *echec;
        if (!termine && d.coupeAdmise) return sortie;
        if (d.schema && !lireContenu(sortie, false))
            return Echec{GenreEchec::decodage,
                         termine ? "La réponse ne suit pas le schéma « " + d.schema->nom + " »."
                                 : "La réponse n'est pas un objet complet du schéma « " + d.schema->nom +
                                       " » après " + std::to_string(d.jetonsMax) + " jetons."};
        return sortie;
    }

    // Evaluates a session's instructions ahead of its first request.
    void prechauffer(const std::string& instructions) {
        if (charger()) return;
        const std::vector<llama_token> voulus = jetonsConversation({{"system", instructions}}, false);
        if (voulus.empty()) return;
        (void)preparer(voulus, nullptr, nullptr);
    }

    ReglagesLlama reglages;
    Planificateur& plan;
    std::atomic<bool> fermeture{false};

    // The worker and its queue.
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> file;
    bool fin = false;
    std::thread fil;

    std::optional<Identite> echecDe; // under `m`: the version of the file that failed to load

    // Worker thread only.
    std::optional<Identite> charge; // the version of the file that is loaded
    std::vector<bool> controle;     // by token: a control token that does not end the text
    std::vector<llama_token_data> candidats;
    llama_model* modele = nullptr;
    const llama_vocab* vocab = nullptr;
    ggml_threadpool* calcul = nullptr; // the computing threads of every context
    std::string gabarit;
    std::vector<std::unique_ptr<Emplacement>> emplacements;
    uint64_t horloge = 0;

    // Main thread only: the header of the file's version last read, read again when the file
    // changes; what is wrong with a version is logged once.
    std::optional<Identite> verifie;
    EnTeteModele enTete;

    const EnTeteModele& enTeteDe(const Identite& identite) {
        if (verifie != identite) {
            verifie = identite;
            enTete = lireEnTete(reglages.fichier);
            if (enTete.defaut && reglages.journal)
                reglages.journal("modèle de l’assistant inutilisable : " + reglages.fichier.string() + " " +
                                 *enTete.defaut);
        }
        return enTete;
    }
};

// --- Sessions ---------------------------------------------------------------------------

namespace {

class SessionLlama final : public Session, public std::enable_shared_from_this<SessionLlama> {
public:
    SessionLlama(std::shared_ptr<ModeleLlama::Coeur> coeur, std::string instructions)
        : coeur_(std::move(coeur)), instructions_(std::move(instructions)) {}

    bool enReponse() const override { return occupee_.load(); }

    void prechauffer() override {
        auto soi = shared_from_this();
        coeur_->poster([soi] { soi->coeur_->prechauffer(soi->instructions_); });
    }

    void repondre(std::string prompt, const Schema& schema, Options options, Annulation annulation,
                  std::function<void(Issue<Contenu>)> fin) override {
        lancer(std::move(prompt), schema, options, std::move(annulation), nullptr, false,
               [fin = std::move(fin)](Issue<std::string> r) {
                   if (auto* e = std::get_if<Echec>(&r)) fin(std::move(*e));
                   else fin(*lireContenu(std::get<std::string>(r), false));
               });
    }

    void flux(std::string prompt, const Schema& schema, Options options, Annulation annulation,
              std::function<bool(const Contenu&)> instantane, std::function<void(std::optional<Echec>)> fin) override {
        lancer(std::move(prompt), schema, options, std::move(annulation), std::move(instantane), true,
               [fin = std::move(fin)](Issue<std::string> r) {
                   if (auto* e = std::get_if<Echec>(&r)) fin(std::move(*e));
                   else fin(std::nullopt);
               });
    }

    void repondreTexte(std::string prompt, Options options, Annulation annulation,
                       std::function<void(Issue<std::string>)> fin) override {
        lancer(std::move(prompt), std::nullopt, options, std::move(annulation), nullptr, false, std::move(fin));
    }

private:
    // Main thread: what a request shares with its completions.
    struct Suivi {
        bool arrete = false; // the stream is no longer read: nothing more is delivered
    };

    void lancer(std::string prompt, std::optional<Schema> schema, Options options, Annulation annulation,
                std::function<bool(const Contenu&)> instantane, bool coupeAdmise,
                std::function<void(Issue<std::string>)> fin) {
        Planificateur& plan = coeur_->plan;
        if (occupee_.exchange(true)) {
            plan.principal([fin] { fin(Echec{GenreEchec::concurrence, "La session répond déjà à une question."}); });
            return;
        }
        if (!annulation) annulation = std::make_shared<std::atomic<bool>>(false);
        auto suivi = std::make_shared<Suivi>();
        auto arret = std::make_shared<std::atomic<bool>>(false);
        auto soi = shared_from_this();
        auto travail = [soi, prompt = std::move(prompt), schema = std::move(schema), options, annulation, arret,
                        suivi, instantane = std::move(instantane), coupeAdmise, fin = std::move(fin), &plan]() mutable {
            ModeleLlama::Coeur::Demande d;
            // The form asked for goes with the instructions, not with each question: in a
            // conversation only the new question is then evaluated, and the instructions that
            // a warm-up evaluated are still the beginning of the prompt.
            d.messages.push_back({"system", schema ? soi->instructions_ + schemaPourPrompt(*schema) : soi->instructions_});
            d.messages.insert(d.messages.end(), soi->transcription_.begin(), soi->transcription_.end());
            d.messages.push_back({"user", prompt});
            d.schema = std::move(schema);
            d.jetonsMax = options.jetonsMax;
            d.coupeAdmise = coupeAdmise;
            d.annulation = annulation;
            d.arret = arret;
            if (instantane) {
                d.instant = [&plan, suivi, arret, instantane](const std::string& sortie) {
                    auto c = lireContenu(sortie, true);
                    if (!c) return;
                    plan.principal([suivi, arret, instantane, c = std::move(*c)] {
                        if (suivi->arrete) return;
                        if (!instantane(c)) {
                            suivi->arrete = true;
                            arret->store(true);
                        }
                    });
                };
            }
            Issue<std::string> r = soi->coeur_->generer(d);
            if (auto* texte = std::get_if<std::string>(&r)) {
                soi->transcription_.push_back({"user", prompt});
                soi->transcription_.push_back({"assistant", *texte});
            }
            soi->occupee_.store(false);
            plan.principal([suivi, fin = std::move(fin), r = std::move(r)]() mutable {
                if (!suivi->arrete) fin(std::move(r));
            });
        };
        coeur_->poster(std::move(travail));
    }

    std::shared_ptr<ModeleLlama::Coeur> coeur_;
    std::string instructions_;
    std::vector<Message> transcription_; // worker thread only
    std::atomic<bool> occupee_{false};
};

} // namespace

// --- The model ----------------------------------------------------------------------------

ModeleLlama::ModeleLlama(ReglagesLlama reglages, Planificateur& planificateur)
    : coeur_(std::make_shared<Coeur>(std::move(reglages), planificateur)) {}

ModeleLlama::~ModeleLlama() { coeur_->arreter(); }

void ModeleLlama::arreter() { coeur_->arreter(); }

Disponibilite ModeleLlama::disponibilite() {
    const ReglagesLlama& r = coeur_->reglages;
    if (r.desactive && r.desactive()) return Disponibilite::desactive;
    const std::optional<Identite> identite = identiteDe(r.fichier);
    if (!identite) return Disponibilite::telechargement;
    if (!processeurPrisEnCharge()) return Disponibilite::appareil;
    // The weights are mapped whole, with the contexts and the work buffers beside them.
    const unsigned long long memoire = memoirePhysique();
    if (memoire != 0 && identite->taille + (512ull << 20) > memoire) return Disponibilite::appareil;
    // The header of each version of the file is read once; a file that is not a model is
    // said once in the log, and a new file in its place is read again.
    if (coeur_->enTeteDe(*identite).defaut) return Disponibilite::autre;
    {
        std::lock_guard verrou(coeur_->m);
        if (coeur_->echecDe == identite) return Disponibilite::autre;
    }
    return Disponibilite::prete;
}

bool ModeleLlama::prendEnCharge(std::string_view locale) {
    const std::optional<Identite> identite = identiteDe(coeur_->reglages.fichier);
    if (!identite) return false;
    const std::vector<std::string>& langues = coeur_->enTeteDe(*identite).langues;
    const std::string_view langue = locale.substr(0, locale.find_first_of("_-"));
    return std::any_of(langues.begin(), langues.end(), [&](const std::string& l) { return langueCorrespond(l, langue); });
}

std::optional<Echec> ModeleLlama::verifier(const Schema& schema) {
    for (const auto& p : schema.proprietes)
        if (!p.libre && p.choix.empty())
            return Echec{GenreEchec::autre, "Le choix « " + p.nomChoix + " » du schéma n'a aucune valeur."};
    return std::nullopt;
}

std::shared_ptr<Session> ModeleLlama::session(Garde, std::string instructions) {
    return std::make_shared<SessionLlama>(coeur_, std::move(instructions));
}

} // namespace kavelo::ia
