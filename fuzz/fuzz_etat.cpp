// The state check and the JavaScript literal of the state text: any bytes.

#include <cstdint>
#include <string_view>

#include "etat.h"
#include "verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view texte(reinterpret_cast<const char*>(data), size);
    (void)kavelo::etatValide(texte);
    if (auto l = kavelo::litteralJS(texte)) {
        // One string literal, closed where it ends: nothing after it can run.
        VERIFIER(l->size() >= 2 && l->front() == '"' && l->back() == '"');
        for (size_t i = 1; i + 1 < l->size(); ++i) {
            const char c = (*l)[i];
            VERIFIER(c != '\n' && c != '\r');
            if (c == '\\') ++i;
            else VERIFIER(c != '"');
        }
    }
    return 0;
}
