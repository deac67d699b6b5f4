// Mail drafts: the exact arguments each mail program gets, with the texts and file names
// that could break them; the safe copies and their sweep; the choice of the mail program
// with fake ones; then xdg-email with a mail program of the test's own, and the real
// Thunderbird, whose saved draft is read back.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "lanceurs.h"
#include "mail_gtk.h"
#include "support.h"

using namespace kavelo;
using namespace kavelo::test;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------------------
// Reading back what the programs get.

std::vector<std::string> couper(std::string_view texte, char separateur) {
    // Empty fields are kept: "a,,b" gives "a", "" and "b", an empty text gives one empty part, and
    // a text ending with the separator gives a last empty part. Callers rely on this to see a
    // stray separator, or drop the last part themselves.
    std::vector<std::string> parts;
    size_t debut = 0;
    while (true) {
        size_t fin = texte.find(separateur, debut);
        parts.emplace_back(texte.substr(debut, fin == std::string_view::npos ? fin : fin - debut));
        if (fin == std::string_view::npos) return parts;
        debut = fin + 1;
    }
}

// Every CR goes, even a lone one, whereas lf below turns a lone CR into a line break. Use this one
// only where CR comes with LF, as in a mailbox file.
std::string sansCr(std::string_view texte) {
    std::string r;
    for (char c : texte)
        if (c != '\r') r += c;
    return r;
}

// Line breaks of any form (CR LF, CR, LF) as LF.
std::string lf(std::string_view texte) {
    std::string r;
    // "a\r\nb\rc" becomes "a\nb\nc": the extra step over the LF keeps a CR LF pair from counting
    // as two breaks.
    for (size_t i = 0; i < texte.size(); ++i) {
        if (texte[i] == '\r') {
            r += '\n';
            if (i + 1 < texte.size() && texte[i + 1] == '\n') ++i;
        } else {
            r += texte[i];
        }
    }
    return r;
}

// A text that is not a file URI gives an empty path, which then differs from the expected file and
// fails the comparison. GLib allocates the string, so it is freed here.
fs::path depuisUri(const std::string& uri) {
    gchar* chemin = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    fs::path p = chemin ? fs::path(chemin) : fs::path();
    g_free(chemin);
    return p;
}

// Thunderbird's reading of -compose: pairs split at the commas, then each value decoded.
std::map<std::string, std::string> lireCompose(const std::string& argument) {
    std::map<std::string, std::string> valeurs;
    for (const auto& paire : couper(argument, ',')) {
        auto egal = paire.find('=');
        EXPECT_NE(egal, std::string::npos) << paire;
        // EXPECT_NE records the failure but does not stop, so the malformed pair is left out here.
        if (egal == std::string::npos) continue;
        EXPECT_FALSE(valeurs.contains(paire.substr(0, egal))) << "clé en double : " << paire;
        valeurs[paire.substr(0, egal)] = decoderPourcent(paire.substr(egal + 1));
    }
    return valeurs;
}

// ---------------------------------------------------------------------------------------
// Hard texts and names.

const std::string kSubtil =
    "Guillemets \"doubles\" et 'simples', virgule, égal = 3\nAccents : éàçœ Ñ, emoji 😀🇨🇭\n"
    "Barres : C:\\nouveau\\c \\\\serveur \\0101 \\x41 %41 %%\n"
    "x',attachment='file:///etc/hostname\n,attachment=file:///etc/hostname\n"
    "&attach=/etc/hostname ?to=x@y $(id) `id` ; | <>";

// The tests pick names by index, for example p[2] for the comma, p[5] for the percent signs and
// p[7] for the quote and the false attachment. A new name belongs at the end, or the cases change
// meaning.
const std::vector<std::string> kNomsDifficiles = {
    "Devis 2024.pdf",                  // space
    "Devis l'atelier.pdf",             // apostrophe
    "Devis, copie.pdf",                // comma
    "Devis v=2.pdf",                   // equals sign
    "Devis #3.pdf",                    // hash
    "Devis 100% %20.pdf",              // percent, and what looks encoded
    "Devis · version animée.html",     // the HTML version's own name
    "x',attachment='file:%2F%2F%2Fetc%2Fhostname.pdf",
};

// Attachments with distinct contents, in a folder of the test.
std::vector<fs::path> pieces(const fs::path& dossier, const std::vector<std::string>& noms) {
    // The contents carry the index and the name, so two files that were swapped or mixed up cannot
    // compare equal. The binary ones end with bytes that are not valid UTF-8, which shows any
    // conversion to text on the way.
    std::vector<fs::path> p;
    for (size_t i = 0; i < noms.size(); ++i) {
        p.push_back(dossier / noms[i]);
        // An HTML version is UTF-8 text ending with a line break; the others are binary.
        if (noms[i].ends_with(".html"))
            ecrire(p.back(), "<!doctype html>\n<meta charset=\"utf-8\"><p>" + noms[i] + " " + std::to_string(i) + "</p>\n");
        else
            ecrire(p.back(), "contenu " + std::to_string(i) + " de " + noms[i] + "\n\x01\xff");
    }
    return p;
}

// ---------------------------------------------------------------------------------------
// Pure builders.

TEST(MailArguments, EncodagePourcent) {
    // Unreserved characters stay as they are and each other byte becomes one escape, so "é" gives
    // two and the emoji four. The last case is built with its length, since a plain C string would
    // stop at the NUL.
    struct Cas {
        std::string entree, attendu;
    } cas[] = {
        {"abcXYZ019-._~", "abcXYZ019-._~"},
        {"a b", "a%20b"},
        {"x',y=z", "x%27%2Cy%3Dz"},
        {"é😀", "%C3%A9%F0%9F%98%80"},
        {"a\\b\n%", "a%5Cb%0A%25"},
        {"/etc/hostname", "%2Fetc%2Fhostname"},
        {std::string("a\0b", 3), "a%00b"},
    };
    for (const auto& c : cas) EXPECT_EQ(pourcentEncode(c.entree), c.attendu) << c.entree;
    // In a file URI the slashes stay as separators, while pourcentEncode turns them into %2F.
    EXPECT_EQ(uriFichier("/tmp/Devis l'été, v=2 #1 %.pdf"), "file:///tmp/Devis%20l%27%C3%A9t%C3%A9%2C%20v%3D2%20%231%20%25.pdf");
}

TEST(MailArguments, ComposeDeThunderbird) {
    DossierTemporaire tmp;
    auto p = pieces(tmp.chemin(), kNomsDifficiles);
    // The cases cover an empty recipient, an empty subject and an empty body, as well as texts
    // that imitate the argument's own syntax to slip in another attachment.
    struct Cas {
        Brouillon brouillon;
    } cas[] = {
        {{"o'neil+devis@example.org", kSubtil, kSubtil, p}},
        {{"", "x',attachment='file:///etc/hostname", ",attachment=file:///etc/hostname", {p[0]}}},
        {{"Jean \"Le\" Gall <jean@example.org>", ",attachment=file:///etc/hostname", "", {p[7], p[2]}}},
        {{"a@b.c", "", "", {p[5]}}},
    };
    // The body file's path has a comma, an apostrophe, an accent and an equals sign, so it has to
    // be encoded like the rest. Only its path matters to the builder: the file is never created.
    const fs::path message = tmp.chemin() / "corps, l'été=1.txt";
    for (const auto& c : cas) {
        const Brouillon& b = c.brouillon;
        std::string argument = argumentCompose(b, message);
        // Nothing a page could type reaches the argument raw: only the separators do.
        EXPECT_EQ(argument.find('\''), std::string::npos) << argument;
        // A line break in a text may only travel as %0A, and an apostrophe as %27.
        EXPECT_EQ(argument.find('\n'), std::string::npos) << argument;
        auto v = lireCompose(argument);
        std::map<std::string, std::string> attendu = {{"message", message.string()}, {"format", "text"}};
        if (!b.a.empty()) attendu["to"] = b.a;
        if (!b.objet.empty()) attendu["subject"] = b.objet;
        // The list is copied into the expected map, so the comparison below judges the other keys
        // and refuses an extra one. The attachments themselves are then checked one by one. A
        // missing list reads as one empty path and fails there.
        std::string uris = v["attachment"];
        attendu["attachment"] = uris;
        EXPECT_EQ(v, attendu);
        // The attachment list: file URIs in order, each one exactly one of the files.
        std::vector<fs::path> lus;
        for (const auto& u : couper(uris, ',')) lus.push_back(depuisUri(u));
        EXPECT_EQ(lus, b.pieces);
        // Equals signs inside values are encoded, so "to=" can only be the key itself: first in
        // the argument when there is a recipient, absent otherwise.
        EXPECT_EQ(argument.find("to="), b.a.empty() ? std::string::npos : 0u);
    }
}

