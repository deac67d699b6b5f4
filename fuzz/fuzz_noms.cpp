// Safe names and free file names: whatever the page names a file, it stays in its folder
// (the safe name is one file name; a free name never leads out of its folder).

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "dossiers.h"
#include "texte.h"
#include "verifier.h"

namespace {

struct HorlogeFixe final : kavelo::Horloge {
    kavelo::Instant maintenant() const override { return kavelo::Instant{}; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view texte(reinterpret_cast<const char*>(data), size);
    const std::string sur = kavelo::nomSur(texte);
    VERIFIER(!sur.empty());
    VERIFIER(sur.find('/') == std::string::npos && sur.find('\0') == std::string::npos);
    VERIFIER(sur != "." && sur != "..");

    static const HorlogeFixe horloge;
    for (const std::string& nom : {std::string(texte), sur}) {
        auto f = kavelo::fichierLibre(dossierFuzz(), nom, "pdf", horloge);
        if (!f) {
            VERIFIER(nom != sur); // a safe name always has a place
            continue;
        }
        // Inside the folder, never the folder itself nor above it.
        const std::string normal = f->lexically_normal().string(), limite = dossierFuzz().string() + "/";
        VERIFIER(normal.size() > limite.size() && normal.compare(0, limite.size(), limite) == 0);
    }
    return 0;
}
