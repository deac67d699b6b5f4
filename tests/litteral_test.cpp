// String literals and the start script, proved against a real JavaScript engine
// (JavaScriptCore, the engine of the web view).

#include <gtest/gtest.h>

#include <jsc/jsc.h>

#include <algorithm>
#include <random>

#include "depot.h"
#include "etat.h"
#include "fichiers.h"
#include "support.h"

using namespace kavelo;
using namespace kavelo::test;

namespace {

// Evaluates the script in a fresh context with a `window` global and returns the value of
// the last expression as a string, or the exception's message.
std::string evaluer(const std::string& script) {
    JSCContext* ctx = jsc_context_new();
    g_object_unref(jsc_context_evaluate(ctx, "var window = globalThis;", -1));
    JSCValue* v = jsc_context_evaluate(ctx, script.data(), static_cast<gssize>(script.size()));
    std::string resultat;
    if (JSCException* e = jsc_context_get_exception(ctx)) {
        resultat = std::string("exception: ") + jsc_exception_get_message(e);
    } else {
        // As bytes, so that a NUL inside the text comes back too.
        GBytes* octets = jsc_value_to_string_as_bytes(v);
        gsize n = 0;
        auto* p = static_cast<const char*>(g_bytes_get_data(octets, &n));
        resultat.assign(p ? p : "", n);
        g_bytes_unref(octets);
    }
    g_object_unref(v);
    g_object_unref(ctx);
    return resultat;
}

const std::string kTextes[] = {
    "",
    "simple",
    "guillemets \" et 'apostrophes' ’",
    "barre \\ oblique \\\\ double",
    "lignes\nretour\r\ntab\t",
    "séparateurs \u2028 et \u2029 Unicode",
    std::string("contrôles \x01\x02\x1f\x7f \b\f et nul ") + std::string(1, '\0') + "fin",
    "</script><!-- barres / et //",
    "non-ASCII : Éléonore, Müller, 日本語, 🎨👩‍👩‍👧",
    "\\u0041 n'est pas un A",
};

} // namespace

TEST(Litteral, EchappementsDuWriterJSON) {
    EXPECT_EQ(*litteralJS("a\"b\\c/d\b\f\n\r\t\x01\x1f é"), "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\\u0001\\u001f é\"");
    EXPECT_FALSE(litteralJS("\xff"));
    EXPECT_FALSE(litteralJS("\xc0\xaf")); // overlong "/"
}

TEST(Litteral, LeMoteurRetrouveLeTexteExact) {
    for (const auto& texte : kTextes) {
        auto lit = litteralJS(texte);
        ASSERT_TRUE(lit) << texte;
        EXPECT_EQ(evaluer(*lit), texte) << *lit;
        // Also through JSON.parse, as the page does with the state.
        EXPECT_EQ(evaluer("JSON.parse(JSON.stringify(" + *lit + "))"), texte);
    }
}

TEST(Litteral, ScriptEtatRemetLEtatALaPage) {
    DossierTemporaire tmp;
    HorlogeSysteme horloge;
    Dossiers dossiers(tmp.chemin(), tmp.chemin() / "docs");
    Journal journal(dossiers, horloge);
    Depot depot(dossiers, journal, horloge);
    for (const auto& texte : kTextes) {
        // Each text as a string in the state, written the way the page writes it.
        std::string champ = *litteralJS(texte);
        std::string etat = "{\"identite\":{\"nom\":" + champ + "},\"dossiers\":[" + champ + ",{\"x\":1}]}";
        if (!etatValide(etat)) continue; // a raw line feed is not JSON: the page never writes one
        ecrire(dossiers.fichierEtat(), etat);
        std::string script = depot.scriptEtat();
        EXPECT_EQ(evaluer(script + " window.__etatInitial.identite.nom"), texte);
        EXPECT_EQ(evaluer(script + " window.__etatInitial.dossiers[0] === window.__etatInitial.identite.nom"), "true");
        EXPECT_EQ(evaluer(script + " String(window.__etatPerdu)"), "undefined");
    }
    depot.noteDepart = "window.__etatRepris = " + *litteralJS("5 mars 2025 à 12 h 00") + ";";
    EXPECT_EQ(evaluer(depot.scriptEtat() + " window.__etatRepris"), "5 mars 2025 à 12 h 00");
    fs::remove(dossiers.fichierEtat());
    EXPECT_EQ(evaluer(depot.scriptEtat() + " String(window.__etatInitial)"), "null");
}

