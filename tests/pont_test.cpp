// The bridge's checks and routing table, with real folders and symbolic links.

#include <gtest/gtest.h>

#include "noms_messages.h"
#include "pont.h"
#include "support.h"

using namespace kavelo;
using namespace kavelo::test;

namespace {

// Records what each service received, as one line per call.
class ServicesTemoins final : public Services {
public:
    // Calls are kept in the order they arrive. Tests compare the whole list, so an extra, missing
    // or misplaced call fails just as a wrong one does.
    std::vector<std::string> appels;
    // Answer given by impressionEnCours. A test sets it to true before calling recevoir to stand
    // for a job already running.
    bool occupe = false;

    // The body is written back as JSON, so an expected line must match the form ecrireJson gives
    // it, including its key order.
    void ia(const Valeur& c, const std::string& id) override { note("ia " + id + " " + ecrireJson(c)); }
    // The body is left out of the line: only the id and key handed over separately are compared.
    void matiere(const Valeur&, const std::string& id, const std::string& cle) override { note("matiere " + id + " " + cle); }
    void agenda(const Valeur& c) override { note("agenda " + ecrireJson(c)); }
    void icone(const Valeur& c) override { note("icone " + ecrireJson(c)); }
    void plein(bool s) override { note(std::string("plein ") + (s ? "oui" : "non")); }
    void ouvrir() override { note("ouvrir"); }
    void sauverEtat(std::string t) override { note("sauver " + t); }
    void journal(std::string_view l) override { note("journal " + std::string(l)); }
    // An absent text becomes "<rien>", which keeps it distinct from an empty one, recorded as
    // "copie " with nothing after it.
    void copieImmediate(const std::optional<std::string>& t) override { note("copie " + t.value_or("<rien>")); }
    // The suffix shows which way the base64 flag arrived, so a row can check it along with the
    // name and content.
    void enregistrerFichier(const std::string& n, const std::string& c, bool b) override {
        note("enregistrer " + n + " " + c + (b ? " base64" : " texte"));
    }
    void pdf(const Valeur& c) override { note("pdf " + ecrireJson(c)); }
    void mail(const Valeur& c) override { note("mail " + ecrireJson(c)); }
    // Being asked leaves no trace in appels, so the expected lists hold only calls that ask a
    // service to act.
    bool impressionEnCours() const override { return occupe; }

private:
    // Each line passed here starts with the message name, not the method name: "sauver" for
    // sauverEtat, "copie" for copieImmediate. LesNomsDeLExtensionSontRoutes compares that prefix
    // with the routed name, so a new service must follow the same form.
    void note(std::string s) { appels.push_back(std::move(s)); }
};

// The text must be valid JSON, because the result is dereferenced without a check. Texts that may
// be unreadable go through lireJson directly, as in the Formes test.
Valeur json(const std::string& texte) { return *lireJson(texte); }

// A small tree on disk: an application folder with two pages, a neighbour folder with a similar
// name, a file outside, and one symbolic link crossing the boundary in each direction. Real files
// are needed because the checks depend on where a path really leads.
struct Appli {
    // Declared before ressources, whose initializer calls tmp.chemin(). Members are built in
    // declaration order, so swapping the two would read an unbuilt object.
    DossierTemporaire tmp;
    fs::path ressources = tmp.chemin() / "app" / "resources";
    Appli() {
        // Creates the whole chain down to "sous", so the resources folder exists before the files
        // below are written into it.
        fs::create_directories(ressources / "sous");
        ecrire(ressources / "tavero.html", "<p>");
        ecrire(ressources / "sous" / "page.html", "<p>");
        // "resources-bis" begins with the text "resources", so a plain comparison of string
        // prefixes would wrongly count it as inside.
        fs::create_directories(tmp.chemin() / "app" / "resources-bis");
        ecrire(tmp.chemin() / "app" / "resources-bis" / "tavero.html", "<p>");
        ecrire(tmp.chemin() / "dehors.html", "<p>");
        // The link's own path is inside and its target outside; the next line does the reverse.
        // Together they show that the target decides, not the place of the link.
        fs::create_symlink(tmp.chemin() / "dehors.html", ressources / "lien-dehors.html");
        fs::create_symlink(ressources / "tavero.html", tmp.chemin() / "lien-dedans.html");
    }
    // Nothing is percent-encoded here: the path is appended as it is. Rows that need an encoded or
    // differently written URL build it by hand.
    std::string url(const fs::path& p) const { return "file://" + p.string(); }
};

} // namespace

