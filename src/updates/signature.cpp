#include "signature.h"

#include <sodium.h>

#include <vector>

namespace kavelo {

namespace {

constexpr std::string_view kDebutSignature = "<!-- signature-ed25519:";
constexpr std::string_view kFinCommentaire = "-->";

bool sodiumPret() {
    static const bool pret = sodium_init() >= 0;
    return pret;
}

bool blanc(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view sansBlancs(std::string_view s) {
    while (!s.empty() && blanc(s.front())) s.remove_prefix(1);
    while (!s.empty() && blanc(s.back())) s.remove_suffix(1);
    return s;
}

} // namespace

std::optional<std::string> depuisBase64(std::string_view texte) {
    if (!sodiumPret()) return std::nullopt;
    // Padding is required: the length is a multiple of 4.
    if (texte.size() % 4 != 0) return std::nullopt;
    std::string octets(texte.size() / 4 * 3, '\0');
    std::size_t n = 0;
    const char* fin = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(octets.data()), octets.size(), texte.data(),
                          texte.size(), nullptr, &n, &fin, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    if (fin != texte.data() + texte.size()) return std::nullopt;
    octets.resize(n);
    return octets;
}

std::string versBase64(std::string_view octets) {
    if (!sodiumPret()) return {};
    std::string texte(sodium_base64_ENCODED_LEN(octets.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(texte.data(), texte.size(), reinterpret_cast<const unsigned char*>(octets.data()),
                      octets.size(), sodium_base64_VARIANT_ORIGINAL);
    texte.resize(texte.size() - 1); // the terminating zero
    return texte;
}

bool signatureValide(std::string_view octets, std::string_view signatureBase64, std::string_view cleBase64) {
    if (!sodiumPret()) return false;
    const std::optional<std::string> signature = depuisBase64(sansBlancs(signatureBase64));
    const std::optional<std::string> cle = depuisBase64(sansBlancs(cleBase64));
    if (!signature || signature->size() != crypto_sign_BYTES) return false;
    if (!cle || cle->size() != crypto_sign_PUBLICKEYBYTES) return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                       reinterpret_cast<const unsigned char*>(octets.data()), octets.size(),
                                       reinterpret_cast<const unsigned char*>(cle->data())) == 0;
}

std::optional<FluxSigne> separerSignatureFlux(std::string_view texte) {
    const std::string_view utile = sansBlancs(texte);
    if (utile.size() < kFinCommentaire.size() || utile.substr(utile.size() - kFinCommentaire.size()) != kFinCommentaire)
        return std::nullopt;
    const std::size_t debut = utile.rfind(kDebutSignature);
    if (debut == std::string_view::npos) return std::nullopt;
    const std::size_t valeur = debut + kDebutSignature.size();
    const std::string_view signature =
        sansBlancs(utile.substr(valeur, utile.size() - kFinCommentaire.size() - valeur));
    if (signature.empty()) return std::nullopt;
    return FluxSigne{texte.substr(0, static_cast<std::size_t>(utile.data() - texte.data()) + debut), signature};
}

} // namespace kavelo
