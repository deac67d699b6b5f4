// The updater against a loopback HTTP server of the test's own: real downloads (libcurl),
// feeds and archives signed with keys the test makes, real installations (libarchive)
// into temporary install folders, and the required-version rule on top.

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "actualiseur.h"
#include "installation.h"
#include "maj_test.h"
#include "mises_a_jour.h"
#include "serveur_http.h"
#include "support.h"
#include "telechargement.h"

namespace kavelo {
namespace {

using test::Cles;
using test::DossierTemporaire;
using test::ItemTest;
using test::ServeurHttp;

// ---- Archives ----

struct Entree {
    std::string chemin;
    std::string contenu;
    unsigned type = AE_IFREG;
    unsigned perm = 0644;
    std::string lien; // symbolic link target, or hard link target when type is 0
};

std::string archiveTar(const std::vector<Entree>& entrees) {
    std::string octets;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open(
        a, &octets, nullptr,
        [](archive*, void* d, const void* p, size_t n) -> la_ssize_t {
            static_cast<std::string*>(d)->append(static_cast<const char*>(p), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const Entree& e : entrees) {
        archive_entry* x = archive_entry_new();
        archive_entry_set_pathname(x, e.chemin.c_str());
        archive_entry_set_perm(x, e.perm);
        if (e.type == 0) {
            archive_entry_set_filetype(x, AE_IFREG);
            archive_entry_set_hardlink(x, e.lien.c_str());
            archive_entry_set_size(x, 0);
        } else {
            archive_entry_set_filetype(x, e.type);
            if (e.type == AE_IFLNK) archive_entry_set_symlink(x, e.lien.c_str());
            archive_entry_set_size(x, e.type == AE_IFREG ? static_cast<la_int64_t>(e.contenu.size()) : 0);
        }
        archive_write_header(a, x);
        if (e.type == AE_IFREG && !e.contenu.empty()) archive_write_data(a, e.contenu.data(), e.contenu.size());
        archive_entry_free(x);
    }
    archive_write_close(a);
    archive_write_free(a);
    return octets;
}

// A whole installation of the given version: the mark, a program "kavelo" that prints its
// version, and a resource file.
std::vector<Entree> installationDe(const std::string& version) {
    return {{"kavelo", "#!/bin/sh\necho " + version + "\n", AE_IFREG, 0755, ""},
            {kMarqueInstallation, "", AE_IFREG, 0644, ""},
            {"resources", "", AE_IFDIR, 0755, ""},
            {"resources/tavero.html", "<p>" + version + "</p>", AE_IFREG, 0644, ""},
            {"resources/lien.html", "", AE_IFLNK, 0777, "tavero.html"}};
}

using test::citer;
using test::ecrire;
using test::lire;

// What a command prints, without its last line break.
std::string sortieDe(const std::string& commande) {
    std::string sortie = test::sortieDe(commande);
    if (!sortie.empty() && sortie.back() == '\n') sortie.pop_back();
    return sortie;
}

// What the install folder's program prints, or "" when it does not start.
std::string lancer(const fs::path& programme) { return sortieDe(citer(programme.string()) + " 2>/dev/null"); }

// The signing tool, its arguments each quoted.
std::string signataire(const std::vector<std::string>& arguments) {
    std::string commande = citer(KAVELO_SIGNER);
    for (const std::string& a : arguments) commande += " " + citer(a);
    return sortieDe(commande + " 2>/dev/null");
}

// An install folder at version 12.
fs::path installer12(const fs::path& racine) {
    const fs::path dossier = racine / "Kavelo";
    fs::create_directories(dossier / "resources");
    ecrire(dossier / "kavelo", "#!/bin/sh\necho 12\n");
    fs::permissions(dossier / "kavelo", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ecrire(dossier / kMarqueInstallation, "");
    ecrire(dossier / "resources" / "tavero.html", "<p>12</p>");
    return dossier;
}

std::vector<std::string> voisins(const fs::path& dossier) {
    std::vector<std::string> noms;
    for (const auto& e : fs::directory_iterator(dossier.parent_path())) noms.push_back(e.path().filename().string());
    std::sort(noms.begin(), noms.end());
    return noms;
}

TEST(Installation, CheminsEtLiens) {
    const std::pair<const char*, bool> chemins[] = {
        {"kavelo", true}, {"./kavelo", true}, {"a/b/c", true}, {"a//b", true}, {"..a", true},
        {"", false}, {".", false}, {"./", false}, {"/etc/passwd", false}, {"../x", false},
        {"a/../../x", false}, {"a/../b", false}, {"a/..", false},
    };
    for (const auto& [c, attendu] : chemins) EXPECT_EQ(cheminSur(c), attendu) << c;
    struct {
        const char* chemin;
        const char* cible;
        bool attendu;
    } liens[] = {
        {"lien", "kavelo", true},           {"a/lien", "../kavelo", true}, {"a/b/lien", "../../x", true},
        {"a/lien", "../../x", false},       {"lien", "..", false},        {"lien", "/etc/passwd", false},
        {"lien", "", false},                {"a/lien", "b/../../..", false}, {"lien", ".", true},
    };
    for (const auto& l : liens) EXPECT_EQ(lienSur(l.chemin, l.cible), l.attendu) << l.chemin << " -> " << l.cible;
}

TEST(Installation, RemplaceLeDossierEntier) {
    DossierTemporaire tmp;
    const fs::path dossier = installer12(tmp.chemin());
    ecrire(dossier / "ancien.txt", "disparaît");
    const fs::path archive = tmp.chemin() / "k.tar.gz";
    ecrire(archive, archiveTar(installationDe("13")));
    // Named with a final slash, as a folder may be.
    ASSERT_EQ(installerArchive(archive, dossier / ""), "");
    EXPECT_EQ(lancer(dossier / "kavelo"), "13");
    EXPECT_EQ(lire(dossier / "resources" / "tavero.html"), "<p>13</p>");
    EXPECT_EQ(lire(dossier / "resources" / "lien.html"), "<p>13</p>");
    EXPECT_FALSE(fs::exists(dossier / "ancien.txt"));
    // Nothing left beside it.
    EXPECT_EQ(voisins(dossier), (std::vector<std::string>{"Kavelo", "k.tar.gz"}));
}

TEST(Installation, RefuseLesArchivesDangereusesOuIncompletes) {
    struct Cas {
        const char* nom;
        std::vector<Entree> plus;
        bool sansMarque = false;
    };
    const std::vector<Cas> cas = {
        {"remonte", {{"../evade.txt", "x", AE_IFREG, 0644, ""}}},
        {"remonte au milieu", {{"resources/../../evade.txt", "x", AE_IFREG, 0644, ""}}},
        {"absolu", {{"/tmp/evade.txt", "x", AE_IFREG, 0644, ""}}},
        {"lien dehors", {{"lien", "", AE_IFLNK, 0777, "../evade"}}},
        {"lien absolu", {{"resources/passwd", "", AE_IFLNK, 0777, "/etc/passwd"}}},
        {"lien qui remonte", {{"resources/lien2", "", AE_IFLNK, 0777, "../../evade"}}},
        {"lien dur dehors", {{"dur", "", 0, 0644, "../evade.txt"}}},
        {"tube", {{"tube", "", AE_IFIFO, 0644, ""}}},
        {"sans marque", {}, true},
    };
    for (const Cas& c : cas) {
        DossierTemporaire tmp;
        const fs::path dossier = installer12(tmp.chemin());
        std::vector<Entree> entrees = installationDe("13");
        if (c.sansMarque) entrees.erase(entrees.begin() + 1);
        entrees.insert(entrees.end(), c.plus.begin(), c.plus.end());
        const fs::path archive = tmp.chemin() / "k.tar.gz";
        ecrire(archive, archiveTar(entrees));
        const std::string erreur = installerArchive(archive, dossier);
        EXPECT_NE(erreur.find("archive refusée"), std::string::npos) << c.nom << " : " << erreur;
        EXPECT_EQ(lancer(dossier / "kavelo"), "12") << c.nom;
        EXPECT_EQ(voisins(dossier), (std::vector<std::string>{"Kavelo", "k.tar.gz"})) << c.nom;
        EXPECT_FALSE(fs::exists(tmp.chemin() / "evade.txt")) << c.nom;
        EXPECT_FALSE(fs::exists(tmp.chemin() / "evade")) << c.nom;
    }
    // A folder without the mark (a system package's) is never replaced.
    DossierTemporaire tmp;
    const fs::path dossier = installer12(tmp.chemin());
    fs::remove(dossier / kMarqueInstallation);
    EXPECT_FALSE(dossierInstallable(dossier));
    const fs::path archive = tmp.chemin() / "k.tar.gz";
    ecrire(archive, archiveTar(installationDe("13")));
    EXPECT_FALSE(installerArchive(archive, dossier).empty());
    EXPECT_EQ(lancer(dossier / "kavelo"), "12");
    // Bytes that are no archive.
    const fs::path dossier2 = installer12(tmp.chemin() / "b");
    ecrire(archive, "pas une archive");
    EXPECT_FALSE(installerArchive(archive, dossier2).empty());
    EXPECT_EQ(lancer(dossier2 / "kavelo"), "12");
}

TEST(Installation, UnArretATouteEtapeLaisseUneVersionQuiDemarre) {
    for (int etape = 1; etape <= 6; ++etape) {
        DossierTemporaire tmp;
        const fs::path dossier = installer12(tmp.chemin());
        const fs::path archive = tmp.chemin() / "k.tar.gz";
        ecrire(archive, archiveTar(installationDe("13")));
        const pid_t enfant = ::fork();
        ASSERT_GE(enfant, 0);
        if (enfant == 0) {
            (void)installerArchive(archive, dossier, [etape](int n) {
                if (n == etape) ::raise(SIGKILL);
            });
            ::_exit(0);
        }
        int statut = 0;
        ASSERT_EQ(::waitpid(enfant, &statut, 0), enfant);
        ASSERT_TRUE(WIFSIGNALED(statut)) << etape;
        // Before the exchange the old version is whole, after it the new one.
        const std::string attendue = etape < 4 ? "12" : "13";
        EXPECT_EQ(lancer(dossier / "kavelo"), attendue) << etape;
        EXPECT_EQ(lire(dossier / "resources" / "tavero.html"), "<p>" + attendue + "</p>") << etape;
        // What was left is swept, and installing again works.
        nettoyerInstallation(dossier);
        EXPECT_EQ(voisins(dossier), (std::vector<std::string>{"Kavelo", "k.tar.gz"})) << etape;
        ecrire(archive, archiveTar(installationDe("14")));
        EXPECT_EQ(installerArchive(archive, dossier), "") << etape;
        EXPECT_EQ(lancer(dossier / "kavelo"), "14") << etape;
    }
}

// ---- Downloads ----

TEST(Telechargement, ReussitEchoueEtSAnnule) {
    ServeurHttp serveur;
    const std::string corps(300000, 'k');
    serveur.poser("/a", corps);
    std::atomic<bool> annule{false};
    std::string recu;
    std::uint64_t dernierRecu = 0, dernierTotal = 0;
    EXPECT_EQ(telecharger(serveur.url("/a"), &recu, nullptr, 1 << 20,
                          [&](std::uint64_t r, std::uint64_t t) {
                              dernierRecu = r;
                              dernierTotal = t;
                          },
                          annule),
              "");
    EXPECT_EQ(recu, corps);
    EXPECT_EQ(dernierRecu, corps.size());
    EXPECT_EQ(dernierTotal, corps.size());
    // Into a file.
    DossierTemporaire tmp;
    std::FILE* f = std::fopen((tmp.chemin() / "a").c_str(), "wb");
    EXPECT_EQ(telecharger(serveur.url("/a"), nullptr, f, corps.size(), {}, annule), "");
    std::fclose(f);
    EXPECT_EQ(lire(tmp.chemin() / "a"), corps);

    struct Cas {
        std::string url;
        std::uint64_t limite;
        std::string erreur;
    };
    const std::vector<Cas> cas = {
        {serveur.url("/absent"), 1 << 20, "le serveur a répondu l’erreur 404"},
        {serveur.url("/a"), 1000, "fichier plus long qu’annoncé"},
        {"http://kavelo.app/flux.xml", 1 << 20, "adresse refusée (HTTPS exigé)"},
        {"file:///etc/passwd", 1 << 20, "adresse refusée (HTTPS exigé)"},
        {"http://127.0.0.1:1/flux.xml", 1 << 20, "connexion au serveur impossible"},
    };
    for (const Cas& c : cas) {
        std::string r;
        EXPECT_EQ(telecharger(c.url, &r, nullptr, c.limite, {}, annule), c.erreur) << c.url;
    }
    EXPECT_EQ(serveur.demandes(), (std::vector<std::string>{"/a", "/a", "/absent", "/a"}));

    // Cancelled while the server holds the rest back.
    serveur.retenir("/a");
    std::string partiel;
    EXPECT_EQ(telecharger(serveur.url("/a"), &partiel, nullptr, 1 << 20,
                          [&](std::uint64_t r, std::uint64_t) {
                              if (r > 0) annule = true;
                          },
                          annule),
              "téléchargement annulé");
    EXPECT_LT(partiel.size(), corps.size());
    serveur.liberer();
}

// ---- The release side ----

TEST(Signataire, ClesArchiveEtFlux) {
    DossierTemporaire tmp;
    const fs::path secrete = tmp.chemin() / "secrete";
    const std::string publique = signataire({"cles", secrete});
    ASSERT_EQ(publique.size(), 44u) << publique;
    EXPECT_EQ(fs::status(secrete).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Never over an existing key.
    EXPECT_EQ(signataire({"cles", secrete}), "");
    const fs::path archive = tmp.chemin() / "k.tar.gz";
    const std::string octets = archiveTar(installationDe("13"));
    ecrire(archive, octets);
    const std::string attributs = signataire({"archive", secrete, archive});
    ASSERT_EQ(attributs.rfind("length=\"" + std::to_string(octets.size()) + "\" sparkle:edSignature=\"", 0), 0u)
        << attributs;
    const std::string signature = attributs.substr(attributs.find("edSignature=\"") + 13, 88);
    ElementFlux element;
    element.longueur = octets.size();
    element.signature = signature;
    EXPECT_EQ(verifierArchive(archive, element, publique), "");
    // The feed, signed twice: the second signature replaces the first.
    const fs::path flux = tmp.chemin() / "flux.xml";
    ecrire(flux, test::fluxDe({{"13", "https://kavelo.app/k.tar.gz", std::to_string(octets.size()), signature,
                                true}}));
    for (int fois = 0; fois < 2; ++fois)
        EXPECT_EQ(signataire({"flux", secrete, flux}), "");
    const std::string texte = lire(flux);
    EXPECT_EQ(texte.find("signature-ed25519"), texte.rfind("signature-ed25519")) << texte;
    const AnalyseFlux analyse = analyserFlux(texte, publique, "12");
    EXPECT_EQ(analyse.erreur, "");
    ASSERT_TRUE(analyse.miseAJour);
    EXPECT_EQ(analyse.miseAJour->version, "13");
    EXPECT_TRUE(analyse.miseAJour->critique);
    EXPECT_EQ(analyserFlux(texte, Cles().publiqueBase64(), "12").erreur, "signature du flux de mises à jour refusée");
}

// ---- The updater and the required-version rule ----

// Worker threads of the test's own; their results are run by pomper() on the test's thread.
class FondTest final : public Fond {
public:
    ~FondTest() override {
        for (std::thread& t : fils_) t.join();
    }
    void lancer(std::function<void()> travail, std::function<void()> suite) override {
        fils_.emplace_back([this, travail = std::move(travail), suite = std::move(suite)]() mutable {
            travail();
            principal(std::move(suite));
        });
    }
    void principal(std::function<void()> f) override {
        {
            std::lock_guard<std::mutex> v(m_);
            file_.push_back(std::move(f));
        }
        cv_.notify_all();
    }
    // Runs what the workers hand back until `fini` holds.
    template <typename F>
    void pomper(F fini) {
        while (!fini()) {
            std::function<void()> f;
            {
                std::unique_lock<std::mutex> v(m_);
                cv_.wait(v, [this] { return !file_.empty(); });
                f = std::move(file_.front());
                file_.pop_front();
            }
            f();
        }
    }

private:
    std::vector<std::thread> fils_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> file_;
};

struct Traces {
    std::vector<std::string> lignes;
    bool contient(const std::string& l) const { return std::find(lignes.begin(), lignes.end(), l) != lignes.end(); }
};

class FenetreMiseAJourFausse final : public FenetreMiseAJour {
public:
    explicit FenetreMiseAJourFausse(Traces& t) : t_(t) {}
    void recherche() override { t_.lignes.push_back("fenêtre recherche"); }
    void trouvee(const ElementFlux& e, const std::string& v) override {
        t_.lignes.push_back("fenêtre trouvée " + e.version + " (" + v + ") " + e.notes);
    }
    void aJour(const std::string& v) override { t_.lignes.push_back("fenêtre à jour " + v); }
    void progression(std::uint64_t, std::uint64_t t) override {
        ++progressions;
        total = t;
    }
    void installation() override { t_.lignes.push_back("fenêtre installation"); }
    void erreur(const std::string& texte) override { t_.lignes.push_back("fenêtre erreur " + texte); }
    void fermer() override { t_.lignes.push_back("fenêtre fermée"); }
    int progressions = 0;
    std::uint64_t total = 0;

private:
    Traces& t_;
};

class SystemeFaux final : public SystemeMiseAJour {
public:
    explicit SystemeFaux(Traces& t) : t_(t) {}
    void relancer(const fs::path& executable) override {
        t_.lignes.push_back("relance");
        relance = executable;
    }
    void ouvrirPageTelechargement() override { t_.lignes.push_back("page de téléchargement"); }
    void chaqueJour(std::function<void()> f) override { quotidien = std::move(f); }
    fs::path relance;
    std::function<void()> quotidien;

private:
    Traces& t_;
};

class VoileFaux final : public FenetreVoile {
public:
    explicit VoileFaux(Traces& t) : t_(t) {}
    bool presente() const override { return true; }
    void poserVoile(std::function<void()> installer, std::function<void()>) override {
        t_.lignes.push_back("voile");
        ++voiles;
        installer_ = std::move(installer);
    }
    void retirerVoile() override {
        t_.lignes.push_back("voile retiré");
        --voiles;
    }
    void montrerSecours() override { t_.lignes.push_back("secours"); }
    int voiles = 0;
    std::function<void()> installer_;

private:
    Traces& t_;
};

// The controller and the updater of one run of the application, at a running version,
// against the test's server.
class Appli {
public:
    Appli(const std::string& version, const fs::path& racine, const std::string& flux, const std::string& cle)
        : reglages_(racine / "reglages.ini"), fenetre_(traces), systeme_(traces),
          controleur_(reglages_, version) {
        ConfigurationMiseAJour c;
        c.flux = flux;
        c.cle = cle;
        c.versionCourante = version;
        c.dossierInstallation = racine / "Kavelo";
        c.cache = racine / "cache";
        auto voile = std::make_unique<VoileFaux>(traces);
        voile_ = voile.get();
        controleur_.demarrer(std::move(voile), [] {}, [&](RapportsMiseAJour& r) {
            auto a = std::make_unique<ActualiseurKavelo>(c, r, fond, fenetre_, systeme_);
            actualiseur_ = a.get();
            return a;
        });
    }
    void attendre() {
        fond.pomper([this] { return !actualiseur_->occupe(); });
    }
    std::optional<std::string> requise() const { return reglages_.lire(MisesAJour::cleRequise); }

    FondTest fond; // destroyed last of what uses it: declared first
    Traces traces;
    ReglagesFichier reglages_;
    FenetreMiseAJourFausse fenetre_;
    SystemeFaux systeme_;
    MisesAJour controleur_;
    VoileFaux* voile_ = nullptr;
    ActualiseurKavelo* actualiseur_ = nullptr;
};

class Actualisation : public ::testing::Test {
public:
    void SetUp() override {
        dossier = installer12(tmp.chemin());
        poserVersion("13", true);
    }
    // The feed offers `version` with a good archive of it.
    void poserVersion(const std::string& version, bool critique, const std::string& notes = "Corrections.") {
        archive = archiveTar(installationDe(version));
        serveur.poser("/k.tar.gz", archive);
        poserFlux({{version, serveur.url("/k.tar.gz"), std::to_string(archive.size()), cles.signer(archive), critique,
                    notes}});
    }
    void poserFlux(const std::vector<ItemTest>& items) { serveur.poser("/flux.xml", cles.signerFlux(test::fluxDe(items))); }
    std::unique_ptr<Appli> demarrer(const std::string& version = "12", std::string cle = "") {
        auto a = std::make_unique<Appli>(version, tmp.chemin(), serveur.url("/flux.xml"),
                                         cle.empty() ? cles.publiqueBase64() : cle);
        return a;
    }

    DossierTemporaire tmp;
    fs::path dossier;
    ServeurHttp serveur;
    Cles cles;
    std::string archive;
};

TEST_F(Actualisation, AucuneMiseAJourRetireLaCle) {
    poserVersion("12", true); // the same version is no update
    ReglagesFichier(tmp.chemin() / "reglages.ini").ecrire(MisesAJour::cleRequise, "12");
    auto a = demarrer();
    a->attendre();
    EXPECT_FALSE(a->controleur_.bloque());
    EXPECT_FALSE(a->requise());
    EXPECT_EQ(a->voile_->voiles, 0);
    // The daily check asks the feed again.
    ASSERT_TRUE(a->systeme_.quotidien);
    a->systeme_.quotidien();
    a->attendre();
    EXPECT_EQ(serveur.demandes(), (std::vector<std::string>{"/flux.xml", "/flux.xml"}));
}

TEST_F(Actualisation, CritiqueVoileInstalleEtRelance) {
    auto a = demarrer();
    EXPECT_FALSE(a->controleur_.bloque()); // nothing stored yet, no answer yet
    a->attendre();
    EXPECT_EQ(a->requise(), "13");
    EXPECT_TRUE(a->controleur_.bloque());
    // The automatic download follows the background check.
    a->attendre();
    EXPECT_EQ(serveur.demandes(), (std::vector<std::string>{"/flux.xml", "/k.tar.gz"}));
    EXPECT_EQ(lire(tmp.chemin() / "cache" / "kavelo-13.archive"), archive);
    // The veil's install button: a check with the window, then "Installer et relancer".
    a->voile_->installer_();
    EXPECT_TRUE(a->traces.contient("fenêtre trouvée 13 (12) Corrections."));
    a->actualiseur_->installer();
    a->attendre();
    EXPECT_TRUE(a->traces.contient("fenêtre installation"));
    ASSERT_TRUE(a->traces.contient("relance"));
    EXPECT_EQ(a->systeme_.relance, dossier / "kavelo");
    EXPECT_EQ(lancer(a->systeme_.relance), "13");
    // The new version starts: the requirement is met and removed, nothing veils it.
    a.reset();
    poserVersion("13", false);
    auto b = demarrer("13");
    EXPECT_FALSE(b->controleur_.bloque());
    EXPECT_FALSE(b->requise());
    b->attendre();
    EXPECT_FALSE(b->controleur_.bloque());
}

TEST_F(Actualisation, RequiseGardeeSansReseau) {
    ReglagesFichier(tmp.chemin() / "reglages.ini").ecrire(MisesAJour::cleRequise, "13");
    serveur.retirer("/flux.xml");
    auto a = demarrer();
    // Veiled before any answer.
    EXPECT_TRUE(a->controleur_.bloque());
    EXPECT_EQ(a->traces.lignes.front(), "voile");
    a->attendre();
    EXPECT_TRUE(a->controleur_.bloque());
    EXPECT_EQ(a->requise(), "13");
    EXPECT_TRUE(a->traces.contient("secours"));
}

TEST_F(Actualisation, NonCritiquePendantLeBlocageLeveLeVoile) {
    ReglagesFichier(tmp.chemin() / "reglages.ini").ecrire(MisesAJour::cleRequise, "13");
    poserVersion("14", false);
    auto a = demarrer();
    EXPECT_TRUE(a->controleur_.bloque());
    a->attendre();
    EXPECT_FALSE(a->controleur_.bloque());
    EXPECT_FALSE(a->requise());
    EXPECT_EQ(a->voile_->voiles, 0);
}

TEST_F(Actualisation, RefusDesFluxEtDesArchives) {
    struct Cas {
        const char* nom;
        std::function<void(Actualisation&)> preparer;
        const char* erreur;
        bool auTelechargement; // refused when the archive comes, not with the feed
    };
    const Cles autres;
    const std::vector<Cas> cas = {
        {"archive altérée",
         [](Actualisation& t) {
             std::string x = t.archive;
             x[x.size() / 2] ^= 1;
             t.serveur.poser("/k.tar.gz", x);
         },
         "signature de l’archive refusée", true},
        {"longueur fausse",
         [](Actualisation& t) {
             t.poserFlux({{"13", t.serveur.url("/k.tar.gz"), std::to_string(t.archive.size() + 1),
                           t.cles.signer(t.archive), true}});
         },
         "taille de l’archive inattendue", true},
        {"archive plus longue",
         [](Actualisation& t) { t.serveur.poser("/k.tar.gz", t.archive + "x"); }, "fichier plus long qu’annoncé",
         true},
        {"archive d’une autre clé",
         [&autres](Actualisation& t) {
             t.poserFlux({{"13", t.serveur.url("/k.tar.gz"), std::to_string(t.archive.size()),
                           autres.signer(t.archive), true}});
         },
         "signature de l’archive refusée", true},
        {"flux d’une autre clé",
         [&autres](Actualisation& t) {
             t.serveur.poser("/flux.xml", autres.signerFlux(test::fluxDe({{"13", t.serveur.url("/k.tar.gz"),
                                                                           std::to_string(t.archive.size()),
                                                                           t.cles.signer(t.archive), true}})));
         },
         "signature du flux de mises à jour refusée", false},
        {"flux non signé",
         [](Actualisation& t) {
             t.serveur.poser("/flux.xml", test::fluxDe({{"13", t.serveur.url("/k.tar.gz"),
                                                         std::to_string(t.archive.size()), t.cles.signer(t.archive),
                                                         true}}));
         },
         "flux de mises à jour non signé", false},
        {"archive non signée",
         [](Actualisation& t) {
             t.poserFlux({{"13", t.serveur.url("/k.tar.gz"), std::to_string(t.archive.size()), "", true}});
         },
         "archive de mise à jour non signée", false},
        {"archive hors HTTPS",
         [](Actualisation& t) {
             t.poserFlux({{"13", "http://kavelo.app/k.tar.gz", std::to_string(t.archive.size()),
                           t.cles.signer(t.archive), true}});
         },
         "adresse de l’archive refusée (HTTPS exigé)", false},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.nom);
        poserVersion("13", true);
        c.preparer(*this);
        // Blocked by an earlier run, so that the refusal shows the fallback link.
        ReglagesFichier(tmp.chemin() / "reglages.ini").ecrire(MisesAJour::cleRequise, "13");
        auto a = demarrer();
        a->attendre();
        a->attendre();
        const auto erreur = std::find_if(a->traces.lignes.begin(), a->traces.lignes.end(), [](const std::string& l) {
            return l == "secours";
        });
        EXPECT_NE(erreur, a->traces.lignes.end());
        // Asked by the user: the window says why, in French, and nothing is installed.
        a->controleur_.rechercher();
        a->attendre();
        if (c.auTelechargement) {
            a->actualiseur_->installer();
            a->attendre();
        }
        const std::string attendu = std::string(c.erreur);
        const bool dit = std::any_of(a->traces.lignes.begin(), a->traces.lignes.end(), [&](const std::string& l) {
            return l.rfind("fenêtre erreur ", 0) == 0 && l.find(attendu) != std::string::npos;
        });
        EXPECT_TRUE(dit) << ::testing::PrintToString(a->traces.lignes);
        EXPECT_FALSE(a->traces.contient("relance"));
        EXPECT_EQ(lancer(dossier / "kavelo"), "12");
        EXPECT_TRUE(a->controleur_.bloque());
        EXPECT_FALSE(fs::exists(tmp.chemin() / "cache" / "kavelo-13.archive"));
    }
}

TEST_F(Actualisation, VersionPlusAncienneJamaisInstallee) {
    // A feed replayed from the past: only older and equal versions, one of them critical.
    poserFlux({{"11", serveur.url("/k.tar.gz"), std::to_string(archive.size()), cles.signer(archive), true},
               {"12", serveur.url("/k.tar.gz"), std::to_string(archive.size()), cles.signer(archive), true}});
    auto a = demarrer();
    a->attendre();
    a->controleur_.rechercher();
    a->attendre();
    EXPECT_TRUE(a->traces.contient("fenêtre à jour 12"));
    EXPECT_FALSE(a->controleur_.bloque());
    EXPECT_FALSE(a->requise());
    EXPECT_EQ(serveur.demandes(), (std::vector<std::string>{"/flux.xml", "/flux.xml"}));
    EXPECT_EQ(lancer(dossier / "kavelo"), "12");
}

TEST_F(Actualisation, ProgressionEtAnnulation) {
    poserVersion("13", false, "Nouveau tableau de bord.");
    // The archive is held half-way by the server.
    serveur.retenir("/k.tar.gz");
    auto b = demarrer();
    b->controleur_.rechercher();
    b->fond.pomper([&] { return b->traces.contient("fenêtre trouvée 13 (12) Nouveau tableau de bord."); });
    // The automatic download runs already: "Installer et relancer" waits for it, with its progress.
    b->actualiseur_->installer();
    ASSERT_TRUE(b->actualiseur_->occupe());
    b->fond.pomper([&] { return b->fenetre_.progressions >= 2; });
    EXPECT_EQ(b->fenetre_.total, archive.size());
    b->actualiseur_->annuler();
    b->attendre();
    serveur.liberer();
    EXPECT_TRUE(b->traces.contient("fenêtre fermée"));
    EXPECT_FALSE(b->traces.contient("fenêtre installation"));
    EXPECT_FALSE(b->traces.contient("relance"));
    EXPECT_EQ(lancer(dossier / "kavelo"), "12");
    EXPECT_FALSE(fs::exists(tmp.chemin() / "cache" / "kavelo-13.archive"));
    EXPECT_FALSE(fs::exists(tmp.chemin() / "cache" / "kavelo-13.archive.part"));
}

TEST_F(Actualisation, SansCleRienNEstDemande) {
    ReglagesFichier(tmp.chemin() / "reglages.ini").ecrire(MisesAJour::cleRequise, "13");
    auto a = std::make_unique<Appli>("12", tmp.chemin(), serveur.url("/flux.xml"), "");
    a->attendre();
    a->controleur_.rechercher();
    a->attendre();
    EXPECT_TRUE(serveur.demandes().empty());
    EXPECT_TRUE(a->traces.contient(
        "fenêtre erreur La recherche de mises à jour a échoué : aucune clé de vérification des mises à jour n’est "
        "configurée."));
    EXPECT_TRUE(a->traces.contient("secours"));
    EXPECT_TRUE(a->controleur_.bloque());
}

TEST_F(Actualisation, DossierNonRemplacableOuvreLaPage) {
    fs::remove(dossier / kMarqueInstallation);
    auto a = demarrer();
    a->attendre();
    a->attendre();
    a->voile_->installer_();
    a->actualiseur_->installer();
    EXPECT_TRUE(a->traces.contient("page de téléchargement"));
    EXPECT_TRUE(a->traces.contient("secours"));
    EXPECT_EQ(lancer(dossier / "kavelo"), "12");
}

} // namespace
} // namespace kavelo
