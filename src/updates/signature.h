#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavelo {

// Ed25519 signatures, as the update feed and its archives carry them: the signature and
// the public key in standard Base64 (with padding), 64 and 32 bytes once decoded.

// Whether `signature` is a valid signature of `octets` by the key. False for anything that
// does not decode to exactly the right length, for an empty key and for a library that
// cannot start.
bool signatureValide(std::string_view octets, std::string_view signatureBase64, std::string_view cleBase64);

// Strict standard Base64 (padding required, no other character, not even spaces).
std::optional<std::string> depuisBase64(std::string_view texte);
std::string versBase64(std::string_view octets);

// The signed form of the update feed: the feed's bytes followed by one last comment
// "<!-- signature-ed25519: BASE64 -->" and nothing after it but white space. The signature
// covers every byte before "<!--" of that comment.
struct FluxSigne {
    std::string_view corps;
    std::string_view signature;
};
std::optional<FluxSigne> separerSignatureFlux(std::string_view texte);

} // namespace kavelo
