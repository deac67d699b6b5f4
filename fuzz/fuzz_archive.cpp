// The update archive's installation: any bytes in place of a verified archive. Whatever
// they hold, the install folder ends with either its old content untouched or a whole new
// version (the mark and the program), and nothing is written outside it or left beside it.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "installation.h"
#include "verifier.h"

namespace fs = std::filesystem;

namespace {

std::string lire(const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void ecrire(const fs::path& f, const std::string& octets) { std::ofstream(f, std::ios::binary) << octets; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path racine = dossierFuzz() / "maj";
    const fs::path parent = racine / "programmes";
    const fs::path dossier = parent / "Kavelo";
    const fs::path archive = racine / "archive";
    std::error_code ec;
    fs::remove_all(racine, ec);
    fs::create_directories(dossier);
    ecrire(dossier / kavelo::kMarqueInstallation, "ancienne\n");
    ecrire(dossier / "kavelo", "ancien programme");
    fs::permissions(dossier / "kavelo", fs::perms::owner_all);
    ecrire(archive, std::string(reinterpret_cast<const char*>(data), size));

    const std::string erreur = kavelo::installerArchive(archive, dossier);
    if (erreur.empty()) {
        VERIFIER(fs::is_regular_file(dossier / kavelo::kMarqueInstallation));
        VERIFIER(fs::is_regular_file(dossier / "kavelo"));
    } else {
        VERIFIER(lire(dossier / "kavelo") == "ancien programme");
        VERIFIER(lire(dossier / kavelo::kMarqueInstallation) == "ancienne\n");
    }
    // Beside the folder and around it, nothing new: the archive, the install folder, and
    // the folders made above.
    size_t aCote = 0;
    for (const auto& e : fs::directory_iterator(parent)) {
        VERIFIER(e.path() == dossier);
        ++aCote;
    }
    VERIFIER(aCote == 1);
    size_t autour = 0;
    for (const auto& e : fs::directory_iterator(racine)) {
        VERIFIER(e.path() == parent || e.path() == archive);
        ++autour;
    }
    VERIFIER(autour == 2);
    size_t auDessus = 0;
    for (const auto& e : fs::directory_iterator(dossierFuzz())) {
        VERIFIER(e.path() == racine || e.path() == ressourcesFuzz());
        ++auDessus;
    }
    VERIFIER(auDessus == 2);
    return 0;
}
