// Fetching the assistant's default model with the real libcurl from a loopback server of
// the test's own: fresh, interrupted and resumed, refused ranges, altered or wrongly sized
// bodies, and a user's own file, which is never replaced. The bytes are generated; the
// files are read back.

#include <gtest/gtest.h>

#include <glib.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>

#include "obtention_modele.h"
#include "serveur_http.h"
#include "support.h"
#include "telechargement.h"

namespace kavelo {
namespace {

namespace fs = std::filesystem;
using ia::ObtentionModele;
using Etat = ObtentionModele::Etat;
using test::DossierTemporaire;
using test::ServeurHttp;

std::string lire(const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void ecrire(const fs::path& f, const std::string& octets) {
    std::ofstream(f, std::ios::binary) << octets;
}

std::string sha256(const std::string& octets) {
    const std::unique_ptr<gchar, decltype(&g_free)> h(
        g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(octets.data()), octets.size()),
        g_free);
    return h.get();
}

// A few megabytes of pseudo-random bytes: the download logic does not look inside.
std::string corpsGenere() {
    std::mt19937_64 alea(20261217);
    std::string s(3 * 1024 * 1024 + 123, '\0');
    for (char& c : s) c = static_cast<char>(alea() & 0xff);
    return s;
}

// The real download, as the application passes it.
std::string telechargerModele(const std::string& url, std::FILE* f, std::uint64_t depuis, std::uint64_t limite,
                              const ia::ProgressionModele& progression, const std::atomic<bool>& annule) {
    return telecharger(url, nullptr, f, limite, progression, annule, depuis);
}

TEST(ObtentionModele, TelechargeRepriseEtRefus) {
    const std::string corps = corpsGenere();
    const std::uint64_t n = corps.size();
    const std::string plageFin = "bytes=" + std::to_string(n) + "-";
    const std::size_t coupe = 1024 * 1024 + 17;
    const std::string plageCoupe = "bytes=" + std::to_string(coupe) + "-";
    std::string altere = corps;
    altere[n / 2] = static_cast<char>(altere[n / 2] ^ 0x5a);
    const std::string aMoi = "le modèle que l’utilisateur a choisi";

    struct Cas {
        const char* nom;
        std::string servi;                       // the body the server holds
        std::uint64_t taille;                    // pinned size, 0: not pinned
        std::optional<std::string> partielAvant; // a partial file left by an earlier run
        std::optional<std::string> dejaLa;       // a file at the destination before
        bool coupe = false;   // the first response stops after `coupe` bytes: a second attempt resumes
        bool ignorer = false; // the server ignores ranges
        bool deposePendant = false; // the user puts a file at the destination during the download
        Etat attendu = Etat::telecharge;
        std::string raison;              // of the last attempt
        std::vector<std::string> plages; // the Range headers the server saw, in order
    };
    const std::vector<Cas> cas = {
        {"neuf, taille fixée", corps, n, {}, {}, false, false, false, Etat::telecharge, "", {""}},
        {"neuf, taille libre", corps, 0, {}, {}, false, false, false, Etat::telecharge, "", {""}},
        {"interrompu puis repris", corps, n, {}, {}, true, false, false, Etat::telecharge, "", {"", plageCoupe}},
        {"interrompu, reprise ignorée", corps, n, {}, {}, true, true, false, Etat::telecharge, "",
         {"", plageCoupe, ""}},
        {"partiel plus long que la taille", corps, n, corps + "en trop", {}, false, false, false, Etat::telecharge, "",
         {""}},
        {"partiel complet, taille fixée", corps, n, corps, {}, false, false, false, Etat::telecharge, "", {}},
        {"partiel complet, taille libre", corps, 0, corps, {}, false, false, false, Etat::telecharge, "", {plageFin}},
        {"corps altéré", altere, n, {}, {}, false, false, false, Etat::echec,
         "modèle reçu altéré (empreinte SHA-256 différente)", {""}},
        {"partiel altéré puis repris", corps, 0, altere.substr(0, n - 1000), {}, false, false, false, Etat::echec,
         "modèle reçu altéré (empreinte SHA-256 différente)", {"bytes=" + std::to_string(n - 1000) + "-"}},
        {"corps plus long que la taille", corps + "en trop", n, {}, {}, false, false, false, Etat::echec,
         "fichier plus long qu’annoncé", {""}},
        {"corps plus court que la taille", corps.substr(0, n - 100), n, {}, {}, false, false, false, Etat::echec,
         "modèle reçu de taille inattendue (" + std::to_string(n - 100) + " octets au lieu de " + std::to_string(n) +
             ")",
         {""}},
        {"fichier de l’utilisateur déjà là", corps, n, {}, aMoi, false, false, false, Etat::present, "", {}},
        {"fichier de l’utilisateur déposé pendant", corps, n, {}, {}, false, false, true, Etat::present, "", {""}},
    };

    for (const Cas& c : cas) {
        SCOPED_TRACE(c.nom);
        DossierTemporaire tmp;
        ServeurHttp serveur;
        serveur.poser("/m.gguf", c.servi);
        serveur.ignorerPlages(c.ignorer);
        if (c.coupe) serveur.couper("/m.gguf", coupe);
        // The data folder does not exist yet.
        const fs::path destination = tmp.chemin() / "donnees" / "assistant.gguf";
        ObtentionModele obtention(
            destination, ia::SourceModele{serveur.url("/m.gguf"), c.taille, sha256(corps)},
            [&](const std::string& url, std::FILE* f, std::uint64_t depuis, std::uint64_t limite,
                const ia::ProgressionModele& progression, const std::atomic<bool>& annule) {
                std::string r = telechargerModele(url, f, depuis, limite, progression, annule);
                if (c.deposePendant) ecrire(destination, aMoi);
                return r;
            });
        if (c.partielAvant || c.dejaLa) fs::create_directories(destination.parent_path());
        if (c.partielAvant) ecrire(obtention.partiel(), *c.partielAvant);
        if (c.dejaLa) ecrire(destination, *c.dejaLa);

        std::pair<std::uint64_t, std::uint64_t> progression{0, 0};
        const auto noter = [&](std::uint64_t recu, std::uint64_t total) { progression = {recu, total}; };
        const std::atomic<bool> annule{false};
        if (c.coupe) {
            const ObtentionModele::Issue premiere = obtention.obtenir(noter, annule);
            EXPECT_EQ(premiere.etat, Etat::echec);
            EXPECT_EQ(premiere.raison, "connexion interrompue");
            // What arrived is kept for the next attempt, under a name no model has.
            EXPECT_EQ(lire(obtention.partiel()), corps.substr(0, coupe));
            EXPECT_FALSE(fs::exists(destination));
        }
        const ObtentionModele::Issue issue = obtention.obtenir(noter, annule);
        EXPECT_EQ(issue.etat, c.attendu);
        EXPECT_EQ(issue.raison, c.raison);
        EXPECT_EQ(serveur.plages(), c.plages);
        EXPECT_FALSE(fs::exists(obtention.partiel()));
        switch (c.attendu) {
        case Etat::telecharge:
            EXPECT_TRUE(lire(destination) == corps);
            // The progress counts the whole file, resumed or not.
            if (!c.plages.empty() && c.plages.back() != plageFin) {
                EXPECT_EQ(progression, std::make_pair(n, n));
            }
            break;
        case Etat::present: EXPECT_EQ(lire(destination), aMoi); break;
        case Etat::echec: EXPECT_FALSE(fs::exists(destination)); break;
        }
    }
}

// A cancelled download keeps what arrived, and the next attempt goes on from there.
TEST(ObtentionModele, AnnuleePuisReprise) {
    const std::string corps = corpsGenere();
    DossierTemporaire tmp;
    ServeurHttp serveur;
    serveur.poser("/m.gguf", corps);
    serveur.retenir("/m.gguf");
    ObtentionModele obtention(tmp.chemin() / "assistant.gguf",
                              ia::SourceModele{serveur.url("/m.gguf"), corps.size(), sha256(corps)}, telechargerModele);
    std::atomic<bool> annule{false};
    const ObtentionModele::Issue premiere =
        obtention.obtenir([&](std::uint64_t recu, std::uint64_t) { annule = recu >= corps.size() / 2; }, annule);
    serveur.liberer();
    EXPECT_EQ(premiere.etat, Etat::echec);
    EXPECT_EQ(premiere.raison, "téléchargement annulé");
    const std::string partiel = lire(obtention.partiel());
    EXPECT_EQ(partiel, corps.substr(0, corps.size() / 2));

    annule = false;
    const ObtentionModele::Issue seconde = obtention.obtenir({}, annule);
    EXPECT_EQ(seconde.etat, Etat::telecharge);
    EXPECT_TRUE(lire(tmp.chemin() / "assistant.gguf") == corps);
    EXPECT_EQ(serveur.plages(), (std::vector<std::string>{"", "bytes=" + std::to_string(partiel.size()) + "-"}));
}

} // namespace
} // namespace kavelo