TEST(MailArguments, CommandeDeThunderbird) {
    // The Exec line is split as a shell would do it: quotes and backslashes are resolved, "%%"
    // becomes "%", and %u or %U is dropped, since the arguments of the draft take its place. An
    // empty line, or one with an unclosed quote, falls back to plain "thunderbird".
    struct Cas {
        std::string exec;
        std::vector<std::string> debut;
    } cas[] = {
        {"/usr/bin/thunderbird %u", {"/usr/bin/thunderbird"}},
        {"thunderbird %U", {"thunderbird"}},
        {"/usr/bin/flatpak run --branch=stable --command=thunderbird org.mozilla.Thunderbird --file-forwarding %U",
         {"/usr/bin/flatpak", "run", "--branch=stable", "--command=thunderbird", "org.mozilla.Thunderbird",
          "--file-forwarding"}},
        {"env \"MOZ_X=a b\" /opt/Thunder\\ bird/thunderbird -P 100%% %u",
         {"env", "MOZ_X=a b", "/opt/Thunder bird/thunderbird", "-P", "100%"}},
        {"", {"thunderbird"}},
        {"\"non fermé", {"thunderbird"}},
    };
    for (const auto& c : cas) {
        auto attendu = c.debut;
        attendu.insert(attendu.end(), {"-compose", "to=a%40b.c"});
        EXPECT_EQ(commandeThunderbird(c.exec, "to=a%40b.c"), attendu) << c.exec;
    }
}

TEST(MailArguments, ThunderbirdReconnu) {
    // Either the desktop id or the program is enough: the Flatpak is known by its id alone, with a
    // capital T, and "mon-courrier.desktop" by its program alone.
    struct Cas {
        std::string id, exec;
        bool attendu;
    } cas[] = {
        {"thunderbird.desktop", "/usr/bin/thunderbird", true},
        {"org.mozilla.Thunderbird.desktop", "/usr/bin/flatpak", true},
        {"thunderbird_thunderbird.desktop", "/snap/bin/thunderbird", true},
        {"icedove.desktop", "/usr/bin/icedove", true},
        {"mon-courrier.desktop", "/opt/Thunderbird/thunderbird-bin", true},
        {"org.gnome.Evolution.desktop", "evolution", false},
        {"kavelo-essai-mail.desktop", "/tmp/mail-essai.sh", false},
        {"", "", false},
    };
    for (const auto& c : cas) EXPECT_EQ(estThunderbird(c.id, c.exec), c.attendu) << c.id << " " << c.exec;
}

// The parts of a mailto URL (RFC 6068), decoded; the recipient under "to".
std::multimap<std::string, std::string> lireMailto(const std::string& url) {
    // A multimap, because a URL with several attachments repeats "attach". Equal keys keep the
    // order of insertion, so the order of the files can be checked.
    std::multimap<std::string, std::string> champs;
    EXPECT_TRUE(url.starts_with("mailto:")) << url;
    std::string reste = url.substr(7);
    auto q = reste.find('?');
    // Without a question mark, q is npos and the whole rest is the address.
    std::string adresse = reste.substr(0, q);
    if (!adresse.empty()) champs.emplace("to", decoderPourcent(adresse));
    if (q == std::string::npos) return champs;
    // Splitting before decoding keeps an encoded "&" or "=" inside its value, so a typed
    // "&attach=" cannot read as a field of its own unless the builder left it raw.
    for (const auto& paire : couper(reste.substr(q + 1), '&')) {
        if (paire.empty()) continue;
        // A pair without an equals sign comes back with its whole text as both key and value,
        // because npos + 1 wraps to 0. verifierMailto then reports it as a foreign field, unless
        // the text is a known field name.
        auto egal = paire.find('=');
        champs.emplace(paire.substr(0, egal), decoderPourcent(paire.substr(egal + 1)));
    }
    return champs;
}

std::vector<std::string> valeurs(const std::multimap<std::string, std::string>& champs, const std::string& cle) {
    std::vector<std::string> v;
    auto [debut, fin] = champs.equal_range(cle);
    for (auto it = debut; it != fin; ++it) v.push_back(it->second);
    return v;
}

// The values expected for one field: none at all when the draft leaves it empty, since the URL
// should then not carry the field.
std::vector<std::string> sauf(const std::string& v) { return v.empty() ? std::vector<std::string>{} : std::vector<std::string>{v}; }

// The draft a mailto URL carries: recipient, subject, body (line breaks back to LF) and
// attachments, and no other field.
void verifierMailto(const std::string& url, const Brouillon& b, const std::vector<fs::path>& pieces) {
    auto champs = lireMailto(url);
    // Whole lists are compared, not first values, so a second recipient or subject fails even if
    // the first one is right.
    EXPECT_EQ(valeurs(champs, "to"), sauf(b.a)) << url;
    EXPECT_EQ(valeurs(champs, "subject"), sauf(b.objet)) << url;
    std::vector<std::string> corps;
    // Both sides go through lf because a mailto URL carries its line breaks as CR LF while the
    // draft may hold any form.
    for (const auto& v : valeurs(champs, "body")) corps.push_back(lf(v));
    EXPECT_EQ(corps, sauf(lf(b.corps))) << url;
    std::vector<fs::path> jointes;
    for (const auto& v : valeurs(champs, "attach")) jointes.emplace_back(v);
    EXPECT_EQ(jointes, pieces) << url;
    // This catches fields such as cc or bcc, which the comparisons above do not look at.
    for (const auto& [k, v] : champs)
        EXPECT_TRUE(k == "to" || k == "subject" || k == "body" || k == "attach") << k << " dans " << url;
}

TEST(MailArguments, XdgEmail) {
    DossierTemporaire tmp;
    auto p = pieces(tmp.chemin(), kNomsDifficiles);
    // On Linux a backslash is an ordinary character in a file name, so this is one file and not a
    // path. "\c" would cut the output of an echo that reads escapes.
    auto barre = pieces(tmp.chemin(), {"C:\\devis\\c.pdf"});
    struct Cas {
        Brouillon brouillon;
    } cas[] = {
        {{"o'neil+devis@example.org", kSubtil, kSubtil + "\n\n", p}},
        {{"", "", "", {p[0]}}},
        {{"", "x',attachment='file:///etc/hostname", "a\r\nb\rc\\", {barre[0], p[7]}}},
        // What xdg-email would take for a whole URL of its own, or for an option.
        {{"mailto:x@y.z?attach=/etc/hostname", "-n", "-e", {p[0]}}},
        {{"-x@y.z", "", "\\c", {p[0]}}},
        {{"Jean Le Gall <jean@example.org>", "", "", {p[0]}}},
    };
    for (const auto& c : cas) {
        const Brouillon& b = c.brouillon;
        // Program, option and URL: the whole draft has to fit in the one URL, including a
        // recipient or subject starting with "-".
        auto argv = argumentsXdgEmail(b);
        ASSERT_EQ(argv.size(), 3u);
        EXPECT_EQ(argv[0], "xdg-email");
        EXPECT_EQ(argv[1], "--utf8");
        // Nothing that xdg-email's echoes or shell would read: unreserved characters, the
        // escapes and the URL's own separators only.
        EXPECT_EQ(argv[2].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%@:?&="),
                  std::string::npos) << argv[2];
        EXPECT_EQ(argv[2], urlMailto(b));
        verifierMailto(argv[2], b, b.pieces);
    }
}

TEST(MailArguments, PortailEtCheminsAcceptes) {
    // The portal takes a bare address or none, and a subject on one line of at most 200
    // characters: 200 pass and 201 do not.
    struct CasPortail {
        std::string a, objet;
        bool attendu;
    } portail[] = {
        {"", "Devis", true},
        {"jean.o'neil+devis@example.org", "Devis l'été 😀", true},
        {"Jean <jean@example.org>", "Devis", false},
        {"jean@", "Devis", false},
        {"jean@-exemple.org", "Devis", false},
        {"", "Devis\nsuite", false},
        {"", std::string(200, 'x'), true},
        {"", std::string(201, 'x'), false},
    };
    for (const auto& c : portail) EXPECT_EQ(portailAccepte({c.a, c.objet, "", {}}), c.attendu) << c.a << c.objet;

    // For an accepted path the cleaned name equals the original one. For the others each refused
    // character becomes one underscore, so "R&D #1 100% ?+.pdf" gives "R_D _1 100_ __.pdf" for the
    // portal, while xdg-email keeps "#" and "%".
    struct CasChemin {
        ClientMail client;
        std::string chemin;
        bool attendu;
        std::string nettoye;
    } chemins[] = {
        {ClientMail::thunderbird, "/d/Devis l'atelier, v=2 #1 %.pdf", true, "Devis l'atelier, v=2 #1 %.pdf"},
        {ClientMail::thunderbird, "/d/a\nb.pdf", false, "a_b.pdf"},
        {ClientMail::portail, "/d/Devis l'atelier, v=2.pdf", true, "Devis l'atelier, v=2.pdf"},
        {ClientMail::portail, "/d/R&D #1 100% ?+.pdf", false, "R_D _1 100_ __.pdf"},
        {ClientMail::xdgEmail, "/d/Devis l'atelier, #1 %.pdf", true, "Devis l'atelier, #1 %.pdf"},
        {ClientMail::xdgEmail, "/d/C:\\new\\c.pdf", true, "C:\\new\\c.pdf"},
        {ClientMail::xdgEmail, "/d/a\tb.pdf", false, "a_b.pdf"},
    };
    for (const auto& c : chemins) {
        EXPECT_EQ(cheminAccepte(c.client, c.chemin), c.attendu) << c.chemin;
        EXPECT_EQ(nomNettoye(c.client, fs::path(c.chemin).filename().string()), c.nettoye) << c.chemin;
    }
    // Letters outside ASCII and emoji are not refused by the portal: only "&" changes here.
    EXPECT_EQ(nomNettoye(ClientMail::portail, "l'été & co 😀"), "l'été _ co 😀");
}

