// The model operations on llama.cpp: one worker thread, a few contexts that keep what they
// evaluated, GBNF grammars, greedy decoding, token-by-token streaming and cancellation.

#include "modele_llama.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <ggml-cpu.h>
#include <gguf.h>
#include <llama.h>

#include "schema.h"

namespace kavelo::ia {

namespace fs = std::filesystem;

namespace {

struct Message {
    std::string role;
    std::string contenu;
};

void silence(ggml_log_level, const char*, void*) {}

void initialiserLlama() {
    static std::once_flag fait;
    std::call_once(fait, [] {
        llama_log_set(silence, nullptr);
        llama_backend_init();
    });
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

std::vector<std::string> languesDeclarees(const fs::path& fichier) {
    std::vector<std::string> r;
    gguf_init_params p{};
    p.no_alloc = true;
    p.ctx = nullptr;
    gguf_context* g = gguf_init_from_file(fichier.c_str(), p);
    if (!g) return r;
    const int64_t cle = gguf_find_key(g, "general.languages");
    if (cle >= 0 && gguf_get_kv_type(g, cle) == GGUF_TYPE_ARRAY && gguf_get_arr_type(g, cle) == GGUF_TYPE_STRING) {
        const size_t n = gguf_get_arr_n(g, cle);
        for (size_t i = 0; i < n; ++i) r.emplace_back(gguf_get_arr_str(g, cle, i));
    }
    gguf_free(g);
    return r;
}

// --- The worker's side ------------------------------------------------------------------

struct ModeleLlama::Coeur {
    Coeur(ReglagesLlama r, Planificateur& p) : reglages(std::move(r)), plan(p) {
        if (reglages.fils <= 0) reglages.fils = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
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
        for (auto& e : emplacements) llama_free(e->ctx);
        emplacements.clear();
        if (modele) llama_model_free(modele);
        modele = nullptr;
        if (calcul) ggml_threadpool_free(calcul);
        calcul = nullptr;
    }

    // Loads the model on first use (worker thread).
    std::optional<Echec> charger() {
        if (modele) return std::nullopt;
        std::error_code ec;
        if (!fs::is_regular_file(reglages.fichier, ec))
            return Echec{GenreEchec::ressources, "Aucun fichier de modèle : " + reglages.fichier.string()};
        initialiserLlama();
        llama_model_params p = llama_model_default_params();
        p.n_gpu_layers = 0;
        modele = llama_model_load_from_file(reglages.fichier.c_str(), p);
        if (!modele) {
            echecChargement.store(true);
            return Echec{GenreEchec::autre, "Le modèle n'a pas pu être chargé : " + reglages.fichier.string()};
        }
        vocab = llama_model_get_vocab(modele);
        // One pool of computing threads for every context, kept between evaluations: its
        // threads wait for the next token's graph by polling briefly rather than being made
        // again for each one, as llama.cpp's own tools do.
        ggml_threadpool_params pp = ggml_threadpool_params_default(reglages.fils);
        calcul = ggml_threadpool_new(&pp);
        if (const char* g = llama_model_chat_template(modele, nullptr)) gabarit = g;
        return std::nullopt;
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
                vider(e);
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

    struct Demande {
        std::vector<Message> messages;
        std::optional<Schema> schema;
        int jetonsMax = 0;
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

        llama_sampler* chaine = llama_sampler_chain_init(llama_sampler_chain_default_params());
        if (d.schema) {
            const std::string g = grammaireGbnf(*d.schema);
            llama_sampler* grammaire = llama_sampler_init_grammar(vocab, g.c_str(), "root");
            if (!grammaire) {
                llama_sampler_free(chaine);
                return Echec{GenreEchec::autre, "La grammaire du schéma « " + d.schema->nom + " » est refusée."};
            }
            llama_sampler_chain_add(chaine, grammaire);
        }
        llama_sampler_chain_add(chaine, llama_sampler_init_greedy());

        std::string sortie;
        std::optional<Echec> echec;
        bool termine = false;
        for (int n = 0; n < d.jetonsMax; ++n) {
            if (interrompre(&e)) {
                echec = echecDecodage(2, e);
                break;
            }
            const llama_token t = llama_sampler_sample(chaine, e.ctx, -1);
            if (llama_vocab_is_eog(vocab, t)) {
                termine = true;
                break;
            }
            sortie += morceau(t);
            if (d.instant) d.instant(sortie);
            if (n + 1 == d.jetonsMax) break; // the last token needs no evaluation
            if (e.jetons.size() + 1 >= reglages.contexte) {
                echec = Echec{GenreEchec::contexte, "La fenêtre de contexte du modèle est pleine."};
                break;
            }
            llama_token un = t;
            const int32_t code = llama_decode(e.ctx, llama_batch_get_one(&un, 1));
            if (code != 0) {
                vider(e);
                echec = echecDecodage(code, e);
                break;
            }
            e.jetons.push_back(t);
        }
        llama_sampler_free(chaine);
        e.annule = nullptr;
        e.arret = nullptr;
        if (echec) return *echec;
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
    std::atomic<bool> echecChargement{false};
    std::atomic<bool> fermeture{false};

    // The worker and its queue.
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> file;
    bool fin = false;
    std::thread fil;

    // Worker thread only.
    llama_model* modele = nullptr;
    const llama_vocab* vocab = nullptr;
    ggml_threadpool* calcul = nullptr; // the computing threads of every context
    std::string gabarit;
    std::vector<std::unique_ptr<Emplacement>> emplacements;
    uint64_t horloge = 0;

    // Main thread only: the languages the file declares, by its size and time.
    std::optional<std::pair<uintmax_t, fs::file_time_type>> languesDe;
    std::vector<std::string> langues;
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
        lancer(std::move(prompt), schema, options, std::move(annulation), nullptr,
               [fin = std::move(fin)](Issue<std::string> r) {
                   if (auto* e = std::get_if<Echec>(&r)) fin(std::move(*e));
                   else fin(*lireContenu(std::get<std::string>(r), false));
               });
    }

    void flux(std::string prompt, const Schema& schema, Options options, Annulation annulation,
              std::function<bool(const Contenu&)> instantane, std::function<void(std::optional<Echec>)> fin) override {
        lancer(std::move(prompt), schema, options, std::move(annulation), std::move(instantane),
               [fin = std::move(fin)](Issue<std::string> r) {
                   if (auto* e = std::get_if<Echec>(&r)) fin(std::move(*e));
                   else fin(std::nullopt);
               });
    }

    void repondreTexte(std::string prompt, Options options, Annulation annulation,
                       std::function<void(Issue<std::string>)> fin) override {
        lancer(std::move(prompt), std::nullopt, options, std::move(annulation), nullptr, std::move(fin));
    }

private:
    // Main thread: what a request shares with its completions.
    struct Suivi {
        bool arrete = false; // the stream is no longer read: nothing more is delivered
    };

    void lancer(std::string prompt, std::optional<Schema> schema, Options options, Annulation annulation,
                std::function<bool(const Contenu&)> instantane, std::function<void(Issue<std::string>)> fin) {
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
                        suivi, instantane = std::move(instantane), fin = std::move(fin), &plan]() mutable {
            ModeleLlama::Coeur::Demande d;
            // The form asked for goes with the instructions, not with each question: in a
            // conversation only the new question is then evaluated, and the instructions that
            // a warm-up evaluated are still the beginning of the prompt.
            d.messages.push_back({"system", schema ? soi->instructions_ + schemaPourPrompt(*schema) : soi->instructions_});
            d.messages.insert(d.messages.end(), soi->transcription_.begin(), soi->transcription_.end());
            d.messages.push_back({"user", prompt});
            d.schema = std::move(schema);
            d.jetonsMax = options.jetonsMax;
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

Disponibilite ModeleLlama::disponibilite() {
    const ReglagesLlama& r = coeur_->reglages;
    if (r.desactive && r.desactive()) return Disponibilite::desactive;
    std::error_code ec;
    if (!fs::is_regular_file(r.fichier, ec)) return Disponibilite::telechargement;
    const uintmax_t taille = fs::file_size(r.fichier, ec);
    if (ec) return Disponibilite::telechargement;
    // The weights are mapped whole, with the contexts and the work buffers beside them.
    const unsigned long long memoire = memoirePhysique();
    if (memoire != 0 && taille + (512ull << 20) > memoire) return Disponibilite::appareil;
    if (coeur_->echecChargement.load()) return Disponibilite::autre;
    return Disponibilite::prete;
}

bool ModeleLlama::prendEnCharge(std::string_view locale) {
    const fs::path& f = coeur_->reglages.fichier;
    std::error_code ec;
    const uintmax_t taille = fs::file_size(f, ec);
    if (ec) return false;
    const auto date = fs::last_write_time(f, ec);
    if (ec) return false;
    if (!coeur_->languesDe || coeur_->languesDe->first != taille || coeur_->languesDe->second != date) {
        coeur_->langues = languesDeclarees(f);
        coeur_->languesDe = std::pair(taille, date);
    }
    const std::string_view langue = locale.substr(0, locale.find_first_of("_-"));
    return std::any_of(coeur_->langues.begin(), coeur_->langues.end(),
                       [&](const std::string& l) { return langueCorrespond(l, langue); });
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
