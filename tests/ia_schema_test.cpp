// Generation schemas as GBNF grammars, and the reading of generated JSON, whole and partial.

#include <gtest/gtest.h>

#include "ia.h"
#include "schema.h"

using namespace kavelo;
using namespace kavelo::ia;

namespace {

TEST(IASchema, ChaineJson) {
    EXPECT_EQ(chaineJson("août"), "\"août\"");
    EXPECT_EQ(chaineJson("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u0001\"");
}

TEST(IASchema, Grammaire) {
    const Schema s{"Essai",
                   {ProprieteSchema{"choix", "d", "Choix", {"cette année", "août", "\"dit\" \\"}, false},
                    ProprieteSchema{"texte", "", "", {}, true}}};
    EXPECT_EQ(grammaireGbnf(s),
              "root ::= \"{\" \"\\\"choix\\\"\" \":\" ws p0 \",\" ws \"\\\"texte\\\"\" \":\" ws p1 \"}\"\n"
              "p0 ::= \"\\\"cette année\\\"\" | \"\\\"août\\\"\" | \"\\\"\\\\\\\"dit\\\\\\\" \\\\\\\\\\\"\"\n"
              "p1 ::= texte\n"
              "ws ::= \" \"?\n"
              "texte ::= \"\\\"\" ( [^\"\\\\\\x00-\\x1F\\x7F] | \"\\\\\" ( [\"\\\\/bfnrt] | \"u\" [0-9a-fA-F]{4} ) )* "
              "\"\\\"\"\n");
    // Choices only: no free-text rule.
    const std::string g = grammaireGbnf(MoteurLocal::schemaComprehension(Valeur{}));
    EXPECT_EQ(g.find("texte ::="), std::string::npos);
    EXPECT_NE(g.find("p2 ::= \"\\\"aucune\\\"\" | \"\\\"ce mois\\\"\""), std::string::npos);
    EXPECT_NE(g.find(" | \"\\\"décembre\\\"\"\n"), std::string::npos);
}

TEST(IASchema, LireContenu) {
    struct Cas {
        const char* texte;
        bool partiel;
        std::optional<Contenu> attendu;
    } cas[] = {
        {R"({"a": "x", "b":"y"})", false, Contenu{{"a", "x"}, {"b", "y"}}},
        {" \n{ \"a\" : \"\\u00e9t\\u00E9 \\ud83d\\ude00\\n\\\"\" }\n", false, Contenu{{"a", "été 😀\n\""}}},
        {R"({})", false, Contenu{}},
        {R"({"a": "x"} x)", false, std::nullopt},
        {R"({"a": "x")", false, std::nullopt},
        {R"({"a": 3})", false, std::nullopt},
        {R"({"a": "\q"})", false, std::nullopt},
        {R"({"a": "\ude00"})", false, std::nullopt},
        {"{\"a\": \"x\ny\"}", false, std::nullopt},
        {R"(["a"])", false, std::nullopt},
        {"", false, std::nullopt},
        // Snapshots of a stream: what was read so far.
        {"", true, Contenu{}},
        {"{", true, Contenu{}},
        {R"({"tex)", true, Contenu{}},
        {R"({"texte")", true, Contenu{}},
        {R"({"texte": )", true, Contenu{}},
        {R"({"texte": "Bonj)", true, Contenu{{"texte", "Bonj"}}},
        {R"({"texte": "Bon\)", true, Contenu{{"texte", "Bon"}}},
        {R"({"texte": "Bon\u00)", true, Contenu{{"texte", "Bon"}}},
        {R"({"texte": "a\ud83d)", true, Contenu{{"texte", "a"}}},
        {R"({"texte": "a\ud83d\u)", true, Contenu{{"texte", "a"}}},
        {"{\"texte\": \"caf\xC3", true, Contenu{{"texte", "caf"}}},
        {"{\"texte\": \"\xE2\x82", true, Contenu{{"texte", ""}}},
        {"{\"texte\": \"\xE2\x82\xAC", true, Contenu{{"texte", "€"}}},
        {R"({"a": "x", "b": "y)", true, Contenu{{"a", "x"}, {"b", "y"}}},
        {R"({"a": "x"})", true, Contenu{{"a", "x"}}},
        {R"({"a": 3)", true, std::nullopt},
    };
    for (const auto& c : cas) EXPECT_EQ(lireContenu(c.texte, c.partiel), c.attendu) << c.texte;
}

TEST(IASchema, SchemaDansLePrompt) {
    const Schema s{"Essai", {ProprieteSchema{"choix", "Le choix", "Choix", {"a", "b"}, false},
                            ProprieteSchema{"texte", "La réponse", "", {}, true}}};
    EXPECT_EQ(schemaPourPrompt(s), "\n\nRéponds uniquement par un objet JSON « Essai » de cette forme :\n{\n"
                                   "  \"choix\" : l'un de [\"a\", \"b\"] (Le choix),\n"
                                   "  \"texte\" : texte (La réponse)\n}");
}

} // namespace
