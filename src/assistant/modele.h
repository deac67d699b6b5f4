#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavelo::ia {

// The language model as the assistant's logic sees it: a few operations, each answering
// later on the main thread. The llama.cpp adapter (modele_llama) implements them on a
// worker thread; the tests script them.

// Whether the model can run, and why not.
enum class Disponibilite {
    prete,
    appareil,       // the machine cannot run it (not enough memory)
    desactive,      // the user switched the assistant off
    telechargement, // no model file yet
    autre,          // a model file that cannot be used
};

// The safety setting of a session. The local engine has no safety filter: both behave alike.
enum class Garde { defaut, permissive };

// The failure kinds of a model operation.
enum class GenreEchec {
    annulation, // the request was cancelled (its time limit)
    autre,      // a failure that is not a generation failure (loading, memory, ...)
    contexte,   // the prompt does not fit the context window
    ressources, // the model's files are not available
    gardeFou,   // a safety filter stopped the generation
    langue,     // unsupported language or locale
    limite,     // too many requests for now
    concurrence, // the session is already answering
    refus,      // the model refused
    decodage,   // the output is not a complete object of the schema
};

struct Echec {
    GenreEchec genre = GenreEchec::autre;
    std::string description; // the text the page gets as "detail" (cut to 200 characters)
};

// A generation schema: an object whose properties are, in order, each a choice among a
// list of texts or a free text. Every property is always present.
struct ProprieteSchema {
    std::string nom;
    std::string description;   // for the model
    std::string nomChoix;      // the choice's name; empty for a free text
    std::vector<std::string> choix; // the allowed texts, in order (duplicates kept)
    bool libre = false;        // a free text rather than a choice
};

struct Schema {
    std::string nom;
    std::vector<ProprieteSchema> proprietes;
};

// Generated content: the properties that can be read as texts, complete or (in a stream's
// snapshot) partial.
using Contenu = std::map<std::string, std::string, std::less<>>;

// Greedy decoding with at most `jetonsMax` generated tokens.
struct Options {
    int jetonsMax = 0;
};

// Set to cancel the model's work; the operation then fails with GenreEchec::annulation.
using Annulation = std::shared_ptr<std::atomic<bool>>;

template <class T>
using Issue = std::variant<T, Echec>;

// A conversation: its instructions and the transcript of its exchanges. Every completion
// runs once, on the main thread, never before the operation's call returns.
class Session {
public:
    virtual ~Session() = default;
    // Whether the session is still producing a response.
    virtual bool enReponse() const = 0;
    // Loads the model and evaluates the instructions ahead of use; returns at once.
    virtual void prechauffer() = 0;
    // A response that follows the schema.
    virtual void repondre(std::string prompt, const Schema& schema, Options options, Annulation annulation,
                          std::function<void(Issue<Contenu>)> fin) = 0;
    // The same, streamed: `instantane` gets the content generated so far after each step
    // and returns false to stop reading (nothing more is then called); `fin` gets nothing
    // when the response is complete, or the failure.
    virtual void flux(std::string prompt, const Schema& schema, Options options, Annulation annulation,
                      std::function<bool(const Contenu&)> instantane,
                      std::function<void(std::optional<Echec>)> fin) = 0;
    // A plain-text response.
    virtual void repondreTexte(std::string prompt, Options options, Annulation annulation,
                               std::function<void(Issue<std::string>)> fin) = 0;
};

class Modele {
public:
    virtual ~Modele() = default;
    virtual Disponibilite disponibilite() = 0;
    // Whether the model supports the language of a locale such as "fr_CH".
    virtual bool prendEnCharge(std::string_view locale) = 0;
    // Whether a schema can be used for generation; the failure when not.
    virtual std::optional<Echec> verifier(const Schema& schema) = 0;
    virtual std::shared_ptr<Session> session(Garde garde, std::string instructions) = 0;
};

// The main thread's queue: `principal` runs a job later, `apres` runs one after a delay.
class Planificateur {
public:
    virtual ~Planificateur() = default;
    virtual void principal(std::function<void()> f) = 0;
    virtual void apres(std::chrono::milliseconds delai, std::function<void()> f) = 0;
};

// The GLib main context's queue (callable from any thread for `principal`).
class PlanificateurGlib final : public Planificateur {
public:
    void principal(std::function<void()> f) override;
    void apres(std::chrono::milliseconds delai, std::function<void()> f) override;
};

} // namespace kavelo::ia
