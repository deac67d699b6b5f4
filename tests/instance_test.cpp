// The real application, started under the test session's display and bus with HOME and
// the XDG folders in a temporary folder: single instance, the lock, the start-up dialog.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "application.h"

using namespace kavelo::test;
using namespace std::chrono_literals;

namespace {

TEST(Instance, LaSecondeSeRetireEnSilence) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run the tests under Xvfb";
    Session s;
    pid_t premiere = s.lancer();
    ASSERT_TRUE(s.attendreVerrou(premiere));
    pid_t seconde = s.lancer();
    EXPECT_EQ(s.attendre(seconde, 20s), 0);
    EXPECT_EQ(s.occurrences("deuxième instance refusée"), 1);
    EXPECT_FALSE(s.attendre(premiere, 0ms)) << "the first instance goes on";
    EXPECT_EQ(droits(s.donnees() / ".verrou"), 0600u);
    EXPECT_EQ(fs::file_size(s.donnees() / ".verrou"), 0u);
    EXPECT_FALSE(fs::exists(s.donnees() / "etat.json")) << "a refused instance never touches the state";
}

TEST(Instance, LaPremiereRevientDevantEtActive) {
    Session s;
    pid_t premiere = s.lancer();
    unsigned long w = s.fenetre(premiere);
    ASSERT_NE(w, 0u);
    xdotool("windowminimize --sync " + std::to_string(w));
    ASSERT_TRUE(attendreQue([&] { return etatsFenetre(w).find("_NET_WM_STATE_HIDDEN") != std::string::npos; }));
    ASSERT_NE(fenetreActive(), w);
    pid_t seconde = s.lancer();
    EXPECT_EQ(s.attendre(seconde, 30s), 0);
    // The refused instance has ended: whatever it sent has reached the first one.
    EXPECT_TRUE(attendreQue([&] {
        return etatsFenetre(w).find("_NET_WM_STATE_HIDDEN") == std::string::npos && fenetreActive() == w;
    })) << "shown and active; states: " << etatsFenetre(w);
    EXPECT_EQ(s.occurrences("deuxième instance refusée"), 1);
    EXPECT_FALSE(s.attendre(premiere, 0ms));
}

TEST(Instance, DeuxLancementsAuMemeMoment) {
    // Whichever of the two takes the lock is the instance; the other waits for it to answer
    // on the bus, however far it is in its start, and leaves without a word.
    Session s;
    s.installer("<!doctype html>");
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        pid_t a = s.lancer();
        std::this_thread::sleep_for(std::chrono::milliseconds(15 * (i % 4))); // from the same moment to a short gap
        pid_t b = s.lancer();
        std::optional<int> statut;
        pid_t restante = 0;
        ASSERT_TRUE(attendreQue(
            [&] {
                if ((statut = s.attendre(a, 0ms))) restante = b;
                else if ((statut = s.attendre(b, 0ms))) restante = a;
                return statut.has_value();
            },
            30s))
            << "one of the two leaves by itself; an alert would keep it";
        EXPECT_EQ(*statut, 0);
        unsigned long w = s.fenetre(restante);
        EXPECT_NE(w, 0u);
        std::vector<unsigned long> vues;
        attendreQue([&] { return !(vues = fenetresVisibles(restante)).empty(); });
        EXPECT_EQ(vues, std::vector<unsigned long>{w}) << "one window, no alert";
        EXPECT_FALSE(s.attendre(restante, 0ms)) << "the instance goes on";
        EXPECT_EQ(s.occurrences("deuxième instance refusée"), i + 1);
        s.tuer(restante);
    }
}

TEST(Instance, UnVerrouLaisseParUneInstanceTueeNeBloquePas) {
    Session s;
    pid_t premiere = s.lancer();
    ASSERT_TRUE(s.attendreVerrou(premiere));
    s.tuer(premiere);
    EXPECT_FALSE(s.verrouTenu());
    pid_t suivante = s.lancer();
    EXPECT_TRUE(s.attendreVerrou(suivante));
    EXPECT_EQ(s.occurrences("deuxième instance refusée"), 0);
}

