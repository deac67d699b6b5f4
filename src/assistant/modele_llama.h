#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "modele.h"

namespace kavelo::ia {

struct ReglagesLlama {
    std::filesystem::path fichier;     // the GGUF model file
    std::function<bool()> desactive;   // whether the user switched the assistant off; may be empty
    int fils = 0;                      // threads; 0: one per processor
    uint32_t contexte = 4096;          // tokens of each context (KV cache)
    int contextes = 3;                 // contexts kept, each with the tokens it evaluated last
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

    struct Coeur;

private:
    std::shared_ptr<Coeur> coeur_;
};

// The languages a GGUF file declares ("general.languages"), read without loading it.
std::vector<std::string> languesDeclarees(const std::filesystem::path& fichier);

} // namespace kavelo::ia
