#pragma once

// State documents shared by the reliability tests and their helper program, which must
// build exactly the same bytes on both sides.

#include <cstddef>
#include <string>

namespace kavelo::test {

// Sizes of the two documents the crash test alternates: large enough that a save spends
// most of its time writing, different so that a cut-off file never has the right length.
inline constexpr size_t tailleA = 300'000;
inline constexpr size_t tailleB = 360'000;

// A valid state document of at least `taille` bytes. The mark appears in every client
// folder, so two documents of different marks differ all along their length.
inline std::string documentEtat(char marque, size_t taille) {
    const std::string m(1, marque);
    std::string s = R"({"identite":{"nom":"Atelier )" + m + R"(","version":3},"dossiers":[)";
    s.reserve(taille + 512);
    for (size_t i = 0; s.size() < taille; ++i) {
        if (i > 0) s += ',';
        s += R"({"id":)" + std::to_string(i) + R"(,"client":"Client )" + m + "-" + std::to_string(i) +
             R"(","montant":)" + std::to_string(i * 37 % 1000) + "." + std::to_string(i % 100) +
             R"(,"adresse":{"ville":"Lyon","code":"6900)" + std::to_string(i % 10) + R"("},"notes":")" +
             std::string(180, marque) + R"(","etiquettes":["é",")" + m + R"(",true,null]})";
    }
    s += "]}";
    return s;
}

} // namespace kavelo::test
