// String literals and the start script, proved against a real JavaScript engine
// (JavaScriptCore, the engine of the web view).

#include <gtest/gtest.h>

#include <jsc/jsc.h>

#include "depot.h"
#include "etat.h"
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