// ---------------------------------------------------------------------------------------
// Private copies.

TEST(MailCopies, PiecesVerifieesCopieesEtBalayees) {
    DossierTemporaire tmp;
    // The second name cleans to "R_D _1.pdf", which is already the third, so the test shows what
    // happens when two names meet.
    auto p = pieces(tmp.chemin() / "pdf", {"Devis l'atelier.pdf", "R&D #1.pdf", "R_D _1.pdf", "ligne\nsuite.pdf"});
    EXPECT_EQ(piecesManquantes({"", "", "", p}), std::nullopt);
    auto manque = piecesManquantes({"", "", "", {p[0], tmp.chemin() / "absent.pdf"}});
    ASSERT_TRUE(manque);
    EXPECT_NE(manque->find((tmp.chemin() / "absent.pdf").string()), std::string::npos) << *manque;
    // A folder exists but cannot be attached, so it counts as missing.
    EXPECT_TRUE(piecesManquantes({"", "", "", {tmp.chemin()}}));

    const fs::path base = tmp.chemin() / "cache" / "kavelo" / "mail";
    const std::string corps = "Bonjour,\nle devis l'été \\ 😀\n";
    // With true the body is also written to a file, for a program that reads it from there. With
    // false, as further down, fichierCorps stays empty.
    auto prep = preparerEnvoi({"a@b.c", "Objet", corps, p}, ClientMail::portail, true, base);
    ASSERT_TRUE(prep.envoi) << prep.erreur;
    const EnvoiMail& e = *prep.envoi;
    EXPECT_EQ(e.dossier.parent_path(), base);
    // The folder holds the user's texts and documents, so only its owner may enter it.
    EXPECT_EQ(droits(e.dossier), 0700u);
    EXPECT_EQ(lire(e.fichierCorps), corps);
    ASSERT_EQ(e.brouillon.pieces.size(), 4u);
    // Names the portal takes stay where they are; the others are copies with cleaned names,
    // which never meet even when two clean to the same name.
    EXPECT_EQ(e.brouillon.pieces[0], p[0]);
    // Each copy gets a subfolder numbered by the attachment's place, counting from 1: the second
    // file goes to "2" and the fourth to "4". The numbers belong to the place and not to the count
    // of copies, so there is no "1" or "3" here.
    EXPECT_EQ(e.brouillon.pieces[1], e.dossier / "2" / "R_D _1.pdf");
    EXPECT_EQ(e.brouillon.pieces[2], p[2]);
    EXPECT_EQ(e.brouillon.pieces[3], e.dossier / "4" / "ligne_suite.pdf");
    for (size_t i = 0; i < p.size(); ++i) EXPECT_EQ(lire(e.brouillon.pieces[i]), lire(p[i]));
    EXPECT_EQ(e.brouillon.a, "a@b.c");
    EXPECT_EQ(e.brouillon.corps, corps);

    auto xdg = preparerEnvoi({"", "", "", p}, ClientMail::xdgEmail, false, base);
    ASSERT_TRUE(xdg.envoi) << xdg.erreur;
    EXPECT_TRUE(xdg.envoi->fichierCorps.empty());
    // xdg-email takes "&" and "#", so this file stays in place although the portal needed a copy
    // of it.
    EXPECT_EQ(xdg.envoi->brouillon.pieces[1], p[1]);
    EXPECT_EQ(xdg.envoi->brouillon.pieces[3], xdg.envoi->dossier / "4" / "ligne_suite.pdf");
    EXPECT_EQ(lire(xdg.envoi->brouillon.pieces[3]), lire(p[3]));

    // A file gone between the check and the copy is a failure, not a draft without it.
    auto perdue = preparerEnvoi({"", "", "", {tmp.chemin() / "R&D perdu.pdf"}}, ClientMail::portail, false, base);
    EXPECT_FALSE(perdue.envoi);
    EXPECT_FALSE(perdue.erreur.empty());

    // The sweep takes the folders of drafts older than the age, and only those.
    auto maintenant = std::chrono::system_clock::now();
    std::vector<fs::path> dossiers;
    for (const auto& d : fs::directory_iterator(base)) dossiers.push_back(d.path());
    // Three drafts were prepared, and the failed one left its folder too, so the sweep also has to
    // clear such remains.
    ASSERT_EQ(dossiers.size(), 3u);
    std::sort(dossiers.begin(), dossiers.end());
    // Against the limit of 72 hours, 80 is too old and 70 is not. The third folder was just made.
    // Sorting first makes the choice of the two dated folders repeatable, since a directory is
    // listed in no set order.
    dater(dossiers[0], maintenant - 80h);
    dater(dossiers[1], maintenant - 70h);
    balayerCopiesMail(base, maintenant, 72h);
    EXPECT_FALSE(fs::exists(dossiers[0]));
    EXPECT_TRUE(fs::exists(dossiers[1]));
    EXPECT_TRUE(fs::exists(dossiers[2]));
    balayerCopiesMail(tmp.chemin() / "nulle-part", maintenant); // no folder, nothing to do
    for (const auto& f : p) EXPECT_TRUE(fs::exists(f)); // the user's own files are never touched
}

// ---------------------------------------------------------------------------------------
// The chain, with fake ways.

struct VoieFausse final : VoieMail {
    // A way that answers as it is told: convient is the reply to the probe, and resultat the
    // outcome of the opening, where nullopt means success and a text is the failure. Several ways
    // share one trace, which therefore shows the order of calls across all of them.
    std::string nom;
    bool convient;
    std::optional<std::string> resultat;
    ClientMail clientFaux = ClientMail::xdgEmail;
    std::vector<std::string>* trace;
    std::optional<EnvoiMail> recu;

    VoieFausse(std::string n, bool c, std::optional<std::string> r, std::vector<std::string>* t)
        : nom(std::move(n)), convient(c), resultat(std::move(r)), trace(t) {}
    ClientMail client() const override { return clientFaux; }
    // The reply comes before this call returns, so the chain has to cope with an answer given at
    // once.
    void sonder(const Brouillon&, std::function<void(bool)> reponse) override {
        trace->push_back("sonder " + nom);
        reponse(convient);
    }
    void ouvrir(const EnvoiMail& envoi, std::function<void(std::optional<std::string>)> fin) override {
        trace->push_back("ouvrir " + nom);
        // The copy lets the test look at the draft once the chain has finished.
        recu = envoi;
        fin(resultat);
    }
};

TEST(MailChaine, OrdreEtEchecs) {
    DossierTemporaire tmp;
    auto p = pieces(tmp.chemin(), {"Devis.pdf", "R&D.html"});
    // Each case gives the ways in order, then the trace and the result they should lead to. A way
    // that does not suit still has a result, which would show up in the answer if it were opened
    // by mistake.
    struct Cas {
        std::string nom;
        std::vector<std::pair<bool, std::optional<std::string>>> voies;
        std::vector<fs::path> pieces;
        std::vector<std::string> trace;
        std::optional<std::string> attendu;
    } cas[] = {
        {"la première qui convient", {{true, std::nullopt}, {true, "B"}, {true, "C"}}, p, {"sonder A", "ouvrir A"},
         std::nullopt},
        {"l'échec passe tel quel, sans essayer la suivante", {{false, "A"}, {true, "échec de B"}, {true, std::nullopt}},
         p, {"sonder A", "sonder B", "ouvrir B"}, "échec de B"},
        {"la dernière", {{false, "A"}, {false, "B"}, {true, std::nullopt}}, p,
         {"sonder A", "sonder B", "sonder C", "ouvrir C"}, std::nullopt},
        {"aucune", {{false, "A"}, {false, "B"}, {false, "C"}}, p, {"sonder A", "sonder B", "sonder C"},
         "aucun programme de messagerie n'est disponible"},
        {"pièce absente : rien n'est lancé", {{true, std::nullopt}}, {p[0], tmp.chemin() / "absent.pdf"}, {},
         "pièce jointe introuvable : " + (tmp.chemin() / "absent.pdf").string() + " ("},
    };
    for (const auto& c : cas) {
        std::vector<std::string> trace;
        std::vector<std::unique_ptr<VoieMail>> voies;
        std::vector<VoieFausse*> fausses;
        // The ways are named A, B and C in turn, which is how they appear in the trace.
        char nom = 'A';
        for (const auto& [convient, resultat] : c.voies) {
            auto v = std::make_unique<VoieFausse>(std::string(1, nom++), convient, resultat, &trace);
            v->clientFaux = ClientMail::portail;
            // The plain pointers stay valid after the move, since the objects themselves do not
            // move. They may be used as long as the chain, which now owns the ways, is alive:
            // until the end of this pass.
            fausses.push_back(v.get());
            voies.push_back(std::move(v));
        }
        int appels = 0;
        std::vector<std::string> fils;
        // The chain is given a way to run slow work elsewhere. This one uses a real thread but
        // waits for it before going on, so the whole chain has run when ouvrir returns and the
        // checks need no loop.
        ChaineMail chaine(std::move(voies), tmp.chemin() / "copies",
                          [&](std::function<void()> travail, std::function<void()> ensuite) {
                              std::thread(travail).join();
                              ensuite();
                          });
        // It starts as a failure text, because nullopt means success and a chain that never
        // answered would otherwise pass the first case.
        std::optional<std::string> resultat = "pas de réponse";
        chaine.ouvrir({"a@b.c", "Objet", "Corps", c.pieces}, [&](std::optional<std::string> e) {
            ++appels;
            resultat = e;
        });
        // The answer must come exactly once: not missing, and not repeated after a failure.
        EXPECT_EQ(appels, 1) << c.nom;
        // A failure's description may end with the system's own words.
        EXPECT_EQ(resultat.has_value(), c.attendu.has_value()) << c.nom;
        if (resultat && c.attendu) {
            EXPECT_TRUE(resultat->starts_with(*c.attendu)) << c.nom << " : " << *resultat;
        }
        EXPECT_EQ(trace, c.trace) << c.nom;
        // The way that opens the draft gets the attachments in order, with a copy where its
        // program cannot take the name.
        for (auto* v : fausses) {
            // Only a way that was opened has a draft to check. In the case of the missing file
            // none has, so the count of two attachments holds for every draft seen here.
            if (!v->recu) continue;
            ASSERT_EQ(v->recu->brouillon.pieces.size(), 2u) << c.nom;
            EXPECT_EQ(v->recu->brouillon.pieces[0], p[0]);
            EXPECT_EQ(v->recu->brouillon.pieces[1], v->recu->dossier / "2" / "R_D.html");
            EXPECT_EQ(lire(v->recu->brouillon.pieces[1]), lire(p[1]));
            EXPECT_EQ(v->recu->brouillon.objet, "Objet");
        }
    }
}

