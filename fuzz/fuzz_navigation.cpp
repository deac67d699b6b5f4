// Navigation decisions and links leaving the application: only http, https and mailto
// ever leave, and only the resource folder's own files ever load.

#include <cstdint>
#include <filesystem>
#include <string>

#include "navigation.h"
#include "pont.h"
#include "verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string url(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto cible = static_cast<kavelo::Cible>(data[0] % 4);
    const auto d = kavelo::deciderNavigation(url, (data[0] & 4) != 0, (data[0] & 8) != 0, cible, ressourcesFuzz());
    if (d == kavelo::Decision::Autoriser && url.rfind("file:", 0) == 0)
        VERIFIER(kavelo::estDansLApp(url, ressourcesFuzz()));

    static const std::vector<std::string> confiance = kavelo::hotesDeConfiance("kavelo.app;aide.kavelo.app");
    const auto lien = kavelo::evaluerOuverture(url, confiance);
    if (lien.ouverture != kavelo::Ouverture::Refuser) {
        VERIFIER(lien.url.rfind("http://", 0) == 0 || lien.url.rfind("https://", 0) == 0 ||
                 lien.url.rfind("mailto:", 0) == 0);
        VERIFIER(lien.url.find_first_of(std::string("\n\r\0", 3)) == std::string::npos);
    }
    (void)kavelo::texteConfirmation(url);
    return 0;
}