// The answer depends on the file reached, not on the text of the URL. A query or fragment is set
// aside, "%2E" is read as a dot, ".." and links are resolved, and the scheme may be in capitals.
// The file must also exist: absent.html is refused although its path lies in the folder.
TEST(Pont, EstDansLApp) {
    Appli a;
    struct Cas {
        std::string url;
        bool dedans;
    } cas[] = {
        {a.url(a.ressources / "tavero.html"), true},
        {a.url(a.ressources / "tavero.html") + "?x=1#haut", true},
        {a.url(a.ressources / "sous" / "page.html"), true},
        {a.url(a.ressources), true},
        {a.url(a.ressources / "sous" / ".." / "tavero.html"), true},
        {a.url(a.ressources / ".." / "resources-bis" / "tavero.html"), false},
        {a.url(a.tmp.chemin() / "app" / "resources-bis" / "tavero.html"), false}, // the sibling-prefix trap
        {a.url(a.ressources / "lien-dehors.html"), false},                         // symlink pointing outside
        {a.url(a.tmp.chemin() / "lien-dedans.html"), true},                         // symlink pointing inside
        {a.url(a.tmp.chemin() / "dehors.html"), false},
        {a.url(a.ressources / "absent.html"), false},
        {"http://localhost/tavero.html", false},
        {"about:blank", false},
        {"", false},
        {"FILE://" + (a.ressources / "tavero.html").string(), true},
        {"file://" + (a.ressources / "tavero%2Ehtml").string(), true},
    };
    for (const auto& c : cas) EXPECT_EQ(estDansLApp(c.url, a.ressources), c.dedans) << c.url;
    // With an empty resources path nothing counts as inside, even a URL accepted in the table
    // above.
    EXPECT_FALSE(estDansLApp(a.url(a.ressources / "tavero.html"), fs::path()));
}

TEST(Pont, VerificationsCommunes) {
    Appli a;
    // One recorder serves all the calls of this test, so the final comparison also proves that no
    // refused message reached a service.
    ServicesTemoins s;
    std::string bonne = a.url(a.ressources / "tavero.html");
    // The reference call: name, body, main-frame flag, page URL. The refusals below for frame, URL
    // and name each change one of these. The empty body is accepted because "ouvrir" does not
    // depend on it.
    EXPECT_TRUE(recevoir({"ouvrir", {}, true, bonne}, a.ressources, s));
    EXPECT_FALSE(recevoir({"ouvrir", {}, false, bonne}, a.ressources, s)) << "another frame";
    EXPECT_FALSE(recevoir({"ouvrir", {}, true, ""}, a.ressources, s)) << "no URL";
    EXPECT_FALSE(recevoir({"ouvrir", {}, true, a.url(a.tmp.chemin() / "dehors.html")}, a.ressources, s));
    EXPECT_FALSE(recevoir({"inconnu", {}, true, bonne}, a.ressources, s));
    // The body is a string, the shape "sauver" takes, so the capital letter is what gets this
    // message refused.
    EXPECT_FALSE(recevoir({"Sauver", json("\"{}\""), true, bonne}, a.ressources, s));
    EXPECT_EQ(s.appels, std::vector<std::string>{"ouvrir"});
}

