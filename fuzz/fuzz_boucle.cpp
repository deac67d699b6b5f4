// The repetition check of a streamed answer: any text the model writes, valid UTF-8 or not.

#include <cstdint>
#include <string>

#include "ia.h"
#include "verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view texte(reinterpret_cast<const char*>(data), size);
    const bool une = kavelo::ia::MoteurLocal::boucle(texte);
    // The same text, the same verdict.
    VERIFIER(kavelo::ia::MoteurLocal::boucle(texte) == une);
    // A text of one character is never a loop.
    VERIFIER(!kavelo::ia::MoteurLocal::boucle(texte.substr(0, 1)));
    return 0;
}