TEST(Instance, SansInstanceQuiRepondLAlerteEstMontree) {
    // The lock is held by a process that does not answer on this bus: the refused
    // instance tells the user, then leaves.
    Session s;
    fs::create_directories(s.donnees());
    int fd = ::open((s.donnees() / ".verrou").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    pid_t refusee = s.lancer();
    EXPECT_FALSE(s.attendre(refusee, 500ms)) << "it waits for the user";
    EXPECT_EQ(s.repondreEntree(), 0);
    EXPECT_EQ(s.attendre(refusee, 20s), 0);
    EXPECT_EQ(s.occurrences("deuxième instance refusée"), 1);
    ::close(fd);
}

// A lock file that cannot be opened (here a folder in its place; a read-only data folder
// is the same for the program) is no other instance: the user hears the truth, where and
// why, and may read the desk, of which nothing is written.
TEST(Instance, UnDossierQuiNePeutEtreEcritSeLitSansSEcrire) {
    Session s;
    fs::create_directories(s.donnees() / ".verrou");
    const std::string etat = R"({"identite":{},"dossiers":[],"n":7})";
    ecrire(s.donnees() / "etat.json", etat);
    s.installer(R"(<!doctype html><meta charset="utf-8"><script>
const poste = (n, b) => window.webkit.messageHandlers[n].postMessage(b);
window.__echecSauvegarde = () => poste("journal", "echec sauvegarde");
const e = window.__etatInitial;
poste("journal", "lu " + (e ? e.n : "rien"));
poste("sauver", JSON.stringify({identite: {}, dossiers: [], n: 8}));
</script>)");
    pid_t app = s.lancer();
    EXPECT_FALSE(s.attendre(app, 500ms)) << "it waits for the user";
    EXPECT_EQ(s.repondreEntree(), 0);
    EXPECT_TRUE(s.attendreLigne("lu 7")) << testing::PrintToString(s.journal());
    EXPECT_TRUE(s.attendreLigne("echec sauvegarde")) << testing::PrintToString(s.journal());
    EXPECT_EQ(s.occurrences("deuxième instance refusée"), 0);
    EXPECT_EQ(s.occurrences("dossier des données impossible à écrire : " + (s.donnees() / ".verrou").string() + " : " +
                            std::strerror(EISDIR)),
              1)
        << testing::PrintToString(s.journal());
    EXPECT_EQ(s.occurrences("enregistrement refusé : le dossier des données ne peut pas être écrit"), 1);
    EXPECT_EQ(lire(s.donnees() / "etat.json"), etat);
    s.tuer(app);
}

TEST(Instance, EtatAbimeRepris) {
    Session s;
    const std::string copie = "{\"identite\":{\"nom\":\"Zoé\"},\"dossiers\":[{\"client\":\"Dupont\"}]}";
    ecrire(s.donnees() / "etat.json", "{\"identite\":{\"nom\":\"Zo");
    ecrire(s.donnees() / "anciennes" / "etat-20250101-1200.json", copie);
    ecrire(s.donnees() / "anciennes" / "etat-20250102-1200.json", "{\"abîmée\"");
    dater(s.donnees() / "anciennes" / "etat-20250101-1200.json", std::chrono::system_clock::now() - 48h);
    pid_t app = s.lancer();
    ASSERT_EQ(s.repondreEntree(), 0);
    for (int i = 0; i < 250 && !fs::exists(s.donnees() / "etat.json"); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(lire(s.donnees() / "etat.json"), copie);
    EXPECT_EQ(droits(s.donnees() / "etat.json"), 0600u);
    EXPECT_TRUE(s.attendreLigne("copie reprise : etat-20250101-1200.json"));
    bool misDeCote = false;
    for (const auto& e : fs::directory_iterator(s.donnees()))
        if (e.path().filename().string().starts_with("etat-illisible-"))
            misDeCote = lire(e.path()) == "{\"identite\":{\"nom\":\"Zo";
    EXPECT_TRUE(misDeCote);
    EXPECT_FALSE(s.attendre(app, 0ms)) << "the application goes on after the dialog";
}

} // namespace