// A body of the wrong shape has one of two outcomes. Most rows drop the message, but "plein"
// treats anything other than the boolean true as false, and "copie" passes on an absent text for
// an object. Those two still count as accepted. "sauver" wants a string containing JSON and hands
// over its content, so the same data sent as an object is dropped.
TEST(Pont, TableDeRoutage) {
    Appli a;
    std::string url = a.url(a.ressources / "tavero.html");
    // The longest id the table accepts: 39 characters pass, and the row that adds one more "x",
    // making 40, is dropped.
    std::string id39(39, 'x');
    struct Cas {
        std::string nom, corps;
        std::optional<std::string> appel; // nothing: dropped
    } cas[] = {
        {"ia", R"({"id":"q1","question":"CA ?"})", R"(ia q1 {"id":"q1","question":"CA ?"})"},
        {"ia", R"({"id":1})", std::nullopt},
        {"ia", R"("q1")", std::nullopt},
        {"matiere", "{\"id\":\"" + id39 + "\",\"cle\":\"bois\"}", "matiere " + id39 + " bois"},
        {"matiere", "{\"id\":\"" + id39 + "x\",\"cle\":\"bois\"}", std::nullopt},
        {"matiere", R"({"id":"a"})", std::nullopt},
        {"agenda", R"({"etapes":[]})", R"(agenda {"etapes":[]})"},
        {"agenda", "[]", std::nullopt},
        {"icone", "{}", "icone {}"},
        {"icone", "null", std::nullopt},
        {"plein", "true", "plein oui"},
        {"plein", "false", "plein non"},
        {"plein", "\"true\"", "plein non"},
        {"plein", "1", "plein non"},
        {"ouvrir", "[1,2]", "ouvrir"},
        {"sauver", R"("{\"identite\":{}}")", R"(sauver {"identite":{}})"},
        {"sauver", "42", std::nullopt},
        {"sauver", R"({"identite":{},"dossiers":[]})", std::nullopt},
        {"journal", "\"a\\nb\\rc\"", "journal a b c"},
        {"journal", "true", std::nullopt},
        {"copie", "\"x\"", "copie x"},
        {"copie", R"({"a":1})", "copie <rien>"},
        {"enregistrer", R"({"nom":"Devis 1/2","contenu":"abc"})", "enregistrer Devis 1-2 abc texte"},
        {"enregistrer", R"({"nom":"..","contenu":"abc","base64":true})", "enregistrer Kavelo.json abc base64"},
        {"enregistrer", R"({"nom":"a","contenu":"abc","base64":"true"})", "enregistrer a abc texte"},
        {"enregistrer", R"({"contenu":"abc"})", std::nullopt},
        {"pdf", R"({"nom":"Devis"})", R"(pdf {"nom":"Devis"})"},
        {"pdf", "\"Devis\"", std::nullopt},
        {"mail", R"({"a":"x"})", R"(mail {"a":"x"})"},
    };
    for (const auto& c : cas) {
        // A fresh recorder for each row, so that a call from an earlier row cannot satisfy or
        // spoil a later one.
        ServicesTemoins s;
        bool passe = recevoir({c.nom, json(c.corps), true, url}, a.ressources, s);
        // The return value and the recorded calls are checked separately: a message reported as
        // dropped must also have left every service untouched.
        EXPECT_EQ(passe, c.appel.has_value()) << c.nom << " " << c.corps;
        EXPECT_EQ(s.appels, c.appel ? std::vector<std::string>{*c.appel} : std::vector<std::string>{})
            << c.nom << " " << c.corps;
    }
    // A PDF or mail job running: both are dropped, the job is not disturbed.
    ServicesTemoins occupe;
    // Set before the calls, since recevoir can learn of the running job only by asking the
    // service.
    occupe.occupe = true;
    EXPECT_FALSE(recevoir({"pdf", json("{}"), true, url}, a.ressources, occupe));
    EXPECT_FALSE(recevoir({"mail", json("{}"), true, url}, a.ressources, occupe));
    EXPECT_TRUE(occupe.appels.empty());
}

// Each name the extension defines reaches its own service, and only the exact name does.
TEST(Pont, LesNomsDeLExtensionSontRoutes) {
    Appli a;
    std::string url = a.url(a.ressources / "tavero.html");
    // Between them, these two bodies have the shape of every row.
    const std::string corps[] = {R"({"id":"a","cle":"b","nom":"n","contenu":"c"})", R"("texte")"};
    // Each name is copied into a std::string, which the concatenations and substr calls below rely
    // on.
    for (const std::string nom : nomsMessages) {
        ServicesTemoins s;
        // Stops at the first body accepted. "ouvrir" would take both and be recorded twice without
        // the break, while "sauver" refuses the object and goes on to the text.
        for (const auto& c : corps)
            if (recevoir({nom, json(c), true, url}, a.ressources, s)) break;
        // ASSERT rather than EXPECT: the next line reads appels[0], which does not exist if no
        // body was accepted.
        ASSERT_EQ(s.appels.size(), 1u) << nom;
        EXPECT_EQ(s.appels[0].substr(0, nom.size()), nom);
        // Shifts the first letter to its capital by its distance from 'a', so "ia" gives "Ia".
        // This holds only for names starting with an unaccented lower-case letter.
        const std::string majuscule = std::string(1, char(nom[0] - 'a' + 'A')) + nom.substr(1);
        // For "mail" the variants are "mail ", " mail", "ail" and "Mail". Both bodies are tried
        // with each, so a refusal cannot be put down to the body's shape. A new name that equals
        // another one without its first letter would break this loop.
        for (const std::string& autre : {nom + " ", " " + nom, nom.substr(1), majuscule})
            for (const auto& c : corps) EXPECT_FALSE(recevoir({autre, json(c), true, url}, a.ressources, s)) << autre;
    }
}

TEST(Pont, LigneDeLaPage) {
    std::string long_;
    // A line break at every hundredth position starting from 0, and "é", two bytes in UTF-8,
    // elsewhere. The mix tells a limit in characters from a limit in bytes.
    for (int i = 0; i < 5000; ++i) long_ += (i % 100 == 0 ? "\n" : "é");
    std::string ligne = ligneDeLaPage(long_);
    EXPECT_EQ(ligne.find('\n'), std::string::npos);
    // The first 2000 characters hold breaks at 0, 100, up to 1900, which is 20 of them. Each
    // becomes a one-byte space, and the other 1980 characters take two bytes: 3960 + 20 = 3980.
    // Removing the breaks, or cutting at 2000 bytes, would give another size.
    EXPECT_EQ(ligne.size(), 2 * 2000 - 20); // 20 spaces among 2000 characters
}

TEST(Valeurs, Formes) {
    struct Cas {
        std::string json;
        // False covers text cut short, empty text, and an escape for half of a surrogate pair,
        // which stands for no character.
        bool lisible;
    } cas[] = {{"\"texte\"", true}, {"12.5", true}, {"true", true},   {"null", true},
               {"[1,\"a\",null]", true}, {"{\"a\":{\"b\":[]}}", true}, {"{", false}, {"", false},
               {"\"\\ud800\"", false}};
    for (const auto& c : cas) EXPECT_EQ(lireJson(c.json).has_value(), c.lisible) << c.json;
    // The explicit length 3 keeps the zero byte and the "b" after it; built from the literal
    // alone, the expected string would stop at "a".
    EXPECT_EQ(*lireJson("\"a\\u0000b\"")->texte(), std::string("a\0b", 3));
    EXPECT_EQ(*lireJson("-3")->nombre(), -3.0);
    // Object keys come out sorted while array items keep their order. Expected JSON elsewhere in
    // these tests must therefore list its keys alphabetically.
    EXPECT_EQ(ecrireJson(*lireJson(R"({"b":[true,null,"x"],"a":1})")), R"({"a":1,"b":[true,null,"x"]})");
    // The brackets are balanced, so depth alone causes the refusal. Reading must give up cleanly
    // at 100000 levels instead of exhausting the stack.
    std::string profond(100000, '[');
    EXPECT_FALSE(lireJson(profond + std::string(100000, ']')));
}

// ----------------------------------------------------------------------------------------
// Links and navigation

#include "navigation.h"

TEST(Navigation, Decisions) {
    Appli a;
    std::string page = a.url(a.ressources / "tavero.html");
    // Short names keep each row of the table on one line.
    const auto A = Decision::Autoriser, N = Decision::Annuler, D = Decision::AnnulerEtOuvrirDehors;
    const auto P = Cible::Principal, E = Cible::Embarque, S = Cible::Aucune, I = Cible::Inconnu;
    struct Cas {
        std::string url;
        // A web or mail link leaves the application only when both are true: the navigation comes
        // from a click, and the click was made in the main frame. With either one false, the same
        // URL is cancelled.
        bool clic, source;
        // For the application's own page, the main frame and an unknown target are allowed, while
        // an embedded frame or no target is cancelled. about:srcdoc is the reverse for the first
        // case: refused in the main frame, allowed in an embedded one.
        Cible cible;
        // Encoding matters for control characters: "%0a" in a link still leaves, but a raw tab
        // cancels it. A port of 99999 also cancels, being above the maximum of 65535.
        Decision attendue;
    } cas[] = {
        {"https://exemple.org/", true, true, P, D},
        {"HTTPS://exemple.org/", true, true, P, D},
        {"http://exemple.org/", true, true, E, D}, // a click in the main frame aimed at a frame
        {"mailto:a@b.ch", true, true, S, D},
        {"https://exemple.org/", false, true, P, N}, // script navigation
        {"https://exemple.org/", true, false, P, N}, // a link inside an embedded frame
        {"https://exemple.org/", false, false, E, N},
        {" https://exemple.org/", true, true, P, N},
        {"https://exemple.org/%0a", true, true, P, D},
        {"https://exem ple.org/", true, true, P, D}, // leaves as https://exem%20ple.org/
        // Valid links that the web view leaves unencoded.
        {"https://example.org/?f=A|B", true, true, P, D},
        {"https://example.org/a^b?q=^{}`", true, true, P, D},
        {"mailto:a@b.ch, c@d.ch", true, true, P, D},
        {"https://example.org/?f=A|B", false, true, P, N},
        {"https://exemple.org/\t", true, true, P, N},
        {"https://exemple.org/\x7f", true, true, P, N},
        {"https://exemple.org/\xc2\x85", true, true, P, N},
        {"https://exemple.org:99999/", true, true, P, N},
        {"javascript:alert(1)", true, true, P, N},
        {"data:text/html,<p>", true, true, P, N},
        {"smb://serveur/partage", true, true, P, N},
        {"file:///etc/passwd", true, true, P, N},
        {"", true, true, P, N},
        {page, true, true, P, A},
        {page + "?f=A|B", false, false, P, A},
        {a.url(a.ressources / "sous" / "page.html"), false, false, P, A},
        {a.url(a.tmp.chemin() / "dehors.html"), true, true, P, N},
        {a.url(a.tmp.chemin() / "lien-dedans.html"), true, true, P, A},
        {a.url(a.ressources / "lien-dehors.html"), true, true, P, N},
        {"about:blank", false, false, P, A},
        {"about:srcdoc", false, false, P, N},
        {"about:blank", false, false, E, A},
        {"about:srcdoc", false, false, E, A},
        {page, false, false, E, N},
        {page, false, false, S, N},
        {"about:blank", false, false, S, A},
        {page, false, false, I, A},
        {"about:srcdoc", false, false, I, A},
        {a.url(a.tmp.chemin() / "dehors.html"), false, false, I, N},
    };
    for (const auto& c : cas)
        EXPECT_EQ(deciderNavigation(c.url, c.clic, c.source, c.cible, a.ressources), c.attendue)
            << c.url << " clic " << c.clic << " source " << c.source << " cible " << int(c.cible);
}

TEST(Navigation, Ouverture) {
    // The list is split at semicolons and put in lower case, which lets later comparisons ignore
    // the case of the host.
    auto hotes = hotesDeConfiance("Kavelo.app;atelier.ch");
    // The parentheses around the vector keep the comma in its braces from being read as separating
    // macro arguments.
    EXPECT_EQ(hotes, (std::vector<std::string>{"kavelo.app", "atelier.ch"}));
    const auto R = Ouverture::Refuser, S = Ouverture::SansQuestion, Q = Ouverture::Demander;
    struct Cas {
        // A std::string rather than a C string, so that the row with a zero byte keeps its 15
        // bytes: 13 of address, the zero, and the "x".
        std::string url;
        // A web link opens without a question when its host equals a listed one or ends with a dot
        // followed by it. A longer name without that dot, or a listed name followed by another
        // domain, leads to the question. Mail links need no listed host, and other schemes are
        // refused.
        Ouverture attendue;
        // Empty for a refusal. Otherwise only what must change is rewritten: a space becomes "%20"
        // and a lone "%" becomes "%25", but an existing "%2F" stays as it is and is not encoded
        // twice.
        std::string lancee; // what the launcher receives
    } cas[] = {
        {"https://kavelo.app/aide", S, "https://kavelo.app/aide"},
        {"https://www.KAVELO.app/", S, "https://www.KAVELO.app/"},
        {"http://aide.kavelo.app", S, "http://aide.kavelo.app"},
        {"https://atelier.ch/", S, "https://atelier.ch/"},
        {"https://evilkavelo.app/", Q, "https://evilkavelo.app/"},
        {"https://kavelo.app.evil.ch/", Q, "https://kavelo.app.evil.ch/"},
        {"https://exemple.org/", Q, "https://exemple.org/"},
        {"mailto:client@exemple.org", S, "mailto:client@exemple.org"},
        {"MAILTO:client@exemple.org", S, "mailto:client@exemple.org"},
        {"file:///etc/hostname", R, ""},
        {"javascript:alert(1)", R, ""},
        {"smb://x/y", R, ""},
        {"data:text/plain,x", R, ""},
        {" https://exemple.org", R, ""},
        {"https://exemple.org/\n", R, ""},
        {"", R, ""},
        // Left unencoded by the web view, yet valid: they leave, encoded where they must be.
        {"https://example.org/?f=A|B", Q, "https://example.org/?f=A|B"},
        {"https://example.org/a^b{c}`d?q=^{}`#x|y", Q, "https://example.org/a^b{c}`d?q=^{}`#x|y"},
        {"mailto:a@b.ch, c@d.ch?subject=Devis du jour", S, "mailto:a@b.ch,%20c@d.ch?subject=Devis%20du%20jour"},
        {"https://example.org/?rabais=10%", Q, "https://example.org/?rabais=10%25"},
        {"https://example.org/a%2Fb?q=a%26b", Q, "https://example.org/a%2Fb?q=a%26b"},
        {"https://exemple.org/\xc3\xa9t\xc3\xa9", Q, "https://exemple.org/%C3%A9t%C3%A9"},
        {"https://ex\xc3\xa4mple.org/", Q, "https://xn--exmple-cua.org/"},
        // The host the decision is made on is the host a browser reaches.
        {"https://evil.ch\\@kavelo.app/", S, "https://evil.ch%5C@kavelo.app/"},
        {"https://kavelo.app\\@evil.ch/", Q, "https://kavelo.app%5C@evil.ch/"},
        {"https://kavelo.app%2eevil.ch/", Q, "https://kavelo.app.evil.ch/"},
        {"https://kav%65lo.app/", S, "https://kavelo.app/"},
        {"https://evil.ch#@kavelo.app/", Q, "https://evil.ch#@kavelo.app/"},
        // Control characters, raw, are never part of a link.
        {"https://exemple.org/\t", R, ""},
        {"https://exemple.org/a\x7f", R, ""},
        {"https://exemple.org/\xc2\x85", R, ""},
        {"mailto:a@b.ch?cc=c@d.ch\r\nBcc: e@f.ch", R, ""},
        {std::string("mailto:a@b.ch\0x", 15), R, ""},
        {"https://exemple.org:99999/", R, ""},
    };
    for (const auto& c : cas) {
        LienDehors lien = evaluerOuverture(c.url, hotes);
        EXPECT_EQ(lien.ouverture, c.attendue) << c.url;
        // The launched text is checked as well as the decision, so the host that was judged and
        // the host that is opened cannot drift apart.
        EXPECT_EQ(lien.url, c.lancee) << c.url;
    }
}

TEST(Navigation, TexteDeConfirmation) {
    // The address part is 20 characters, so the total is exactly 200: the longest text shown
    // whole.
    std::string court = "https://exemple.org/" + std::string(180, 'a');
    EXPECT_EQ(texteConfirmation(court), court);
    std::string long_ = "https://exemple.org/" + std::string(330, 'b');
    // Of 350 characters the first 200 remain, and the ellipsis comes on top of them. The text
    // before it is plain ASCII, so bytes and characters agree here.
    EXPECT_EQ(texteConfirmation(long_), long_.substr(0, 200) + "…");
}

TEST(Navigation, RechargementsDeLaPage) {
    Appli a;
    const std::string page = a.url(a.ressources / "tavero.html");
    const std::string autre = a.url(a.ressources / "sous" / "page.html");
    // The kind of navigation can decide between identical URLs: with "#a" in both, a reload loads
    // the page again, while following a link to the same fragment does not.
    const auto R = TypeNavigation::Rechargement, H = TypeNavigation::Historique, O = TypeNavigation::Autre;
    struct Cas {
        std::string url;
        TypeNavigation type;
        // The URL shown before the navigation, empty for the first load. It is needed to tell a
        // move within the document from a new load.
        std::string courante;
        // True when the application's main page is about to be loaded anew, or on any reload.
        // Going from "#a" back to the bare URL through the history stays in the same document, but
        // following a link to the bare URL from itself loads it again.
        bool attendu;
    } cas[] = {
        {page, R, page, true},                       // location.reload()
        {page + "#a", R, page + "#a", true},         // a reload keeps its fragment
        {page, O, page, true},                       // location.href = location.href
        {page + "?x=1", O, page, true},              // the same file with a query
        {page, O, "", true},                         // the first load
        {page, O, autre, true},                      // back from another page by a link
        {page, H, autre, true},                      // back from another page
        {page, H, page, true},                       // back to an earlier load of the page
        {page + "?x=1", H, autre, true},             // back to the page with its query
        {autre, H, page, false},                     // back to another file of the application
        {page + "#b", O, page, false},               // a fragment of the same document
        {page + "#b", O, page + "#a", false},
        {page, H, page + "#a", false},               // back out of a fragment
        {page + "#b", O, page + "#b", false},        // the same fragment again
        {autre, O, page, false},                     // another file of the application
        {autre, R, autre, true},                     // any reload: the load of a frame is not told apart
        {a.url(a.tmp.chemin() / "lien-dedans.html"), O, autre, true}, // a link to the page
        {a.url(a.tmp.chemin() / "app" / "resources-bis" / "tavero.html"), O, page, false},
        {"about:blank", O, page, false},
    };
    for (const auto& c : cas)
        EXPECT_EQ(rechargeLaPage(c.url, c.type, c.courante, a.ressources), c.attendu)
            << c.url << " type " << int(c.type) << " depuis " << c.courante;
}

TEST(Navigation, ArretsEnBoucle) {
    using namespace std::chrono_literals;
    // Times are handed to the guard instead of being read from the clock, so the test needs no
    // waiting and its limits are exact to the second.
    const std::chrono::steady_clock::time_point t0{};
    struct Cas {
        const char* nom;
        std::vector<std::chrono::seconds> arrets; // since t0
        // Only the answer to the last stop is compared. A third stop within a minute gives false:
        // 0, 10 and 59 s fit, but at 60 s the first has just left the window. In the row ending at
        // 62 s, the stop at 0 is out, yet 30, 61 and 62 make three again.
        bool rechargeAuDernier;
    } cas[] = {
        {"un", {0s}, true},
        {"deux", {0s, 10s}, true},
        {"trois dans la minute", {0s, 10s, 59s}, false},
        {"trois sur plus d'une minute", {0s, 10s, 60s}, true},
        {"le premier sorti de la minute", {0s, 30s, 61s, 62s}, false},
        {"espaces", {0s, 61s, 122s, 183s}, true},
    };
    for (const auto& c : cas) {
        // The guard remembers earlier stops, so each row needs its own.
        GardeArrets g;
        bool recharge = true;
        // Each answer overwrites the one before, leaving that of the last stop. Every stop must
        // still be noted, since the earlier ones make up the count.
        for (auto a : c.arrets) recharge = g.noter(t0 + a);
        EXPECT_EQ(recharge, c.rechargeAuDernier) << c.nom;
    }
    // The user's reload starts the count again.
    GardeArrets g;
    g.noter(t0);
    g.noter(t0 + 1s);
    EXPECT_FALSE(g.noter(t0 + 2s));
    // Without this call, the stop at 3 s would fall in the same minute as the three before it and
    // be refused too.
    g.oublier();
    EXPECT_TRUE(g.noter(t0 + 3s));
    EXPECT_TRUE(g.noter(t0 + 4s));
    // Two stops pass and the third is refused, as with a new guard: forgetting restarts the count
    // but does not turn the limit off.
    EXPECT_FALSE(g.noter(t0 + 5s));
}
