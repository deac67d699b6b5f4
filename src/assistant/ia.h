#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "modele.h"
#include "valeur.h"

namespace kavelo::ia {

// A reply to the page: a dictionary of texts, flags and whole numbers.
using Resultat = Valeur::Dictionnaire;
using Fin = std::function<void(Resultat)>;

// The engine: availability, the conversation sessions, the guarded requests with their
// time limit and single reply, understanding ("comprendre") and answering ("repondre").
// Everything runs on the main thread; the model works elsewhere.
class MoteurLocal {
public:
    MoteurLocal(Modele& modele, Planificateur& planificateur);
    ~MoteurLocal();
    MoteurLocal(const MoteurLocal&) = delete;
    MoteurLocal& operator=(const MoteurLocal&) = delete;

    // The engine's dispatch; `fin` runs exactly once, on the main thread.
    void traiter(const std::string& type, const Valeur& d, Fin fin);
    Resultat etat();
    static std::string nomErreur(const Echec& e);

    // The texts given to the model.
    static const std::string_view consigneComprendre;
    static std::string consigneRepondre(std::string_view langue, std::string_view resume);
    static std::string promptComprendre(const Valeur& d);
    static Schema schemaComprehension(const Valeur& d);
    static Schema schemaReponse();
    // Whether a text being generated has started to repeat itself.
    static bool boucle(std::string_view texte);

    // Called when the page asks for a warm-up while there is no model file yet (the shell
    // then fetches the default one); the reply stays {"erreur": "indisponible"}.
    void poserSurModeleAbsent(std::function<void()> f) { surModeleAbsent_ = std::move(f); }

    // The conversation keys that have a session (for tests and logs).
    std::size_t nombreSessions() const { return sessions_.size(); }
    bool aSession(const std::string& conv) const { return sessions_.count(conv) != 0; }

private:
    struct Entree {
        std::shared_ptr<Session> session;
        std::size_t empreinte = 0;
    };
    using Suite = std::function<void(Issue<Resultat>)>;

    void requeteGardee(const std::string& type, const Valeur& d, Fin fin);
    void comprendre(const Valeur& d, Annulation annulation, Suite suite);
    void repondre(const Valeur& d, const Annulation& annulation, Suite suite);
    void lireFlux(const std::shared_ptr<Session>& session, std::string prompt, const std::string& conv,
                  const Annulation& annulation, std::function<void(Issue<Resultat>)> suite);

    Modele& modele_;
    Planificateur& planificateur_;
    std::map<std::string, Entree, std::less<>> sessions_;
    std::function<void()> surModeleAbsent_;
    // Completions check this before touching the engine (the engine of a test may go first).
    std::shared_ptr<bool> vivant_ = std::make_shared<bool>(true);
};

// The front: every "ia" message of the page comes here. Without an engine (a build without
// the model library) it says why at once.
class IALocale {
public:
    explicit IALocale(MoteurLocal* moteur) : moteur_(moteur) {}
    void traiter(const Valeur& d, Fin fin);

private:
    MoteurLocal* moteur_; // borrowed; absent when the build has no engine
};

} // namespace kavelo::ia
