#pragma once

#include <string>

#include "valeur.h"

namespace kavelo {

// A paper size in points (1/72 inch), width then height.
struct Papier {
    double largeur = 595;
    double hauteur = 842;
    bool operator==(const Papier&) const = default;
};

// The paper of a PDF request: "mm" when it holds exactly two numbers from 50 to 1000,
// else A4, landscape (842 × 595) when "sens" is "paysage".
Papier papier(const Valeur& demande);
bool paysage(const Valeur& demande);
// The document's name made safe, "Document" by default.
std::string nomDocument(const Valeur& demande);

} // namespace kavelo