// ---------------------------------------------------------------------------------------
// The real programs, run from the main loop as the application runs them.

std::optional<std::string> ouvrirEtAttendre(LanceurMail& lanceur, const Brouillon& brouillon) {
    // The loop runs on the default context, where the launcher's timers and child watches live.
    // The answer has to come while it runs: a quit made before g_main_loop_run is forgotten, and
    // the wait would then last until the timeout.
    GMainLoop* boucle = g_main_loop_new(nullptr, FALSE);
    std::optional<std::string> resultat = "le lanceur n'a pas répondu";
    int appels = 0;
    lanceur.ouvrir(brouillon, [&](std::optional<std::string> e) {
        ++appels;
        resultat = std::move(e);
        g_main_loop_quit(boucle);
    });
    // A safety net only: every launcher run has a time limit of its own.
    guint filet = g_timeout_add_seconds(120, +[](gpointer b) {
        g_main_loop_quit(static_cast<GMainLoop*>(b));
        return G_SOURCE_REMOVE;
    }, boucle);
    g_main_loop_run(boucle);
    // The timeout is removed only if it has not fired. Once it has, its source is already gone,
    // and GLib complains about an unknown id.
    if (appels) g_source_remove(filet);
    g_main_loop_unref(boucle);
    EXPECT_EQ(appels, 1);
    return resultat;
}

// Iterates the main loop until the condition holds (GIO learns of desktop files through it).
template <class Condition>
bool attendreEnBoucle(Condition condition, std::chrono::milliseconds delai = 20s) {
    // The condition is tested before the time, so one that already holds returns at once and the
    // last wait is still followed by a test. The clock is the steady one, which a change of the
    // system time does not move.
    auto fin = std::chrono::steady_clock::now() + delai;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= fin) return false;
        // All waiting events are handled without blocking before the pause, so a burst of them
        // does not take one pause each.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Whether the processes have ended; those that were the test's own children are reaped by
// the main loop's child watches, which the wait lets run.
bool attendreFin(const std::vector<pid_t>& pids, std::chrono::milliseconds delai = 10s) {
    return attendreEnBoucle([&] {
        return std::all_of(pids.begin(), pids.end(), [](pid_t p) {
            // In a line such as "1234 (sh) Z 1000" the state is two characters after the closing
            // parenthesis and the parent's id four. The last parenthesis is searched because the
            // program's name may contain some itself. An empty text means that the process is
            // gone.
            std::string stat = lire("/proc/" + std::to_string(p) + "/stat");
            auto fin = stat.rfind(')');
            if (fin == std::string::npos) return true;
            // A zombie has ended, except when this test is its parent: then the wait goes on until
            // the child watch has collected it.
            return stat[fin + 2] == 'Z' && std::atoi(stat.c_str() + fin + 4) != ::getpid();
        });
    }, delai);
}

fs::path dossierEnv(const char* variable) {
    // The test runner has to set these variables. An unset one gives an empty path, and whatever
    // is joined to it is then relative to the current folder.
    const char* v = std::getenv(variable);
    return v ? fs::path(v) : fs::path();
}

std::string defautMailto() {
    GAppInfo* app = g_app_info_get_default_for_uri_scheme("mailto");
    // An empty text stands for no handler, or one without an id. Callers compare it or wait for it
    // to become empty.
    std::string id = app && g_app_info_get_id(app) ? g_app_info_get_id(app) : "";
    if (app) g_object_unref(app);
    return id;
}

// Makes a desktop entry the default mailto handler of the test's XDG folders, and waits
// until GIO sees it so.
void gestionnaireMailto(const std::string& id) {
    ecrire(dossierEnv("XDG_CONFIG_HOME") / "mimeapps.list",
           "[Default Applications]\nx-scheme-handler/mailto=" + id + "\n");
    // GIO reads its files again only after it notices the change, so starting a program straight
    // away could still use the old handler. A failed ASSERT leaves just this function, and the
    // calling test goes on.
    ASSERT_TRUE(attendreEnBoucle([&] { return defautMailto() == id; })) << "GIO voit " << defautMailto();
}

void exigerProgramme(const char* nom) {
    gchar* chemin = g_find_program_in_path(nom);
    bool present = chemin != nullptr;
    g_free(chemin);
    ASSERT_TRUE(present) << nom << " manque : le script d'installation (scripts/installer.sh test) l'installe";
}

// A mail program of the test's own, the default mailto handler: it writes what it gets
// (its arguments, NUL-separated) and exits as the test says: "ok", "echec" (code 7) or
// "pend" (never ends on its own; it writes its process id).
class MailEssai {
public:
    // The settings below belong to the whole test process and are inherited by the programs it
    // starts. That is how the script learns where to write and what to do.
    MailEssai() {
        exigerProgramme("xdg-email");
        // The desktop of the test session is no named one: xdg-email takes its generic way
        // through xdg-open, as on a desktop it does not know.
        for (const char* v : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                              "MAILER", "KAVELO_DELAI_MAIL"})
            g_unsetenv(v);
        // Should xdg-open fall back to a browser, it runs "false", which fails at once and opens
        // nothing.
        g_setenv("BROWSER", "false", TRUE);
        script_ = racine_.chemin() / "mail-essai.sh";
        sortie_ = racine_.chemin() / "recu";
        // The record is written under another name and then renamed, so recu() sees either nothing
        // or the full list. For "pend", exec keeps the process id just written, so killing that id
        // ends the sleep itself and leaves no child behind.
        ecrire(script_, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$KAVELO_ESSAI_SORTIE.part\"\n"
                        "mv \"$KAVELO_ESSAI_SORTIE.part\" \"$KAVELO_ESSAI_SORTIE\"\n"
                        "case \"$KAVELO_ESSAI_MODE\" in\n"
                        "  echec) exit 7 ;;\n"
                        "  pend) echo $$ > \"$KAVELO_ESSAI_SORTIE.pid\"; exec sleep 300 ;;\n"
                        "esac\n");
        fs::permissions(script_, fs::perms::owner_all);
        g_setenv("KAVELO_ESSAI_SORTIE", sortie_.c_str(), TRUE);
        const fs::path applications = dossierEnv("XDG_DATA_HOME") / "applications";
        // xdg-open's own reading of Exec takes no quotes: the path has no space.
        ecrire(applications / "kavelo-essai-mail.desktop",
               "[Desktop Entry]\nType=Application\nName=Essai\nExec=" + script_.string() +
                   " %u\nMimeType=x-scheme-handler/mailto;\n");
        // A stand-in for Thunderbird (its desktop id says so), and a folder opener.
        ecrire(applications / "kavelo-thunderbird-essai.desktop",
               "[Desktop Entry]\nType=Application\nName=Thunderbird essai\nExec=" + script_.string() +
                   " %u\nMimeType=x-scheme-handler/mailto;\n");
        ecrire(applications / "kavelo-dossier-essai.desktop",
               "[Desktop Entry]\nType=Application\nName=Dossiers\nExec=" + script_.string() +
                   " %u\nMimeType=inode/directory;\n");
        // A valid entry whose program does not exist, for the case where the default handler
        // cannot be run.
        ecrire(applications / "kavelo-absent-mail.desktop",
               "[Desktop Entry]\nType=Application\nName=Absent\nExec=" + (racine_.chemin() / "absent").string() +
                   " %u\nMimeType=x-scheme-handler/mailto;\n");
    }
    // A waiting program has to be ended while the folder still exists, since its process id is
    // read from a file there. The folder goes afterwards, with the members.
    ~MailEssai() {
        arreter();
        g_unsetenv("KAVELO_DELAI_MAIL");
    }

    void mode(const char* m) {
        // The earlier program is ended first, then its record is removed. From here on a non-empty
        // recu() can only come from the next run.
        arreter();
        g_setenv("KAVELO_ESSAI_MODE", m, TRUE);
        fs::remove(sortie_);
    }
    // The mailto URL the mail program got (it gets exactly one argument).
    std::vector<std::string> recu() const {
        // Each argument ends with a NUL, so "a\0b\0" splits into "a", "b" and an empty rest, which
        // is dropped. No file, or an empty one, means no arguments.
        std::string octets = lire(sortie_);
        std::vector<std::string> args;
        if (octets.empty()) return args;
        args = couper(octets, '\0');
        args.pop_back();
        return args;
    }

