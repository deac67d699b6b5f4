#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "modele.h"

namespace kavelo::ia {

struct ReglagesLlama {
    std::filesystem::path fichier;     // the GGUF model file
    std::function<bool()> desactive;   // whether the user switched the assistant off; may be empty
    int fils = 0;                      // threads; 0: as this machine allows (filsDeLaMachine)
    uint32_t contexte = 4096;          // tokens of each context (KV cache)
    int contextes = 3;                 // contexts kept, each with the tokens it evaluated last
    // Told, on the main thread, once for each version of the file that cannot be used: the
    // log line's text. May be empty.
    std::function<void(const std::string&)> journal;
};

// The model operations on llama.cpp. One worker thread loads the model (at the first
// request or warm-up) and runs every request in turn; completions come back through the
// planner's main queue. Each request's prompt is the session's instructions and transcript
// in the model's chat template plus the new question: the context that already holds the
// longest beginning of it is chosen, and only the rest is evaluated, so the fixed
// instructions of understanding and the conversation of an answering session are not
// evaluated again. Schemas become GBNF grammars; decoding is greedy; cancellation goes
// through llama.cpp's abort callback.
class ModeleLlama final : public Modele {
public:
    ModeleLlama(ReglagesLlama reglages, Planificateur& planificateur);
    ~ModeleLlama() override;
    ModeleLlama(const ModeleLlama&) = delete;
    ModeleLlama& operator=(const ModeleLlama&) = delete;

    Disponibilite disponibilite() override;
    bool prendEnCharge(std::string_view locale) override;
    std::optional<Echec> verifier(const Schema& schema) override;
    std::shared_ptr<Session> session(Garde garde, std::string instructions) override;
    // Stops the work under way and the worker, and frees the model; what was asked and not
    // answered is never answered. The destructor does it too.
    void arreter();

    struct Coeur;

private:
    std::shared_ptr<Coeur> coeur_;
};

// The languages a GGUF file declares ("general.languages"), read without loading it.
std::vector<std::string> languesDeclarees(const std::filesystem::path& fichier);

// Why a file is not a model llama.cpp can load, in French ("n’est pas un fichier GGUF", "est
// tronqué", ...); nothing when its header, metadata and tensor table hold together and its
// tensors' data lies within the file. Reads the header only.
std::optional<std::string> defautModele(const std::filesystem::path& fichier);

} // namespace kavelo::ia
