#pragma once

// Writes a small random-weight model of the "llama" architecture as a GGUF file, with
// ggml's gguf writer: a byte-level vocabulary (the 256 bytes in GPT-2's byte-to-character
// mapping, no merges, so any UTF-8 text is covered) and one end-of-text token.

#include <cmath>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <ggml.h>
#include <gguf.h>

namespace kavelo::test {

struct FormeModele {
    uint32_t embd = 64;
    uint32_t couches = 2;
    uint32_t ff = 128;
    uint32_t tetes = 4;
    uint32_t contexte = 4096;
    float echelle = 0.5f;       // standard deviation of the random weights
    std::map<int, float> biais; // a push towards some tokens (by id): the first dimension of
                                // every embedding is a constant that the output row reads
    std::vector<std::string> langues;
    std::vector<std::string> speciaux; // control tokens after "<|endoftext|>", such as "<|im_end|>"
    ggml_type type = GGML_TYPE_F32;
    // The vocabulary's whole size, as a real model's (151,936 for Qwen2): the tokens past the
    // bytes and the control tokens are words that the tokenizer never makes (no merges),
    // candidates that sampling and grammars still weigh at every step. 0: none.
    uint32_t vocabulaire = 0;
    bool plongementsDuType = false; // the embeddings and the output in `type` as well
};

constexpr int jetonFinTexte = 256;

// The character GPT-2's byte-level vocabulary writes for a byte, as UTF-8.
inline std::string caractereOctet(int b) {
    int n = 0;
    int cp;
    if ((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255)) {
        cp = b;
    } else {
        for (int x = 0; x < b; ++x)
            if (!((x >= 33 && x <= 126) || (x >= 161 && x <= 172) || (x >= 174 && x <= 255))) ++n;
        cp = 256 + n;
    }
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

inline bool ecrireModeleMinuscule(const std::filesystem::path& chemin, unsigned graine, const FormeModele& f = {}) {
    const int64_t vocab = std::max<int64_t>(257 + static_cast<int64_t>(f.speciaux.size()), f.vocabulaire);
    const int64_t embd = f.embd;
    const int64_t ff = f.ff;
    std::mt19937 alea(graine);
    std::normal_distribution<float> normale(0.0f, f.echelle);

    gguf_context* g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", "llama");
    gguf_set_val_str(g, "general.name", "kavelo-minuscule");
    if (!f.langues.empty()) {
        std::vector<const char*> l;
        for (const auto& x : f.langues) l.push_back(x.c_str());
        gguf_set_arr_str(g, "general.languages", l.data(), l.size());
    }
    gguf_set_val_u32(g, "llama.context_length", f.contexte);
    gguf_set_val_u32(g, "llama.embedding_length", f.embd);
    gguf_set_val_u32(g, "llama.block_count", f.couches);
    gguf_set_val_u32(g, "llama.feed_forward_length", f.ff);
    gguf_set_val_u32(g, "llama.attention.head_count", f.tetes);
    gguf_set_val_u32(g, "llama.attention.head_count_kv", f.tetes);
    gguf_set_val_f32(g, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
    gguf_set_val_u32(g, "llama.rope.dimension_count", f.embd / f.tetes);
    gguf_set_val_u32(g, "llama.vocab_size", static_cast<uint32_t>(vocab));
    gguf_set_val_u32(g, "general.file_type", f.type == GGML_TYPE_F32 ? 0u : f.type == GGML_TYPE_F16 ? 1u : 7u);

    gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
    gguf_set_val_str(g, "tokenizer.ggml.pre", "default");
    std::vector<std::string> textes;
    for (int b = 0; b < 256; ++b) textes.push_back(caractereOctet(b));
    textes.emplace_back("<|endoftext|>");
    textes.insert(textes.end(), f.speciaux.begin(), f.speciaux.end());
    while (static_cast<int64_t>(textes.size()) < vocab) textes.push_back("mot" + std::to_string(textes.size()));
    std::vector<const char*> jetons;
    for (const auto& t : textes) jetons.push_back(t.c_str());
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", jetons.data(), jetons.size());
    std::vector<int32_t> types(256, 1);
    types.resize(257 + f.speciaux.size(), 3);
    types.resize(static_cast<std::size_t>(vocab), 1);
    gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
    gguf_set_arr_str(g, "tokenizer.ggml.merges", nullptr, 0); // no merges: one token per byte
    gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", jetonFinTexte);
    gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", jetonFinTexte);
    gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", false);

    struct Tenseur {
        std::string nom;
        int64_t ne0, ne1;
        std::vector<float> valeurs;
    };
    std::vector<Tenseur> tenseurs;
    auto ajouter = [&](std::string nom, int64_t ne0, int64_t ne1, float constante = NAN) {
        Tenseur t{std::move(nom), ne0, ne1, std::vector<float>(static_cast<std::size_t>(ne0 * ne1))};
        for (auto& v : t.valeurs) v = std::isnan(constante) ? normale(alea) : constante;
        tenseurs.push_back(std::move(t));
        return &tenseurs.back();
    };
    tenseurs.reserve(3 + 9 * f.couches);
    Tenseur* plongement = ajouter("token_embd.weight", embd, vocab);
    const bool biais = !f.biais.empty();
    if (biais)
        for (int64_t t = 0; t < vocab; ++t) plongement->valeurs[static_cast<std::size_t>(t * embd)] = 8.0f;
    ajouter("output_norm.weight", embd, 1, 1.0f);
    Tenseur* sortie = ajouter("output.weight", embd, vocab);
    if (biais) {
        for (int64_t t = 0; t < vocab; ++t) {
            auto it = f.biais.find(static_cast<int>(t));
            sortie->valeurs[static_cast<std::size_t>(t * embd)] = it == f.biais.end() ? 0.0f : it->second;
        }
    }
    for (uint32_t i = 0; i < f.couches; ++i) {
        const std::string b = "blk." + std::to_string(i) + ".";
        ajouter(b + "attn_norm.weight", embd, 1, 1.0f);
        ajouter(b + "attn_q.weight", embd, embd);
        ajouter(b + "attn_k.weight", embd, embd);
        ajouter(b + "attn_v.weight", embd, embd);
        ajouter(b + "attn_output.weight", embd, embd);
        ajouter(b + "ffn_norm.weight", embd, 1, 1.0f);
        ajouter(b + "ffn_gate.weight", embd, ff);
        ajouter(b + "ffn_down.weight", ff, embd);
        ajouter(b + "ffn_up.weight", embd, ff);
    }

    std::size_t octets = 0;
    for (const auto& t : tenseurs) octets += t.valeurs.size() * sizeof(float) + 1024;
    ggml_init_params p{};
    p.mem_size = octets + tenseurs.size() * ggml_tensor_overhead() + (1 << 20);
    p.mem_buffer = nullptr;
    p.no_alloc = false;
    ggml_context* ctx = ggml_init(p);
    for (const auto& t : tenseurs) {
        // Vectors (norms) and the embeddings stay in F32; matrices take the chosen type.
        const bool matrice =
            t.ne1 > 1 && (f.plongementsDuType || (t.nom != "token_embd.weight" && t.nom != "output.weight"));
        const ggml_type type = matrice ? f.type : GGML_TYPE_F32;
        ggml_tensor* x = ggml_new_tensor_2d(ctx, type, t.ne0, t.ne1);
        ggml_set_name(x, t.nom.c_str());
        if (type == GGML_TYPE_F32) {
            std::memcpy(x->data, t.valeurs.data(), t.valeurs.size() * sizeof(float));
        } else {
            ggml_quantize_chunk(type, t.valeurs.data(), x->data, 0, t.ne1, t.ne0, nullptr);
        }
        gguf_add_tensor(g, x);
    }
    const bool ok = gguf_write_to_file(g, chemin.c_str(), false);
    ggml_free(ctx);
    gguf_free(g);
    return ok;
}

} // namespace kavelo::test