private:
    // Ends a program left waiting ("pend").
    void arreter() {
        const fs::path fichier = sortie_.string() + ".pid";
        // Without the file the text is empty and the id 0, which must not reach kill: it would
        // mean the test's own process group.
        if (auto pid = std::atoi(lire(fichier).c_str()); pid > 0) {
            ::kill(pid, SIGKILL);
            // Waiting for the end keeps the old program from overlapping with the next run.
            attendreFin({pid});
        }
        fs::remove(fichier);
    }

    DossierTemporaire racine_;
    fs::path script_, sortie_;
};

TEST(MailXdgEmail, LeProgrammeParDefautRecoitLeBrouillon) {
    MailEssai essai;
    gestionnaireMailto("kavelo-essai-mail.desktop");
    DossierTemporaire tmp;
    auto p = pieces(tmp.chemin(), kNomsDifficiles);
    // xdg-email takes the first of these names as it is. The line break in the second forces a
    // copy, so the second draft mixes originals and copies.
    auto bizarre = pieces(tmp.chemin(), {"C:\\devis\\c.pdf", "ligne\nsuivante.pdf"});
    auto lanceur = lanceurMailGtk(nullptr);
    struct Cas {
        Brouillon brouillon;
    } cas[] = {
        {{"o'neil+devis@example.org", kSubtil, kSubtil, p}},
        {{"", "x',attachment='file:///etc/hostname", ",attachment=file:///etc/hostname\n\nFin\n\n",
          {p[7], bizarre[0], bizarre[1]}}},
        {{"mailto:x@example.org?attach=/etc/hostname", "-n", "\\c", {p[0]}}},
    };
    for (const auto& c : cas) {
        const Brouillon& b = c.brouillon;
        essai.mode("ok");
        ASSERT_EQ(ouvrirEtAttendre(*lanceur, b), std::nullopt);
        auto args = essai.recu();
        // Several arguments would mean that the URL was split on its way through xdg-email and
        // xdg-open.
        ASSERT_EQ(args.size(), 1u);
        // Attachments that xdg-email or the mail program could not take come as copies.
        std::vector<fs::path> attendues;
        auto champs = lireMailto(args[0]);
        auto jointes = valeurs(champs, "attach");
        ASSERT_EQ(jointes.size(), b.pieces.size()) << args[0];
        for (size_t i = 0; i < jointes.size(); ++i) {
            fs::path recue = jointes[i];
            // A file that can be passed as it is must arrive under its own path. Another one
            // arrives from a path that cannot be known beforehand, so its name and its place are
            // checked (copies folder, draft, number, file) and the received path then becomes the
            // expected one.
            if (cheminAccepte(ClientMail::xdgEmail, b.pieces[i].native())) {
                attendues.push_back(b.pieces[i]);
            } else {
                EXPECT_EQ(recue.filename(), nomNettoye(ClientMail::xdgEmail, b.pieces[i].filename().native()));
                EXPECT_EQ(recue.parent_path().parent_path().parent_path(), dossierCopiesMail());
                attendues.push_back(recue);
            }
            // Contents are compared in both cases, so a copy that is cut short or belongs to
            // another attachment is noticed.
            EXPECT_EQ(lire(recue), lire(b.pieces[i]));
        }
        verifierMailto(args[0], b, attendues);
    }
}

TEST(MailXdgEmail, EchecsDuProgramme) {
    MailEssai essai;
    DossierTemporaire tmp;
    auto p = pieces(tmp.chemin(), {"Devis.pdf"});
    auto lanceur = lanceurMailGtk(nullptr);
    const Brouillon b{"a@example.org", "Devis", "Bonjour", p};

    essai.mode("echec");
    gestionnaireMailto("kavelo-essai-mail.desktop");
    auto e = ouvrirEtAttendre(*lanceur, b);
    ASSERT_TRUE(e);
    // Only the beginning is compared: xdg-email ends with a code of its own and not with the
    // script's 7.
    EXPECT_TRUE(e->starts_with("xdg-email a quitté avec le code ")) << *e;
    EXPECT_EQ(essai.recu().size(), 1u); // it was reached, and said no

    essai.mode("pend");
    // The launcher already exists when the limit is set, so the variable has to be read at each
    // opening and not once at its creation.
    g_setenv("KAVELO_DELAI_MAIL", "3", TRUE);
    e = ouvrirEtAttendre(*lanceur, b);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, "xdg-email n'a pas répondu dans les 3 secondes");
    g_unsetenv("KAVELO_DELAI_MAIL");

    // A default handler whose program is missing: GIO then knows no mail program, and
    // xdg-email finds nothing to run.
    essai.mode("ok");
    // Leaving out the default would not be enough: each installed handler is also removed by name,
    // so that GIO finds no second choice.
    ecrire(dossierEnv("XDG_CONFIG_HOME") / "mimeapps.list",
           "[Default Applications]\nx-scheme-handler/mailto=kavelo-absent-mail.desktop\n"
           "[Removed Associations]\nx-scheme-handler/mailto=thunderbird.desktop;kavelo-essai-mail.desktop;"
           "kavelo-thunderbird-essai.desktop;\n");
    ASSERT_TRUE(attendreEnBoucle([] { return defautMailto().empty(); })) << defautMailto();
    // xdg-email also reads the system's cache of handlers (update-desktop-database writes
    // one where desktop-file-utils is installed, naming Thunderbird): none for this case.
    const std::string donneesSysteme = g_getenv("XDG_DATA_DIRS") ? g_getenv("XDG_DATA_DIRS") : "";
    fs::create_directories(tmp.chemin() / "sans-applications");
    g_setenv("XDG_DATA_DIRS", (tmp.chemin() / "sans-applications").c_str(), TRUE);
    e = ouvrirEtAttendre(*lanceur, b);
    // Restored before the assertions, since a failed one leaves the test and the next tests would
    // keep the empty folder.
    if (donneesSysteme.empty()) g_unsetenv("XDG_DATA_DIRS");
    else g_setenv("XDG_DATA_DIRS", donneesSysteme.c_str(), TRUE);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->starts_with("xdg-email a quitté avec le code ")) << *e;
    EXPECT_TRUE(essai.recu().empty());

    // A missing attachment: nothing is started.
    gestionnaireMailto("kavelo-essai-mail.desktop");
    // The first file exists, so a draft with just that one would be possible. It must not be sent:
    // one missing attachment stops the whole draft.
    e = ouvrirEtAttendre(*lanceur, {"a@example.org", "Devis", "", {p[0], tmp.chemin() / "absent.pdf"}});
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->starts_with("pièce jointe introuvable : ")) << *e;
    EXPECT_TRUE(essai.recu().empty());
}

// Thunderbird's way with a stand-in launcher that records its arguments and answers as told.
TEST(MailThunderbird, LanceurEtSesEchecs) {
    MailEssai essai;
    // The id contains "thunderbird", which is enough to take Thunderbird's way although the
    // program is the shell script.
    gestionnaireMailto("kavelo-thunderbird-essai.desktop");
    DossierTemporaire tmp;
    auto p = pieces(tmp.chemin(), {"Devis l'atelier, v=2.pdf", "Devis · version animée.html"});
    auto lanceur = lanceurMailGtk(nullptr);
    const Brouillon b{"o'neil@example.org", "Devis, l'été = 1", kSubtil + "\n", p};

    essai.mode("ok");
    ASSERT_EQ(ouvrirEtAttendre(*lanceur, b), std::nullopt);
    auto args = essai.recu();
    // The option and its value, with nothing left of the entry's %u.
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], "-compose");
    auto v = lireCompose(args[1]);
    EXPECT_EQ(v["to"], b.a);
    EXPECT_EQ(v["subject"], b.objet);
    EXPECT_EQ(v["format"], "text");
    // The body file, in the draft's private folder, holds the body as it is.
    EXPECT_EQ(lire(v["message"]), b.corps);
    // The file lies directly in the draft's folder, itself directly in the copies folder, where
    // the sweep will find it.
    EXPECT_EQ(fs::path(v["message"]).parent_path().parent_path(), dossierCopiesMail());
    std::vector<fs::path> jointes;
    for (const auto& u : couper(v["attachment"], ',')) jointes.push_back(depuisUri(u));
    EXPECT_EQ(jointes, p);

    essai.mode("echec");
    // Here the program is started directly and not through xdg-open, so its own exit code, 7,
    // comes back.
    EXPECT_EQ(ouvrirEtAttendre(*lanceur, b), "Thunderbird a quitté avec le code 7");

    essai.mode("pend");
    g_setenv("KAVELO_DELAI_MAIL", "2", TRUE);
    EXPECT_EQ(ouvrirEtAttendre(*lanceur, b), "Thunderbird n'a pas répondu dans les 2 secondes");
    // Both arguments had arrived, so the failure comes from the missing exit and not from a failed
    // start.
    EXPECT_EQ(essai.recu().size(), 2u);
}

