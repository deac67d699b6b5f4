#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "flux.h"
#include "maj_test.h"
#include "mises_a_jour.h"
#include "reglages.h"
#include "signature.h"
#include "support.h"
#include "versions.h"

namespace kavelo {
namespace {

using test::Cles;
using test::DossierTemporaire;
using test::ItemTest;

// ---- Version comparison ----

struct CasVersion {
    const char* a;
    const char* b;
    Ordre attendu;
};

TEST(Versions, Table) {
    const CasVersion cas[] = {
        {"1", "1", Ordre::meme},
        {"1", "2", Ordre::plusAncienne},
        {"2", "10", Ordre::plusAncienne},
        {"10", "9", Ordre::plusRecente},
        {"1.0", "1.0", Ordre::meme},
        {"1.0", "1.0.1", Ordre::plusAncienne},
        {"1.2", "1.10", Ordre::plusAncienne},
        {"1.10.0", "1.9.9", Ordre::plusRecente},
        {"01", "1", Ordre::meme},
        {"1.0b3", "1.0", Ordre::plusAncienne},
        {"1.0b3", "1.0b10", Ordre::plusAncienne},
        {"1.0b3", "1.0rc1", Ordre::plusAncienne},
        {"1.0rc1", "1.0", Ordre::plusAncienne},
        {"1.0rc1", "1.0rc1", Ordre::meme},
        {"1.0b3", "1.0.1", Ordre::plusAncienne},
        {"1.0a1", "1.0b1", Ordre::plusAncienne},
        {"1.0", "1.0.0", Ordre::plusAncienne},
        {"", "", Ordre::meme},
        {"", "0", Ordre::plusAncienne},
        {"", "1.0", Ordre::plusAncienne},
        {"0", "1", Ordre::plusAncienne},
        {"0", "", Ordre::plusRecente},
        // Numbers of any length, without overflow.
        {"99999999999999999999999", "100000000000000000000000", Ordre::plusAncienne},
        {"1.99999999999999999999", "1.99999999999999999999", Ordre::meme},
        {"1.0.1", "1.01", Ordre::plusAncienne},
        {"42", "41.9", Ordre::plusRecente},
    };
    for (const CasVersion& c : cas) {
        EXPECT_EQ(comparerVersions(c.a, c.b), c.attendu) << '"' << c.a << "\" / \"" << c.b << '"';
        // The other way round gives the opposite answer.
        EXPECT_EQ(static_cast<int>(comparerVersions(c.b, c.a)), -static_cast<int>(c.attendu))
            << '"' << c.b << "\" / \"" << c.a << '"';
        EXPECT_EQ(MisesAJour::plusAncienne(c.a, c.b), c.attendu == Ordre::plusAncienne);
    }
}

// ---- Feed ----

TEST(Flux, LitLesElements) {
    const std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
        "<channel><title>Kavelo</title>"
        "<item><title>Kavelo 1.2</title><sparkle:version>12</sparkle:version>"
        "<sparkle:shortVersionString>1.2</sparkle:shortVersionString>"
        "<description><![CDATA[<p>Nouveautés &amp; corrections</p>]]></description>"
        "<sparkle:releaseNotesLink>https://kavelo.app/notes/12</sparkle:releaseNotesLink>"
        "<sparkle:criticalUpdate sparkle:version=\"11\"/>"
        "<enclosure url=\"https://kavelo.app/k-12.tar.xz\" length=\"123456789012\" type=\"application/x-xz\" "
        "sparkle:edSignature=\"QUJD\"/></item>"
        "<item><title>Sans fichier</title><sparkle:version>13</sparkle:version></item>"
        "<item><title>Kavelo 1.1</title>"
        "<enclosure url=\"https://kavelo.app/k-11.tar.xz\" length=\"x12\" sparkle:version=\" 11 \" "
        "sparkle:shortVersionString=\"1.1\"/></item>"
        "</channel></rss>";
    std::string erreur;
    const auto elements = lireFlux(xml, erreur);
    ASSERT_TRUE(elements) << erreur;
    ASSERT_EQ(elements->size(), 2u);
    const ElementFlux& a = (*elements)[0];
    EXPECT_EQ(a.titre, "Kavelo 1.2");
    EXPECT_EQ(a.version, "12");
    EXPECT_EQ(a.versionCourte, "1.2");
    EXPECT_EQ(a.notes, "<p>Nouveautés &amp; corrections</p>");
    EXPECT_EQ(a.lienNotes, "https://kavelo.app/notes/12");
    EXPECT_TRUE(a.critique);
    EXPECT_EQ(a.critiqueAvant, "11");
    EXPECT_EQ(a.url, "https://kavelo.app/k-12.tar.xz");
    EXPECT_EQ(a.longueur, 123456789012u);
    EXPECT_EQ(a.signature, "QUJD");
    const ElementFlux& b = (*elements)[1];
    // The enclosure's attributes stand in for missing elements; a bad length is no length.
    EXPECT_EQ(b.version, " 11 ");
    EXPECT_EQ(b.versionCourte, "1.1");
    EXPECT_FALSE(b.critique);
    EXPECT_EQ(b.longueur, 0u);
    EXPECT_TRUE(b.signature.empty());
}

TEST(Flux, RefuseCeQuiNEstPasUnFlux) {
    const char* cas[] = {
        "",
        "pas du XML",
        "<rss><channel>",
        "<feed><entry/></feed>",
        // A document type (entities) is refused whatever it declares.
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY x \"y\">]><rss><channel/></rss>",
        "<?xml version=\"1.0\"?><!DOCTYPE rss SYSTEM \"file:///etc/passwd\"><rss><channel/></rss>",
    };
    for (const char* xml : cas) {
        std::string erreur;
        EXPECT_FALSE(lireFlux(xml, erreur)) << xml;
        EXPECT_FALSE(erreur.empty()) << xml;
    }
    std::string erreur;
    const auto vide = lireFlux("<rss><channel></channel></rss>", erreur);
    ASSERT_TRUE(vide);
    EXPECT_TRUE(vide->empty());
}

TEST(Flux, AdressesAcceptees) {
    const std::pair<const char*, bool> cas[] = {
        {"https://kavelo.app/maj/flux.xml", true},
        {"HTTPS://kavelo.app/x", true},
        {"http://kavelo.app/maj/flux.xml", false},
        {"http://127.0.0.1:8080/flux.xml", true},
        {"http://127.1.2.3/flux.xml", true},
        {"http://[::1]:8080/flux.xml", true},
        {"http://localhost:9/flux.xml", true},
        {"http://127.0.0.1.evil.example/flux.xml", false},
        {"http://128.0.0.1/flux.xml", false},
        {"https://moi:secret@kavelo.app/x", false},
        {"ftp://kavelo.app/x", false},
        {"file:///tmp/flux.xml", false},
        {"https:///x", false},
        {"", false},
        {"kavelo.app/flux.xml", false},
    };
    for (const auto& [url, attendu] : cas) EXPECT_EQ(adresseAcceptee(url), attendu) << url;
}

TEST(Flux, ChoixDeLaMiseAJour) {
    auto element = [](const char* version, bool critique, const char* avant = "") {
        ElementFlux e;
        e.version = version;
        e.url = std::string("https://kavelo.app/") + version;
        e.critique = critique;
        e.critiqueAvant = avant;
        return e;
    };
    const std::vector<ElementFlux> flux = {element("12", false), element("14", false), element("13", true),
                                           element("10", true)};
    // The newest strictly newer item; a critical one skipped over keeps its mark.
    auto choix = choisirMiseAJour(flux, "11");
    ASSERT_TRUE(choix);
    EXPECT_EQ(choix->version, "14");
    EXPECT_TRUE(choix->critique);
    choix = choisirMiseAJour(flux, "13");
    ASSERT_TRUE(choix);
    EXPECT_EQ(choix->version, "14");
    EXPECT_FALSE(choix->critique);
    // Never the same version again, never an older one.
    EXPECT_FALSE(choisirMiseAJour(flux, "14"));
    EXPECT_FALSE(choisirMiseAJour(flux, "15"));
    EXPECT_FALSE(choisirMiseAJour({element("", true)}, "1"));
    // A mark limited to older versions.
    choix = choisirMiseAJour({element("20", true, "18")}, "18");
    ASSERT_TRUE(choix);
    EXPECT_FALSE(choix->critique);
    choix = choisirMiseAJour({element("20", true, "18")}, "17");
    ASSERT_TRUE(choix);
    EXPECT_TRUE(choix->critique);
}

// ---- Signatures ----

TEST(Signatures, AccepteEtRefuse) {
    const Cles cles, autres;
    const std::string octets = "archive de Kavelo\n";
    const std::string signature = cles.signer(octets);
    EXPECT_TRUE(signatureValide(octets, signature, cles.publiqueBase64()));
    std::string altere = octets;
    altere[3] ^= 1;
    EXPECT_FALSE(signatureValide(altere, signature, cles.publiqueBase64()));
    EXPECT_FALSE(signatureValide(octets + "x", signature, cles.publiqueBase64()));
    EXPECT_FALSE(signatureValide(octets, signature, autres.publiqueBase64()));
    EXPECT_FALSE(signatureValide(octets, "", cles.publiqueBase64()));
    EXPECT_FALSE(signatureValide(octets, signature, ""));
    EXPECT_FALSE(signatureValide(octets, signature.substr(0, 40), cles.publiqueBase64()));
    EXPECT_FALSE(signatureValide(octets, "!!" + signature.substr(2), cles.publiqueBase64()));
    std::string signatureAlteree = *depuisBase64(signature);
    signatureAlteree[10] ^= 0x40;
    EXPECT_FALSE(signatureValide(octets, versBase64(signatureAlteree), cles.publiqueBase64()));
}

TEST(Signatures, Base64Strict) {
    EXPECT_EQ(depuisBase64("QUJD"), "ABC");
    EXPECT_EQ(depuisBase64("QQ=="), "A");
    EXPECT_EQ(depuisBase64(""), "");
    EXPECT_FALSE(depuisBase64("QQ"));
    EXPECT_FALSE(depuisBase64("QU JD"));
    EXPECT_FALSE(depuisBase64("QU*D"));
    EXPECT_EQ(versBase64("ABC"), "QUJD");
}

TEST(Signatures, FluxSigne) {
    const Cles cles, autres;
    const std::string flux = test::fluxDe({{"12", "https://kavelo.app/a", "3", "", false}});
    const std::string signe = cles.signerFlux(flux);
    auto parts = separerSignatureFlux(signe);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->corps, flux);
    EXPECT_TRUE(signatureValide(parts->corps, parts->signature, cles.publiqueBase64()));
    EXPECT_FALSE(signatureValide(parts->corps, parts->signature, autres.publiqueBase64()));
    // Unsigned, signature not at the end, bytes changed before the signature.
    EXPECT_FALSE(separerSignatureFlux(flux));
    EXPECT_FALSE(separerSignatureFlux(signe + "<x/>"));
    EXPECT_FALSE(separerSignatureFlux("<!-- signature-ed25519:  -->"));
    std::string altere = signe;
    altere.replace(altere.find("12"), 2, "99");
    parts = separerSignatureFlux(altere);
    ASSERT_TRUE(parts);
    EXPECT_FALSE(signatureValide(parts->corps, parts->signature, cles.publiqueBase64()));
}

// ---- Settings file ----

TEST(Reglages, FichierCleValeur) {
    DossierTemporaire dossier;
    const fs::path chemin = dossier.chemin() / "config" / "kavelo" / "reglages.ini";
    ReglagesFichier reglages(chemin);
    EXPECT_FALSE(reglages.lire(MisesAJour::cleRequise));
    reglages.ecrire(MisesAJour::cleRequise, "42 b");
    reglages.ecrire("autre", "");
    EXPECT_EQ(ReglagesFichier(chemin).lire(MisesAJour::cleRequise), "42 b");
    EXPECT_EQ(ReglagesFichier(chemin).lire("autre"), "");
    struct stat st {};
    ASSERT_EQ(::stat(chemin.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    reglages.retirer(MisesAJour::cleRequise);
    EXPECT_FALSE(ReglagesFichier(chemin).lire(MisesAJour::cleRequise));
    EXPECT_EQ(ReglagesFichier(chemin).lire("autre"), "");
    EXPECT_EQ(ReglagesFichier::fichierSysteme(), fs::path(std::getenv("XDG_CONFIG_HOME")) / "kavelo" / "reglages.ini");
}

// ---- The required-version rule ----

struct Journal {
    std::vector<std::string> lignes;
};

class ActualiseurFaux final : public Actualiseur {
public:
    explicit ActualiseurFaux(Journal& j) : j_(j) {}
    void activerAutomatique() override { j_.lignes.push_back("automatique"); }
    void rechercherEnFond() override { j_.lignes.push_back("fond"); }
    void rechercherPourUtilisateur() override { j_.lignes.push_back("utilisateur"); }

private:
    Journal& j_;
};

class FenetreFausse final : public FenetreVoile {
public:
    FenetreFausse(Journal& j, bool& presente) : j_(j), presente_(presente) {}
    bool presente() const override { return presente_; }
    void poserVoile(std::function<void()> installer, std::function<void()> sauvegarder) override {
        j_.lignes.push_back("voile");
        ++voiles;
        installer_ = std::move(installer);
        sauvegarder_ = std::move(sauvegarder);
    }
    void retirerVoile() override {
        j_.lignes.push_back("retrait");
        --voiles;
    }
    void montrerSecours() override { j_.lignes.push_back("secours"); }
    int voiles = 0;
    std::function<void()> installer_, sauvegarder_;

private:
    Journal& j_;
    bool& presente_;
};

class Regle : public ::testing::Test {
protected:
    // Starts a controller at the running version, as the launch sequence does.
    MisesAJour& demarrer(const std::string& version) {
        controleur = std::make_unique<MisesAJour>(reglages, version);
        auto f = std::make_unique<FenetreFausse>(journal, presente);
        fenetre = f.get();
        controleur->surChangement([this] { journal.lignes.push_back(controleur->bloque() ? "bloque" : "libre"); });
        controleur->demarrer(std::move(f), [this] { journal.lignes.push_back("sauvegarde"); },
                             [this](RapportsMiseAJour&) { return std::make_unique<ActualiseurFaux>(journal); });
        return *controleur;
    }
    std::optional<std::string> requise() const { return ReglagesFichier(chemin).lire(MisesAJour::cleRequise); }

    DossierTemporaire dossier;
    fs::path chemin = dossier.chemin() / "reglages.ini";
    ReglagesFichier reglages{chemin};
    Journal journal;
    bool presente = true;
    FenetreFausse* fenetre = nullptr;
    std::unique_ptr<MisesAJour> controleur;
};

using Lignes = std::vector<std::string>;

TEST_F(Regle, AucuneMiseAJourRetireLaCle) {
    reglages.ecrire("autre", "garde");
    MisesAJour& m = demarrer("12");
    EXPECT_EQ(journal.lignes, (Lignes{"automatique", "fond"}));
    m.aucuneMiseAJour();
    EXPECT_FALSE(m.bloque());
    EXPECT_FALSE(requise());
    EXPECT_EQ(reglages.lire("autre"), "garde");
    EXPECT_EQ(fenetre->voiles, 0);
}

TEST_F(Regle, CritiqueNouvelleVoileAussitot) {
    MisesAJour& m = demarrer("12");
    m.miseAJourTrouvee(true, std::string("13"));
    EXPECT_EQ(requise(), "13");
    EXPECT_TRUE(m.bloque());
    EXPECT_EQ(journal.lignes, (Lignes{"automatique", "fond", "voile", "bloque"}));
    // The veil's buttons: install asks for a check by the user, backup runs the desk backup.
    fenetre->installer_();
    fenetre->sauvegarder_();
    EXPECT_EQ(journal.lignes.back(), "sauvegarde");
    EXPECT_EQ(journal.lignes[journal.lignes.size() - 2], "utilisateur");
    // Once the controller is gone, they do nothing.
    auto installer = fenetre->installer_;
    controleur.reset();
    const std::size_t avant = journal.lignes.size();
    installer();
    EXPECT_EQ(journal.lignes.size(), avant);
}

TEST_F(Regle, RequiseGardeeVoileAvantToutReseau) {
    reglages.ecrire(MisesAJour::cleRequise, "13");
    MisesAJour& m = demarrer("12");
    // The veil is up before the background check is even asked for.
    EXPECT_EQ(journal.lignes, (Lignes{"automatique", "voile", "bloque", "fond"}));
    EXPECT_TRUE(m.bloque());
    // Two applications of the rule never stack two veils.
    m.verifierBlocage();
    m.miseAJourTrouvee(true, std::string("13"));
    EXPECT_EQ(fenetre->voiles, 1);
    // Failures reveal the fallback link while blocked.
    m.abandon("connexion impossible");
    m.echecTelechargement("signature refusée");
    EXPECT_EQ(std::count(journal.lignes.begin(), journal.lignes.end(), "secours"), 2);
    EXPECT_EQ(requise(), "13");
}

TEST_F(Regle, NonCritiquePendantLeBlocageLeve) {
    reglages.ecrire(MisesAJour::cleRequise, "13");
    MisesAJour& m = demarrer("12");
    ASSERT_TRUE(m.bloque());
    m.miseAJourTrouvee(false, std::string("14"));
    EXPECT_FALSE(m.bloque());
    EXPECT_FALSE(requise());
    EXPECT_EQ(fenetre->voiles, 0);
    EXPECT_EQ(journal.lignes.back(), "libre");
}

TEST_F(Regle, VersionAtteinteOuDepassee) {
    for (const char* stockee : {"12", "11", "1.0b3", ""}) {
        reglages.ecrire(MisesAJour::cleRequise, stockee);
        journal.lignes.clear();
        MisesAJour& m = demarrer("12");
        EXPECT_FALSE(m.bloque()) << stockee;
        EXPECT_FALSE(requise()) << stockee;
        EXPECT_EQ(fenetre->voiles, 0) << stockee;
    }
    // A critical update without a version stores the empty text, which never blocks.
    MisesAJour& m = demarrer("12");
    m.miseAJourTrouvee(true, std::nullopt);
    EXPECT_FALSE(m.bloque());
    EXPECT_FALSE(requise());
}

TEST_F(Regle, SansVersionLaVersionCompteZero) {
    reglages.ecrire(MisesAJour::cleRequise, "1");
    MisesAJour& m = demarrer("");
    EXPECT_EQ(m.versionCourante(), "0");
    EXPECT_TRUE(m.bloque());
}

TEST_F(Regle, SansFenetreNiDemarrage) {
    // Failures when not blocked show nothing.
    MisesAJour& m = demarrer("12");
    m.abandon("x");
    EXPECT_EQ(std::count(journal.lignes.begin(), journal.lignes.end(), "secours"), 0);
    // A window gone: the requirement is kept, no veil.
    presente = false;
    m.miseAJourTrouvee(true, std::string("13"));
    EXPECT_FALSE(m.bloque());
    EXPECT_EQ(requise(), "13");
    presente = true;
    m.verifierBlocage();
    EXPECT_TRUE(m.bloque());
    // Before demarrer: rechercher does nothing, no veil is ever placed.
    MisesAJour seul(reglages, "1");
    seul.rechercher();
    seul.verifierBlocage();
    EXPECT_FALSE(seul.bloque());
}

} // namespace
} // namespace kavelo
