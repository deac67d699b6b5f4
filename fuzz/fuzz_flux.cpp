// The update feed, its signature comment, the addresses it gives and the versions it
// names: any bytes from the network.

#include <cstdint>
#include <string>

#include <glib.h>

#include "flux.h"
#include "signature.h"
#include "verifier.h"
#include "versions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view texte(reinterpret_cast<const char*>(data), size);
    (void)kavelo::separerSignatureFlux(texte);
    // A scheme is read whatever its case ("HTTPS://" is https, for libcurl too).
    if (kavelo::adresseAcceptee(texte)) {
        const std::string t(texte); // NUL-terminated
        VERIFIER(g_ascii_strncasecmp(t.c_str(), "https://", 8) == 0 || g_ascii_strncasecmp(t.c_str(), "http://", 7) == 0);
    }
    std::string erreur;
    if (auto elements = kavelo::lireFlux(texte, erreur)) {
        if (auto choix = kavelo::choisirMiseAJour(*elements, "5")) VERIFIER(kavelo::plusAncienne("5", choix->version));
    }
    // Two versions from the same bytes: the order is strict and never says both ways.
    const size_t milieu = texte.size() / 2;
    const auto a = texte.substr(0, milieu), b = texte.substr(milieu);
    VERIFIER(!(kavelo::plusAncienne(a, b) && kavelo::plusAncienne(b, a)));
    VERIFIER(!kavelo::plusAncienne(a, a));
    return 0;
}
