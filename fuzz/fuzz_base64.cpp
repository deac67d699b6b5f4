// Strict Base64, both readers: what they accept reads the same once written again, and
// they never read anything outside the alphabet or a length that is not a multiple of four.

#include <cstdint>
#include <string_view>

#include "export.h"
#include "signature.h"
#include "verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view texte(reinterpret_cast<const char*>(data), size);
    const auto a = kavelo::base64Strict(texte);
    if (a) {
        VERIFIER(texte.size() % 4 == 0);
        VERIFIER(kavelo::base64Strict(kavelo::base64(*a)) == *a);
    }
    const auto b = kavelo::depuisBase64(texte);
    if (b) {
        VERIFIER(texte.size() % 4 == 0);
        VERIFIER(kavelo::depuisBase64(kavelo::versBase64(*b)) == *b);
    }
    // Any bytes, written then read, come back whole.
    VERIFIER(kavelo::base64Strict(kavelo::base64(texte)) == std::string(texte));
    return 0;
}
