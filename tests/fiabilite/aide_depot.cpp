// Saves state documents with the real store on behalf of the reliability tests, which need
// the saving to happen in a process of its own: one they can kill at any moment, or one
// whose system calls libfiu makes fail.
//
//   aide_depot boucle RACINE DECALAGE_HEURES
//       Saves the documents A and B alternately, without end, in RACINE/Kavelo. Its clock
//       starts DECALAGE_HEURES hours ahead and moves 11 minutes per save, so that a safety
//       copy is taken before every save and each run names its copies differently. Writes
//       "p" once ready, then "e" after each save.
//   aide_depot une RACINE DOCUMENT [POINT ERRNO]
//       Saves the content of the file DOCUMENT once. With a libfiu failure point, its next
//       call fails with that errno (the program must run with the POSIX preload library).
//       Prints each script the page received, one per line.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#if KAVELO_FIU
#include <fiu-control.h>
#include <fiu.h>
#endif

#include "depot.h"
#include "dossiers.h"
#include "fichiers.h"
#include "journal.h"
#include "documents.h"
#include "support.h"

using namespace kavelo;
using namespace std::chrono_literals;

namespace {

class HorlogeDecalee final : public Horloge {
public:
    explicit HorlogeDecalee(std::chrono::hours decalage) : decalage_(decalage) {}
    Instant maintenant() const override { return std::chrono::system_clock::now() + decalage_ + avance_; }
    void avancer(std::chrono::minutes d) { avance_ += d; }

private:
    std::chrono::hours decalage_;
    std::chrono::minutes avance_{0};
};

// One byte straight to the descriptor: the test reads them as they come.
void signaler(char c) { (void)!::write(STDOUT_FILENO, &c, 1); }

int boucle(const fs::path& racine, long decalage) {
    HorlogeDecalee horloge{std::chrono::hours(decalage)};
    Dossiers dossiers(racine, racine / "Documents");
    Journal journal(dossiers, horloge);
    Depot depot(dossiers, journal, horloge);
    const std::string a = test::documentEtat('A', test::tailleA);
    const std::string b = test::documentEtat('B', test::tailleB);
    signaler('p');
    for (unsigned long n = 0;; ++n) {
        horloge.avancer(11min);
        depot.sauverEtat(n % 2 == 0 ? a : b);
        signaler('e');
    }
}

int une(const fs::path& racine, const fs::path& document, const char* point, const char* erreur) {
    auto texte = lireFichier(document);
    if (!texte) {
        std::cerr << "aide_depot : " << document << " illisible\n";
        return 2;
    }
    HorlogeSysteme horloge;
    Dossiers dossiers(racine, racine / "Documents");
    Journal journal(dossiers, horloge);
    Depot depot(dossiers, journal, horloge);
    test::PageFausse page;
    depot.poserPage(&page);
    if (point) {
#if KAVELO_FIU
        fiu_init(0);
        long code = std::strtol(erreur, nullptr, 10);
        if (fiu_enable(point, 1, reinterpret_cast<void*>(code), FIU_ONETIME) != 0) {
            std::cerr << "aide_depot : point " << point << " refusé\n";
            return 2;
        }
#else
        (void)erreur;
        std::cerr << "aide_depot : construit sans libfiu\n";
        return 2;
#endif
    }
    depot.sauverEtat(std::move(*texte));
    for (const auto& script : page.scripts) std::cout << script << '\n';
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "boucle" && argc == 4) return boucle(argv[2], std::strtol(argv[3], nullptr, 10));
    if (mode == "une" && (argc == 4 || argc == 6))
        return une(argv[2], argv[3], argc == 6 ? argv[4] : nullptr, argc == 6 ? argv[5] : nullptr);
    std::cerr << "usage : aide_depot boucle RACINE DECALAGE_HEURES | une RACINE DOCUMENT [POINT ERRNO]\n";
    return 2;
}