// The state's validation accepts exactly what the page's JSON.parse reads as a state:
// documents mutated at random, judged by both.
TEST(Litteral, LaValidationSuitJSONParse) {
    const std::string graines[] = {
        R"({"identite":{"nom":"Léa Müller","tva":null,"actif":true},"dossiers":[]})",
        R"({"dossiers":[{"n":-0.5e+3,"t":[1,2.25,3E-2,0]},"x\"y\\z\/\u00e9\ud83c\udfa8"],"identite":{"a":false}})",
        R"( { "identite" : { } , "dossiers" : [ [ ] , { } , "" , 10 ] , "z" : "\ud800 seul" } )",
        R"({"identit\u0065":{},"dossiers":[],"identite":{"b":[{"c":{"d":[]}}]}})",
        "{\"identite\":{\"n\":\"🎨 日本\"},\"dossiers\":[1e400,123456789012345678901234567890]}\n",
    };
    const std::string alphabet = "{}[]:,\"\\ \n\t0123456789eE+-.tfnrulsabvx/";
    std::mt19937 alea(20261216);
    std::vector<std::string> textes;
    for (const auto& g : graines) textes.push_back(g);
    for (int i = 0; i < 6000; ++i) {
        std::string t = graines[alea() % std::size(graines)];
        for (int m = 0, n = 1 + static_cast<int>(alea() % 3); m < n && !t.empty(); ++m) {
            size_t pos = alea() % t.size();
            switch (alea() % 4) {
            case 0: t.erase(pos, 1); break;
            case 1: t.insert(pos, 1, alphabet[alea() % alphabet.size()]); break;
            case 2: t[pos] = alphabet[alea() % alphabet.size()]; break;
            default: t.insert(pos, t.substr(alea() % t.size(), alea() % 8)); break;
            }
        }
        if (utf8Valide(t)) textes.push_back(t);
    }
    // One engine run judges a batch: "1" for a state, "0" otherwise.
    int acceptes = 0;
    for (size_t debut = 0; debut < textes.size(); debut += 500) {
        std::string script = "[";
        size_t fin = std::min(textes.size(), debut + 500);
        for (size_t i = debut; i < fin; ++i) script += *litteralJS(textes[i]) + ",";
        script += R"(].map(t => { try { const v = JSON.parse(t);
  return v !== null && typeof v === "object" && !Array.isArray(v) && v.identite !== null &&
    typeof v.identite === "object" && !Array.isArray(v.identite) && Array.isArray(v.dossiers) ? "1" : "0";
} catch (e) { return "0"; } }).join(""))";
        std::string verdicts = evaluer(script);
        ASSERT_EQ(verdicts.size(), fin - debut) << verdicts;
        for (size_t i = debut; i < fin; ++i) {
            EXPECT_EQ(etatValide(textes[i]), verdicts[i - debut] == '1') << textes[i];
            acceptes += verdicts[i - debut] == '1';
        }
    }
    EXPECT_GT(acceptes, 300) << "the mutations should leave enough valid states to compare";
}

// The start script hands the page exactly the value JSON.parse makes of the file, member
// order, prototypes and every kind of number and text included: a mutated set of states,
// each judged by the engine against JSON.parse of the same bytes.
TEST(Litteral, LeScriptDEtatVautJSONParse) {
    DossierTemporaire tmp;
    HorlogeSysteme horloge;
    Dossiers dossiers(tmp.chemin(), tmp.chemin() / "docs");
    Journal journal(dossiers, horloge);
    Depot depot(dossiers, journal, horloge);
    const std::string graines[] = {
        R"({"identite":{"nom":"Léa \"M\" \\ \/ \u2028 \ud83c seul 🎨"},"dossiers":[-0,1e400,0.1,-2.5E-3,12345678901234567890]})",
        R"({"identite":{},"dossiers":[],"__proto__":{"pirate":true}})",
        R"({"identite":{"\u005f_proto__":[]},"dossiers":[{"__proto__":null,"a":1}]})",
        R"({"identite":{"b":1,"a":2,"1":3,"b":4},"dossiers":[[],{},"",null,true,false]})",
        " {\"identite\" : {\"\\u0000\":\"\\u001f\"} ,\n\"dossiers\":[ \"\u2029\" ] } ",
    };
    std::mt19937 alea(161226);
    std::vector<std::string> etats(std::begin(graines), std::end(graines));
    // Members go after an opening brace, values after an opening bracket.
    const std::string membres[] = {R"("__proto__":{"p":1},)", R"("\u005f_pr\u006fto__":[],)", R"("x":1,)",
                                   R"("\u0070roto":"p",)"};
    const std::string valeurs[] = {"-0.0e-0,", R"("\ud800",)", R"({"__proto__":null},)", "[1,{\"y\":[]}],"};
    for (int i = 0; i < 400; ++i) {
        std::string t = graines[alea() % std::size(graines)];
        for (int n = 0; n < 3; ++n) {
            bool membre = alea() % 2;
            std::vector<size_t> places;
            for (size_t p = 0; p < t.size(); ++p)
                if (t[p] == (membre ? '{' : '[')) places.push_back(p + 1);
            if (places.empty()) continue;
            t.insert(places[alea() % places.size()], membre ? membres[alea() % std::size(membres)]
                                                            : valeurs[alea() % std::size(valeurs)]);
        }
        if (etatValide(t)) etats.push_back(t);
    }
    int compares = 0;
    for (const auto& etat : etats) {
        ASSERT_TRUE(etatValide(etat)) << etat;
        ecrire(dossiers.fichierEtat(), etat);
        const std::string script = depot.scriptEtat();
        const std::string attendu = *litteralJS(etat);
        // Member order, own names, prototype and values, as the page will see them.
        const std::string verdict = evaluer(
            script + "; const a = window.__etatInitial, b = JSON.parse(" + attendu + R"();
const vue = v => JSON.stringify(v, (k, x) => x && typeof x === "object" && !Array.isArray(x)
  ? Object.fromEntries(Object.getOwnPropertyNames(x).map(n => [n + (Object.getPrototypeOf(x) === Object.prototype ? "" : "!"), x[n]]))
  : (typeof x === "number" && Object.is(x, -0) ? "-0" : x));
vue(a) === vue(b) ? "pareil" : vue(a) + " / " + vue(b))");
        EXPECT_EQ(verdict, "pareil") << etat;
        ++compares;
    }
    EXPECT_GT(compares, 100);
}
