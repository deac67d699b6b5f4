// The install as a package or the updater lays it out: the menu entry and the software
// centres' description pass the desktop's own validators, the icon sits in the icon theme
// at each size, and the program, moved elsewhere as a whole, still finds its web process
// extension and its page.

#include <glib.h>
#include <gtest/gtest.h>

#include "application.h"
#include "installation.h"
#include "support.h"

using namespace kavelo;
using namespace kavelo::test;
using namespace std::chrono_literals;

namespace {

// The width and height a PNG file declares in its header.
std::pair<uint32_t, uint32_t> cotesPng(const fs::path& f) {
    const std::string o = lire(f);
    if (o.size() < 24 || o.compare(1, 3, "PNG") != 0) return {0, 0};
    auto mot = [&](size_t i) {
        return (uint32_t(uint8_t(o[i])) << 24) | (uint32_t(uint8_t(o[i + 1])) << 16) |
               (uint32_t(uint8_t(o[i + 2])) << 8) | uint32_t(uint8_t(o[i + 3]));
    };
    return {mot(16), mot(20)};
}

struct Issue {
    int statut = -1;
    std::string texte; // standard output and errors together
};
Issue executer(const std::vector<std::string>& mots) {
    std::string commande;
    for (const auto& m : mots) commande += citer(m) + " ";
    std::string t = sortieDe(commande + "2>&1; echo \"@$?\"");
    const size_t at = t.rfind('@');
    if (at == std::string::npos) return {};
    return {std::atoi(t.c_str() + at + 1), t.substr(0, at)};
}

TEST(Installation, UnInstallDeplaceDemarreEtSeDecrit) {
    Session s;
    const fs::path premier = s.racine() / "premier" / "usr";
    ASSERT_EQ(executer({CMAKE_BIN, "--install", KAVELO_CONSTRUCTION, "--prefix", premier.string()}).statut, 0);

    const fs::path bureau = premier / "share" / "applications" / (std::string(KAVELO_APP_ID) + ".desktop");
    const fs::path metainfo = premier / "share" / "metainfo" / (std::string(KAVELO_APP_ID) + ".metainfo.xml");
    auto valide = executer({"desktop-file-validate", bureau.string()});
    EXPECT_EQ(valide.statut, 0) << valide.texte;
    EXPECT_EQ(valide.texte, "");
    valide = executer({"appstreamcli", "validate", "--no-net", metainfo.string()});
    EXPECT_EQ(valide.statut, 0) << valide.texte;

    // The entry opens nothing but the program, in the three languages of its menus.
    GKeyFile* k = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(k, bureau.c_str(), G_KEY_FILE_KEEP_TRANSLATIONS, nullptr));
    auto texte = [&](const char* cle, const char* langue) {
        gchar* v = g_key_file_get_locale_string(k, "Desktop Entry", cle, langue, nullptr);
        std::string r = v ? v : "";
        g_free(v);
        return r;
    };
    EXPECT_EQ(texte("Exec", nullptr), "kavelo");
    EXPECT_EQ(texte("Icon", nullptr), KAVELO_APP_ID);
    EXPECT_FALSE(g_key_file_has_key(k, "Desktop Entry", "MimeType", nullptr));
    EXPECT_EQ(texte("Comment", "fr"), "Clients, devis, factures et planning pour graphistes indépendants");
    EXPECT_EQ(texte("Comment", "de"), "Kunden, Angebote, Rechnungen und Planung für freiberufliche Grafikdesigner");
    EXPECT_EQ(texte("Comment", "en"), "Clients, quotes, invoices and planning for freelance graphic designers");
    g_key_file_free(k);

    for (uint32_t cote : {16u, 32u, 48u, 64u, 128u, 256u, 512u}) {
        const std::string taille = std::to_string(cote) + "x" + std::to_string(cote);
        EXPECT_EQ(cotesPng(premier / "share" / "icons" / "hicolor" / taille / "apps" /
                           (std::string(KAVELO_APP_ID) + ".png")),
                  std::make_pair(cote, cote))
            << taille;
    }
    EXPECT_EQ(lire(premier / "share" / "icons" / "hicolor" / "scalable" / "apps" / (std::string(KAVELO_APP_ID) + ".svg")),
              lire(fs::path(KAVELO_SOURCES) / "resources" / "icones" / "kavelo.svg"));

    // Moved as a whole: the page loads from the new place.
    const fs::path ailleurs = s.racine() / "ailleurs";
    fs::rename(s.racine() / "premier", ailleurs);
    pid_t app = s.lancer({(ailleurs / "usr" / "bin" / "kavelo").string()});
    EXPECT_NE(s.fenetre(app), 0u);
    EXPECT_TRUE(s.attendreLigne("page chargée")) << [&] {
        std::string t;
        for (const auto& l : s.journal()) t += l + " | ";
        return t;
    }();
    s.tuer(app);
}

// The user-local install, the one the updater may replace: its menu entry starts it from
// the user's own folders, and removing it leaves the user's data alone.
TEST(Installation, InstallationLocaleEtRetrait) {
    Session s;
    const fs::path donnees = s.racine() / "data";
    const std::string script = std::string(KAVELO_SOURCES) + "/scripts/installer-local.sh";
    auto fait = executer({"env", "XDG_DATA_HOME=" + donnees.string(), "bash", script, "--depuis", KAVELO_CONSTRUCTION});
    ASSERT_EQ(fait.statut, 0) << fait.texte;

    const fs::path dossier = donnees / "kavelo-app";
    const fs::path bureau = donnees / "applications" / (std::string(KAVELO_APP_ID) + ".desktop");
    auto valide = executer({"desktop-file-validate", bureau.string()});
    EXPECT_EQ(valide.statut, 0) << valide.texte;
    EXPECT_NE(lire(bureau).find("\nExec=\"" + (dossier / "kavelo").string() + "\"\n"), std::string::npos) << lire(bureau);
    EXPECT_EQ(cotesPng(donnees / "icons" / "hicolor" / "48x48" / "apps" / (std::string(KAVELO_APP_ID) + ".png")),
              std::make_pair(48u, 48u));
    EXPECT_TRUE(dossierInstallable(dossier));

    pid_t app = s.lancer({(dossier / "kavelo").string()});
    EXPECT_NE(s.fenetre(app), 0u);
    EXPECT_TRUE(s.attendreLigne("page chargée"));
    s.tuer(app);
    const std::string journal = lire(s.donnees() / "journal.txt");
    ASSERT_NE(journal.find("page chargée"), std::string::npos);

    fait = executer({"env", "XDG_DATA_HOME=" + donnees.string(), "bash", script, "--retirer"});
    ASSERT_EQ(fait.statut, 0) << fait.texte;
    EXPECT_FALSE(fs::exists(dossier));
    EXPECT_FALSE(fs::exists(bureau));
    EXPECT_FALSE(fs::exists(donnees / "icons" / "hicolor" / "48x48" / "apps" / (std::string(KAVELO_APP_ID) + ".png")));
    EXPECT_EQ(lire(s.donnees() / "journal.txt"), journal);
}

} // namespace