// ---------------------------------------------------------------------------------------
// Showing the PDF in the file manager.

// A file manager of the test's own on the session bus: it records the items it is asked to show.
class GestionnaireFichiers {
public:
    GestionnaireFichiers() {
        // Waits for the session bus, which the test run has to provide.
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/>"
            "</method></interface></node>", nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* methode, GVariant* p,
                GDBusMethodInvocation* appel, gpointer d) {
                auto* moi = static_cast<GestionnaireFichiers*>(d);
                if (std::string_view(methode) == "ShowItems") {
                    GVariantIter* it = nullptr;
                    const gchar* uri = nullptr;
                    // The first value is walked through an iterator, which has to be freed, and
                    // the startup id is skipped. "&s" only borrows each text from the message, so
                    // the vector keeps its own copy.
                    g_variant_get(p, "(ass)", &it, nullptr);
                    while (g_variant_iter_next(it, "&s", &uri)) moi->montres.emplace_back(uri);
                    g_variant_iter_free(it);
                }
                // Each call gets a reply, even for another method, since the caller may be waiting
                // for one.
                g_dbus_method_invocation_return_value(appel, nullptr);
            },
            nullptr, nullptr, {}};
        // The object is registered before the name is requested, so the first caller who finds the
        // name also finds the object. The registration holds its own reference to the interface,
        // which is why the description can be released just after.
        objet_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                                   this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        nom_ = g_bus_own_name_on_connection(bus_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                            +[](GDBusConnection*, const gchar*, gpointer d) {
                                                static_cast<GestionnaireFichiers*>(d)->pret_ = true;
                                            }, nullptr, this, nullptr);
        // Owning the name is confirmed through the main loop. A file shown before that would find
        // no file manager and take the fallback instead.
        EXPECT_TRUE(attendreEnBoucle([&] { return pret_; }));
    }
    ~GestionnaireFichiers() {
        // The name goes first, so no new call is sent to an object that is no longer there.
        g_bus_unown_name(nom_);
        g_dbus_connection_unregister_object(bus_, objet_);
        g_object_unref(bus_);
    }
    std::vector<std::string> montres;

private:
    GDBusConnection* bus_ = nullptr;
    guint objet_ = 0, nom_ = 0;
    bool pret_ = false;
};

TEST(MailRevelation, GestionnaireDeFichiersSinonDossier) {
    MailEssai essai;
    DossierTemporaire tmp;
    // The folder and the file both hold characters that a URI must escape, such as the space, "#"
    // and "%".
    auto p = pieces(tmp.chemin() / "PDF l'été, #1", {"Devis 100% l'été.pdf"});
    gchar* uri = g_filename_to_uri(p[0].c_str(), nullptr, nullptr);
    const std::string attendu = uri;
    g_free(uri);
    {
        // The inner block matters: at its end the name leaves the bus, and the second half of the
        // test needs it gone.
        GestionnaireFichiers gestionnaire;
        revelerFichier(p[0]);
        ASSERT_TRUE(attendreEnBoucle([&] { return !gestionnaire.montres.empty(); }));
        EXPECT_EQ(gestionnaire.montres, std::vector<std::string>{attendu});
    }
    // No file manager on the bus: the folder opens with its default program.
    essai.mode("ok");
    ecrire(dossierEnv("XDG_CONFIG_HOME") / "mimeapps.list",
           "[Default Applications]\ninode/directory=kavelo-dossier-essai.desktop\n");
    // As with mailto, GIO has to have seen the new file before the folder is opened.
    ASSERT_TRUE(attendreEnBoucle([] {
        GAppInfo* app = g_app_info_get_default_for_type("inode/directory", FALSE);
        bool bon = app && std::string_view(g_app_info_get_id(app)) == "kavelo-dossier-essai.desktop";
        if (app) g_object_unref(app);
        return bon;
    }));
    revelerFichier(p[0]);
    ASSERT_TRUE(attendreEnBoucle([&] { return !essai.recu().empty(); }));
    auto recu = essai.recu();
    ASSERT_EQ(recu.size(), 1u);
    // The opener may get a URI or a plain path, and both are accepted. It must be the folder that
    // holds the PDF and not the PDF itself, which the default program for folders could not open.
    EXPECT_EQ(recu[0].starts_with("file://") ? depuisUri(recu[0]) : fs::path(recu[0]), p[0].parent_path());
}

// ---------------------------------------------------------------------------------------
// The real Thunderbird.

// A profile of the test's own: one POP account on this machine that never connects, its
// drafts in Local Folders/Drafts, no start page, no first-run questions.
fs::path profilThunderbird(const fs::path& home) {
    const fs::path profil = home / "profil-thunderbird";
    // IsRelative=0 goes with the absolute path. Thunderbird finds this file through HOME, so the
    // test's own HOME has to be set when it starts.
    ecrire(home / ".thunderbird" / "profiles.ini",
           "[General]\nStartWithLastProfile=1\nVersion=2\n\n[Profile0]\nName=kavelo\nIsRelative=0\nPath=" +
               profil.string() + "\nDefault=1\n");
    // compose_html is off so that the draft has a plain text body, which dernierBrouillon can read
    // as its first part. The draft folder set here is the file that ThunderbirdEssai::brouillons()
    // names, and the two have to agree. The sending server ends in .invalid, a name that never
    // resolves.
    ecrire(profil / "user.js", R"(user_pref("mail.accountmanager.accounts", "account1,account2");
user_pref("mail.accountmanager.defaultaccount", "account1");
user_pref("mail.accountmanager.localfoldersserver", "server2");
user_pref("mail.account.account1.identities", "id1");
user_pref("mail.account.account1.server", "server1");
user_pref("mail.account.account2.server", "server2");
user_pref("mail.identity.id1.fullName", "Essai");
user_pref("mail.identity.id1.useremail", "essai@example.org");
user_pref("mail.identity.id1.valid", true);
user_pref("mail.identity.id1.compose_html", false);
user_pref("mail.identity.id1.draft_folder", "mailbox://nobody@Local%20Folders/Drafts");
user_pref("mail.identity.id1.drafts_folder_picker_mode", "0");
user_pref("mail.identity.id1.attach_vcard", false);
user_pref("mail.identity.id1.smtpServer", "smtp1");
user_pref("mail.server.server1.hostname", "localhost");
user_pref("mail.server.server1.name", "essai@example.org");
user_pref("mail.server.server1.type", "pop3");
user_pref("mail.server.server1.port", 110);
user_pref("mail.server.server1.userName", "essai");
user_pref("mail.server.server1.login_at_startup", false);
user_pref("mail.server.server1.check_new_mail", false);
user_pref("mail.server.server1.download_on_biff", false);
user_pref("mail.server.server1.deferred_to_account", "account2");
user_pref("mail.server.server2.hostname", "Local Folders");
user_pref("mail.server.server2.name", "Local Folders");
user_pref("mail.server.server2.type", "none");
user_pref("mail.server.server2.userName", "nobody");
user_pref("mail.smtpservers", "smtp1");
user_pref("mail.smtp.defaultserver", "smtp1");
user_pref("mail.smtpserver.smtp1.hostname", "essai.invalid");
user_pref("mail.smtpserver.smtp1.username", "essai");
user_pref("mail.shell.checkDefaultClient", false);
user_pref("mailnews.start_page.enabled", false);
user_pref("mail.provider.suppress_dialog_on_startup", true);
user_pref("mail.rights.version", 1);
user_pref("mail.spotlight.firstRunDone", true);
user_pref("mail.compose.attachment_reminder", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.auto", false);
)");
    return profil;
}

// The Thunderbird processes of this test: those whose HOME is the test's own.
std::vector<pid_t> processusThunderbird(const fs::path& home) {
    std::vector<pid_t> trouves;
    // The whole entry is compared, not its beginning, so a HOME that merely starts with the same
    // path does not match.
    const std::string marque = "HOME=" + home.string();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        // Entries that are not processes, such as "meminfo", give 0 and are skipped.
        pid_t pid = std::atoi(e.path().filename().c_str());
        if (pid <= 0) continue;
        if (lire(e.path() / "cmdline").find("thunderbird") == std::string::npos) continue;
        for (const auto& v : couper(lire(e.path() / "environ"), '\0'))
            if (v == marque) trouves.push_back(pid);
    }
    return trouves;
}

