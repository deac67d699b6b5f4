// Texts that are not state documents are refused whole, without harm to the saved state,
// however they are built.

#include "commun.h"
#include "depot.h"
#include "dossiers.h"
#include "journal.h"

namespace kavelo::test {
namespace {

struct TexteRefuse {
    const char* nom;
    std::string texte;
};

std::string dansUnNom(std::string_view octets) {
    return R"({"identite":{"nom":"avant )" + std::string(octets) + R"( après"},"dossiers":[]})";
}

// Far deeper than the parser's limit: a parser that recursed would overflow its stack.
std::string imbrique(size_t profondeur) {
    return R"({"identite":{},"dossiers":[)" + std::string(profondeur, '[') + std::string(profondeur, ']') + "]}";
}

// A large state with one fault, a fraction of the way through: the text is then found
// invalid while it is being written, its first part already on disk beside etat.json.
std::string grandAbime(double ou) {
    std::string s = documentEtat('A', 20'000'000);
    size_t pos = s.find("\"notes\":\"", static_cast<size_t>(static_cast<double>(s.size()) * ou));
    s[pos + 9] = '\x01'; // a raw control character inside a string
    return s;
}

void PrintTo(const TexteRefuse& p, std::ostream* os) { *os << p.nom; }

class Refus : public ::testing::TestWithParam<TexteRefuse> {};

TEST_P(Refus, LeTexteEstRefuseEtLEtatGarde) {
    DossierTemporaire racine;
    const fs::path donnees = racine.chemin() / "Kavelo";
    poserEtatAncien(donnees);
    const auto avant = instantane(donnees);

    HorlogeSysteme horloge;
    Dossiers dossiers(racine.chemin(), racine.chemin() / "Documents");
    Journal journal(dossiers, horloge);
    Depot depot(dossiers, journal, horloge);
    PageFausse page;
    depot.poserPage(&page);
    depot.sauverEtat(GetParam().texte);

    EXPECT_EQ(instantane(donnees), avant);
    EXPECT_EQ(lignesJournal(donnees),
              (std::vector<std::string>{"départ", "enregistrement refusé : ce n'est pas un état"}));
    EXPECT_TRUE(page.scripts.empty());
}

INSTANTIATE_TEST_SUITE_P(Textes, Refus,
                         ::testing::Values(TexteRefuse{"imbrication", imbrique(100'000)},
                                           TexteRefuse{"surlong", dansUnNom("\xC0\xAF")},
                                           TexteRefuse{"octetFF", dansUnNom("\xFF")},
                                           TexteRefuse{"sequenceTronquee", dansUnNom("\xE2\x82")},
                                           TexteRefuse{"demiSubstitut", dansUnNom("\xED\xA0\x80")},
                                           TexteRefuse{"grandAbimeAuDebut", grandAbime(0)},
                                           TexteRefuse{"grandAbimeAuMilieu", grandAbime(0.5)},
                                           TexteRefuse{"grandAbimeALaFin", grandAbime(0.999)}),
                         [](const auto& cas) { return std::string(cas.param.nom); });

} // namespace
} // namespace kavelo::test
