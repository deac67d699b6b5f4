/*
 * Checks that language codes map to French or German whatever their case or region, that other
 * codes and the empty one give English, and that L picks the text of the given language.
 */
#include <gtest/gtest.h>

#include "langue.h"

using namespace kavelo;

TEST(Langue, Choix) {
    const auto fr = Langue::fr, de = Langue::de, en = Langue::en;
    struct Cas {
        const char* code;
        Langue langue;
    } cas[] = {{"fr", fr},    {"FR-fr", fr}, {"fr_CA.UTF-8", fr}, {"de", de}, {"de-CH", de}, {"de_AT", de},
               {"pt-BR", en}, {"it", en},    {"en-GB", en},       {"C", en},  {"", en}};
    for (const auto& c : cas) EXPECT_EQ(langueDepuis(c.code), c.langue) << c.code;
}

TEST(Langue, L) {
    for (auto [langue, attendu] : {std::pair{Langue::fr, "Fichier"}, {Langue::en, "File"}, {Langue::de, "Datei"}})
        EXPECT_STREQ(L(langue, "Fichier", "File", "Datei"), attendu);
}

TEST(Langue, PremiereLangueDuSysteme) {
    // Two languages are listed, so a reading that took the last would give French.
    setenv("LANGUAGE", "de_CH:fr", 1);
    EXPECT_EQ(langueDepuis(langueSysteme()), Langue::de);
}