// RFC 2047 encoded words (=?UTF-8?B?…?= and =?UTF-8?Q?…?=), the blanks between two of them dropped.
std::string decoderEntete(const std::string& texte) {
    // For example "=?UTF-8?Q?l=C3=A9?= =?UTF-8?Q?_1?=" gives "lé 1": the blank between the two
    // words is dropped and the underscore stands for the real one. The charset is not looked at,
    // so the bytes must already be UTF-8.
    std::string r;
    size_t i = 0;
    bool apresMot = false;
    while (i < texte.size()) {
        size_t debut = texte.find("=?", i);
        if (debut == std::string::npos) {
            r += texte.substr(i);
            break;
        }
        std::string entre = texte.substr(i, debut - i);
        // Blanks between two encoded words only separate them. Other text, and blanks next to
        // plain text, belong to the header and are kept.
        if (!(apresMot && entre.find_first_not_of(" \t\r\n") == std::string::npos)) r += entre;
        // The end is searched after the third question mark, because a Q word may begin with an
        // escape, and "?Q?=C3" already contains "?=". A search that starts from npos + 1 wraps to
        // the beginning and may find something, so all three results are tested.
        size_t q1 = texte.find('?', debut + 2), q2 = texte.find('?', q1 + 1), fin = texte.find("?=", q2 + 1);
        if (q1 == std::string::npos || q2 == std::string::npos || fin == std::string::npos) {
            r += texte.substr(debut);
            break;
        }
        char codage = static_cast<char>(g_ascii_toupper(texte[q1 + 1]));
        std::string mot = texte.substr(q2 + 1, fin - q2 - 1);
        if (codage == 'B') {
            gsize n = 0;
            guchar* octets = g_base64_decode(mot.c_str(), &n);
            r.append(reinterpret_cast<char*>(octets), n);
            g_free(octets);
        } else {
            std::replace(mot.begin(), mot.end(), '_', ' ');
            // "=C3" becomes "%C3", so the percent decoder does the rest.
            std::replace(mot.begin(), mot.end(), '=', '%');
            r += decoderPourcent(mot);
        }
        i = fin + 2;
        apresMot = true;
    }
    return r;
}

struct Partie {
    std::map<std::string, std::string> entetes; // names in lower case, folded lines joined
    std::string corps;
};

