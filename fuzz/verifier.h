#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

// A folder of the run's own, made once ("resources" inside it for the bridge's checks).
inline const std::filesystem::path& dossierFuzz() {
    static const std::filesystem::path d = [] {
        // TMPDIR lets a long run keep its many small files in memory (/dev/shm).
        const char* tmp = std::getenv("TMPDIR");
        std::string modele = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavelo-fuzz-XXXXXX";
        const char* fait = ::mkdtemp(modele.data());
        if (!fait) std::abort();
        std::filesystem::create_directories(std::filesystem::path(fait) / "resources");
        return std::filesystem::canonical(fait);
    }();
    return d;
}
inline std::filesystem::path ressourcesFuzz() { return dossierFuzz() / "resources"; }

// A property the fuzzed code must keep: its failure is a finding, like a crash.
#define VERIFIER(condition)                                                                  \
    do {                                                                                     \
        if (!(condition)) {                                                                  \
            std::fprintf(stderr, "%s:%d: propriété fausse : %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)