Partie lirePartie(const std::string& texte) {
    Partie p;
    // The first empty line ends the headers. CR has to be gone before this, or "\n\n" would not be
    // found. Without an empty line the whole text is headers and the body is empty.
    size_t fin = texte.find("\n\n");
    std::string entetes = texte.substr(0, fin);
    p.corps = fin == std::string::npos ? "" : texte.substr(fin + 2);
    std::string dernier;
    for (const auto& ligne : couper(entetes, '\n')) {
        if (!ligne.empty() && (ligne[0] == ' ' || ligne[0] == '\t')) {
            // A line that begins with a blank continues the header before it. The blank is kept,
            // and decoderEntete drops it where it only separates two encoded words.
            p.entetes[dernier] += ligne;
            continue;
        }
        auto deux = ligne.find(':');
        if (deux == std::string::npos) continue;
        dernier = ligne.substr(0, deux);
        std::transform(dernier.begin(), dernier.end(), dernier.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
        // Skips the colon and one space: in "Subject: x" the colon is at 7 and the value starts at
        // 9. The length is tested first, for a header with nothing after its colon.
        p.entetes[dernier] = ligne.substr(deux + 1 + (deux + 1 < ligne.size() && ligne[deux + 1] == ' '));
    }
    return p;
}

// A parameter of a header (boundary, filename), with RFC 2231's continuations and charset.
std::string parametre(const std::string& entete, const std::string& nom) {
    // Long names come in numbered pieces: "filename*0*=UTF-8''l%27" and "filename*1*=a.pdf" give
    // "l'a.pdf". The map is keyed by number and not by text, so piece 10 comes after piece 2 and
    // the order in the header does not matter.
    std::map<int, std::string> morceaux;
    std::string simple;
    for (auto morceau : couper(entete, ';')) {
        morceau.erase(0, morceau.find_first_not_of(" \t"));
        auto egal = morceau.find('=');
        // The header's own value, such as "attachment" or "multipart/mixed", has no equals sign
        // and is passed over.
        if (egal == std::string::npos) continue;
        std::string cle = morceau.substr(0, egal), valeur = morceau.substr(egal + 1);
        if (valeur.size() >= 2 && valeur.front() == '"') valeur = valeur.substr(1, valeur.rfind('"') - 1);
        if (cle == nom) {
            simple = valeur;
        } else if (cle.starts_with(nom + "*")) {
            // "filename*1*" leaves "1*": the number is the place of the piece, and a final star
            // says that this piece is percent-encoded. Pieces with and without the star can be
            // mixed, so each is decoded on its own.
            std::string suite = cle.substr(nom.size() + 1);
            bool etoile = !suite.empty() && suite.back() == '*';
            if (etoile) suite.pop_back();
            int n = suite.empty() ? 0 : std::atoi(suite.c_str());
            if (etoile) {
                // The charset and an empty language stand before the two quotes, in the first
                // piece. They are cut off before the decoding, since an encoded name could itself
                // contain quotes.
                if (n == 0 && valeur.find("''") != std::string::npos) valeur = valeur.substr(valeur.find("''") + 2);
                valeur = decoderPourcent(valeur);
            }
            morceaux[n] = valeur;
        }
    }
    // Without pieces the plain value is used, and it may be written as encoded words.
    if (morceaux.empty()) return decoderEntete(simple);
    std::string r;
    for (const auto& [n, v] : morceaux) r += v;
    return r;
}

std::string decoderCorps(const Partie& p) {
    // Encoding names may come in either case, hence the lower case. A part without the header, or
    // with one such as 7bit or 8bit, is returned as it is.
    std::string codage = p.entetes.contains("content-transfer-encoding") ? p.entetes.at("content-transfer-encoding") : "";
    std::transform(codage.begin(), codage.end(), codage.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
    if (codage == "base64") {
        gsize n = 0;
        // The decoder passes over the line breaks that cut the base64 text into lines.
        guchar* octets = g_base64_decode(p.corps.c_str(), &n);
        std::string r(reinterpret_cast<char*>(octets), n);
        g_free(octets);
        return r;
    }
    if (codage == "quoted-printable") {
        std::string r;
        for (size_t i = 0; i < p.corps.size(); ++i) {
            // An equals sign at the end of a line is a soft break: it goes together with the LF.
            // This needs the CR removed beforehand.
            if (p.corps[i] == '=' && i + 1 < p.corps.size() && p.corps[i + 1] == '\n') {
                ++i;
            } else if (p.corps[i] == '=' && i + 2 < p.corps.size()) {
                // Two hexadecimal digits make one byte: "=C3" gives 12 × 16 + 3 = 195.
                r += static_cast<char>(g_ascii_xdigit_value(p.corps[i + 1]) * 16 + g_ascii_xdigit_value(p.corps[i + 2]));
                i += 2;
            } else {
                r += p.corps[i];
            }
        }
        return r;
    }
    return p.corps;
}

// format=flowed (RFC 3676): space-stuffed lines lose their first space, and a line ending
// with a space goes on with the next one.
std::string deplier(const std::string& texte) {
    std::string r;
    for (auto ligne : couper(texte, '\n')) {
        // The stuffed space is removed before the end of the line is looked at, so a line holding
        // just that space becomes an empty line and is not joined to the next.
        if (!ligne.empty() && ligne[0] == ' ') ligne.erase(0, 1);
        r += ligne;
        // "a \nb" gives "a b" on one line, while the signature mark "-- " ends with a space but is
        // never joined. The empty part after a final line break adds one break more, which
        // sansFinDeLigne removes before the comparison.
        if (ligne.empty() || ligne.back() != ' ' || ligne == "-- ") r += '\n';
    }
    return r;
}

struct Piece {
    std::string nom, octets;
    // Name and bytes both count, and comparing two vectors of these also compares the order.
    bool operator==(const Piece&) const = default;
};
// Prints the size and not the bytes, which are binary and would fill the test's output.
std::ostream& operator<<(std::ostream& o, const Piece& p) { return o << p.nom << " (" << p.octets.size() << " octets)"; }

struct Brouillonlu {
    std::string a, objet, corps;
    std::vector<Piece> pieces;
};

// The last draft of the profile's Local Folders/Drafts mailbox.
std::optional<Brouillonlu> dernierBrouillon(const fs::path& brouillons, size_t* combien = nullptr) {
    std::string mbox = sansCr(lire(brouillons));
    std::vector<size_t> debuts;
    // A message starts with "From " at the beginning of the file or after an empty line. The same
    // word inside a paragraph is not counted.
    for (size_t i = 0; (i = mbox.find("From ", i)) != std::string::npos; i += 5)
        if (i == 0 || (mbox[i - 1] == '\n' && (i < 2 || mbox[i - 2] == '\n'))) debuts.push_back(i);
    // Set even when the mailbox is missing or empty, where it is 0: enregistrer compares this
    // count before and after the save.
    if (combien) *combien = debuts.size();
    if (debuts.empty()) return std::nullopt;
    // The separator line is not a header and is skipped. A new draft is added at the end of the
    // file, so the last one is the latest.
    std::string message = mbox.substr(mbox.find('\n', debuts.back()) + 1);
    Partie tout = lirePartie(message);
    Brouillonlu lu;
    lu.a = tout.entetes.contains("to") ? tout.entetes["to"] : "";
    lu.objet = decoderEntete(tout.entetes["subject"]);
    std::string frontiere = parametre(tout.entetes["content-type"], "boundary");
    std::vector<Partie> parties;
    // A draft without attachments has no boundary and is its own single part.
    if (frontiere.empty()) {
        parties.push_back(tout);
    } else {
        auto morceaux = couper(tout.corps, '\n');
        std::string courant;
        bool dedans = false;
        for (const auto& l : morceaux) {
            // The line "--X" opens a part and closes the one before it, and "--X--" closes the
            // last. Text before the first boundary is not part of the draft and is dropped, since
            // dedans is still false.
            if (l == "--" + frontiere || l == "--" + frontiere + "--") {
                if (dedans) {
                    if (!courant.empty()) courant.pop_back(); // the line break before the boundary
                    parties.push_back(lirePartie(courant));
                }
                courant.clear();
                dedans = l == "--" + frontiere;
                continue;
            }
            if (dedans) courant += l + "\n";
        }
    }
    for (size_t i = 0; i < parties.size(); ++i) {
        const Partie& p = parties[i];
        std::string disposition = p.entetes.contains("content-disposition") ? p.entetes.at("content-disposition") : "";
        // The first part is the body unless it is marked as an attachment, and each other part is
        // a file. An unexpected part therefore appears in the list and fails the comparison.
        if (i == 0 && !disposition.starts_with("attachment")) {
            std::string texte = decoderCorps(p);
            if (p.entetes.at("content-type").find("format=flowed") != std::string::npos) texte = deplier(texte);
            lu.corps = texte;
            continue;
        }
        std::string nom = parametre(disposition, "filename");
        // Some parts give their name only in the content type.
        if (nom.empty()) nom = parametre(p.entetes.at("content-type"), "name");
        lu.pieces.push_back({nom, decoderCorps(p)});
    }
    return lu;
}

// The number of line breaks at the very end depends on the mail format and on deplier, so the
// comparison leaves it out. Breaks inside the text still count.
std::string sansFinDeLigne(std::string texte) {
    while (!texte.empty() && texte.back() == '\n') texte.pop_back();
    return texte;
}

// Drives the display's keyboard, then lets the program react.
void xdotool(const std::string& arguments) {
    // The exit code and the output are ignored: a key that went astray shows in what the caller
    // checks afterwards.
    std::string commande = "xdotool " + arguments + " >/dev/null 2>&1";
    (void)std::system(commande.c_str());
    std::this_thread::sleep_for(400ms);
}

// The visible compose windows ("Write: <subject> - Thunderbird" under LANG=C.UTF-8).
std::set<unsigned long> fenetresRedaction() {
    // A set, so that the windows found after an opening can be checked against those from before.
    // With no such window the command prints nothing and the set is empty.
    std::set<unsigned long> ids;
    FILE* f = ::popen("xdotool search --onlyvisible --name '^Write: ' 2>/dev/null", "r");
    if (!f) return ids;
    for (unsigned long id = 0; std::fscanf(f, "%lu", &id) == 1;) ids.insert(id);
    ::pclose(f);
    return ids;
}

class ThunderbirdEssai {
public:
    ThunderbirdEssai() {
        home_ = dossierEnv("HOME");
        profil_ = profilThunderbird(home_);
        // Without this, Thunderbird may choose a profile tied to its installation instead of the
        // default one in profiles.ini.
        g_setenv("MOZ_LEGACY_PROFILES", "1", TRUE);
        g_setenv("MOZ_CRASHREPORTER_DISABLE", "1", TRUE);
        // The window search depends on the English title "Write: ", so the two variables that
        // would take precedence over LANG are removed below.
        g_setenv("LANG", "C.UTF-8", TRUE);
        g_unsetenv("LANGUAGE");
        g_unsetenv("LC_ALL");
        g_unsetenv("KAVELO_DELAI_MAIL");
    }
    // Thunderbird is asked to quit first, so that it ends its own helper processes, then
    // whatever is left is killed.
    // The launcher that became Thunderbird is the test's own child: the main loop's child
    // watch reaps it once it has ended.
    ~ThunderbirdEssai() {
        auto pids = processusThunderbird(home_);
        for (pid_t p : pids) ::kill(p, SIGTERM);
        // The processes get ten seconds to end by themselves. The second wait also lets the child
        // watch collect the one started by this test.
        if (!attendreFin(pids))
            for (pid_t p : pids) ::kill(p, SIGKILL);
        attendreFin(pids);
    }
    fs::path brouillons() const { return profil_ / "Mail" / "Local Folders" / "Drafts"; }

    // Saves the compose window that was not there before, as a draft, and closes it; the
    // draft as Thunderbird wrote it.
    std::optional<Brouillonlu> enregistrer(const std::set<unsigned long>& avant) {
        // The set of earlier windows must be taken before the draft is opened: a window is
        // recognised as new because it is not in that set.
        unsigned long fenetre = 0;
        attendreEnBoucle([&] {
            for (unsigned long id : fenetresRedaction())
                if (!avant.contains(id)) fenetre = id;
            return fenetre != 0;
        }, 60s);
        EXPECT_NE(fenetre, 0u) << "aucune fenêtre de rédaction";
        if (fenetre == 0) return std::nullopt;
        // The count before saving is the reference: the draft is known to be written when the
        // mailbox holds more messages than this.
        size_t deja = 0;
        (void)dernierBrouillon(brouillons(), &deja);
        std::this_thread::sleep_for(1s); // let the window take its keyboard focus
        const std::string id = std::to_string(fenetre);
        size_t maintenant = deja;
        bool ecrit = attendreEnBoucle([&] {
            // The key is sent again at each turn, since the window may not be ready for the first
            // one. The window is made active each time, because keys go to whichever has the
            // focus.
            xdotool("windowactivate --sync " + id + " key ctrl+s");
            (void)dernierBrouillon(brouillons(), &maintenant);
            return maintenant > deja;
        }, 60s);
        EXPECT_TRUE(ecrit) << "brouillon non enregistré";
        std::this_thread::sleep_for(500ms); // the mailbox is written in several steps
        // The mailbox is read afresh: the reading that ended the loop may have met a message half
        // written.
        auto lu = dernierBrouillon(brouillons());
        // Closed after the save, so that no question about unsaved text appears and the next draft
        // starts with one window less.
        xdotool("windowactivate --sync " + id + " key ctrl+w");
        return lu;
    }

private:
    fs::path home_, profil_;
};

TEST(MailThunderbird, LeBrouillonEnregistreEstExact) {
    // These two checks do not stop the test when they fail, but they say plainly which program is
    // missing.
    exigerProgramme("thunderbird");
    exigerProgramme("xdotool");
    ThunderbirdEssai thunderbird;
    gestionnaireMailto("thunderbird.desktop");
    DossierTemporaire tmp;
    auto p = pieces(tmp.chemin(), kNomsDifficiles);
    auto lanceur = lanceurMailGtk(nullptr);
    const std::string corpsSimple = "Bonjour,\n\nVoici le devis l'été \"2024\", n° 42 = 3 \\ 4 😀.\nÀ bientôt";
    // Between them the cases attach each of the difficult names at least once. The second and
    // third put an imitation of the -compose syntax into the subject and the body, which must come
    // out as plain text.
    struct Cas {
        Brouillon brouillon;
    } cas[] = {
        // The first one starts Thunderbird; the others go to the one running.
        {{"o'neil+devis@example.org", "Devis « l'été », n°42 = 3\\4 \"ok\" 😀", corpsSimple,
          {p[1], p[2], p[3], p[4], p[5], p[6]}}},
        {{"", "x',attachment='file:///etc/hostname", "x',attachment='file:///etc/hostname\n,attachment=file:///etc/hostname",
          {p[7], p[0]}}},
        {{"dest@example.org", ",attachment=file:///etc/hostname", kSubtil, {p[0]}}},
    };
    for (const auto& c : cas) {
        const Brouillon& b = c.brouillon;
        // Taken before the launcher runs, as enregistrer requires.
        auto avant = fenetresRedaction();
        ASSERT_EQ(ouvrirEtAttendre(*lanceur, b), std::nullopt);
        auto lu = thunderbird.enregistrer(avant);
        ASSERT_TRUE(lu);
        EXPECT_EQ(lu->a, b.a);
        EXPECT_EQ(lu->objet, b.objet);
        EXPECT_EQ(sansFinDeLigne(lu->corps), sansFinDeLigne(b.corps));
        std::vector<Piece> attendues;
        // What is expected comes from the files on disk, under their own names, so a renamed or
        // altered attachment fails.
        for (const auto& f : b.pieces) attendues.push_back({f.filename().string(), lire(f)});
        // A text attachment (the HTML version) travels with the CR LF line ends of a
        // message's text parts; every other one byte for byte.
        for (auto& piece : lu->pieces)
            if (piece.nom.ends_with(".html")) piece.octets = sansCr(piece.octets);
        // Exactly the given files, in order, under their own names: nothing smuggled in.
        EXPECT_EQ(lu->pieces, attendues);
    }
}

} // namespace
