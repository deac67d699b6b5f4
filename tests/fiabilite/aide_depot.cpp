// Saves state documents with the real store on behalf of the reliability tests, which need
// the saving to happen in a process of its own: one that is killed at any moment, or one
// whose system calls libfiu makes fail.
//
//   aide_depot coupures DOCUMENT_A DOCUMENT_B
//       For each line "DELAI_US DECALAGE_HEURES RACINE" read on its input: starts a saving
//       process that saves the documents A and B alternately, without end, in RACINE/Kavelo;
//       kills it with SIGKILL after DELAI_US microseconds; then prints the number of saves
//       it completed, when the first one ended (microseconds, -1 without any) and its
//       status from waitpid. The saving process's clock starts
//       DECALAGE_HEURES hours ahead and moves 11 minutes per save, so that a safety copy is
//       taken before every save and each run names its copies differently.
//   aide_depot une RACINE DOCUMENT [POINT ERRNO [RANG]]
//       Saves the content of the file DOCUMENT once. With a libfiu failure point, its
//       RANG-th call (the first by default) fails with that errno (the program must run
//       with the POSIX preload library).
//       Prints each script the page received, one per line.
//   aide_depot depart RACINE DOCUMENT [POINT ERRNO [RANG]]
//       Runs the start-up check of RACINE/Kavelo, with the clock at 2025-03-05 20:00:00
//       and every alert answered with its first button, then a page load, then, unless
//       DOCUMENT is "-", one save of its content. Prints each alert as the lines "alerte
//       MESSAGE", "texte INFORMATIF" and "boutons B1 | B2", the initial-state script as
//       "etat SCRIPT", and each script the page received as "page SCRIPT". The failure
//       point is set just before the check.
//   aide_depot journal RACINE MESSAGE [POINT ERRNO [RANG]]
//       Writes one line to the log of RACINE/Kavelo, the failure point set just before.
//   In every mode, the environment can take from the process what root has:
//       AIDE_SANS_DROITS=1 drops the power to bypass file permissions, so that a file of
//       mode 000 cannot be opened; AIDE_REFUS=APPEL:ERRNO[,…] makes the kernel fail every
//       call of these system calls (renameat2, linkat) with that errno, as NFS and FUSE
//       file systems fail renameat2's RENAME_NOREPLACE. The helper exits with 77 when the
//       system refuses either.

#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#if KAVELO_FIU
#include <fiu-control.h>
#include <fiu.h>
#endif

#include "depot.h"
#include "dossiers.h"
#include "fichiers.h"
#include "journal.h"
#include "refus.h"
#include "support.h"
#include "texte.h"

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

[[noreturn]] void sauverSansFin(const fs::path& racine, long decalage, const std::string& a, const std::string& b,
                                int signal) {
    HorlogeDecalee horloge{std::chrono::hours(decalage)};
    Dossiers dossiers(racine, racine / "Documents");
    Journal journal(dossiers, horloge);
    Depot depot(dossiers, journal, horloge);
    for (unsigned long n = 0;; ++n) {
        horloge.avancer(11min);
        depot.sauverEtat(n % 2 == 0 ? a : b);
        (void)!::write(signal, "e", 1);
    }
}

// Saving processes are forked from this one, which already holds the documents: a fresh
// program for each kill would spend far longer starting than saving, above all under the
// sanitizers.
int coupures(const fs::path& fichierA, const fs::path& fichierB) {
    auto a = lireFichier(fichierA);
    auto b = lireFichier(fichierB);
    if (!a || !b) {
        std::cerr << "aide_depot : documents illisibles\n";
        return 2;
    }
    // The first time stamp loads the date formats and the time zone; done here once, it
    // is not done again at the start of every saving process, which the application
    // would not do either.
    (void)horodatage("yyyyMMdd-HHmm", std::chrono::system_clock::now());
    for (std::string ligne; std::getline(std::cin, ligne);) {
        std::istringstream champs(ligne);
        long delai = 0, decalage = 0;
        std::string racine;
        champs >> delai >> decalage;
        std::getline(champs >> std::ws, racine);
        int tube[2];
        if (::pipe(tube) != 0) return 2;
        pid_t pid = ::fork();
        if (pid < 0) return 2;
        if (pid == 0) {
            ::close(tube[0]);
            sauverSansFin(racine, decalage, *a, *b, tube[1]);
        }
        ::close(tube[1]);
        // Counts the saves as they are reported, noting when the first one ended.
        auto debut = std::chrono::steady_clock::now();
        auto fin = debut + std::chrono::microseconds(delai);
        long sauvegardes = 0, premiere = -1;
        auto lire = [&] {
            char tampon[256];
            ssize_t n = ::read(tube[0], tampon, sizeof tampon);
            if (n > 0 && sauvegardes == 0)
                premiere = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - debut).count();
            if (n > 0) sauvegardes += n;
            return n != 0 && (n > 0 || errno == EINTR);
        };
        for (auto reste = fin - debut; reste > reste.zero(); reste = fin - std::chrono::steady_clock::now()) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(reste).count();
            struct timespec attente = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            struct pollfd p = {tube[0], POLLIN, 0};
            if (::ppoll(&p, 1, &attente, nullptr) > 0 && !lire()) break;
        }
        ::kill(pid, SIGKILL);
        int statut = 0;
        while (::waitpid(pid, &statut, 0) < 0 && errno == EINTR) {
        }
        while (lire()) {
        }
        ::close(tube[0]);
        std::cout << sauvegardes << ' ' << premiere << ' ' << statut << std::endl;
    }
    return 0;
}

#if KAVELO_FIU
int gRang = 1;
int gAppels = 0;
// Decides, call by call, whether the failure point fails: only the chosen call does.
int echouerAuRang(const char*, int*, void**, unsigned int*) { return ++gAppels == gRang ? 1 : 0; }
#endif

int une(const fs::path& racine, const fs::path& document, const char* point, const char* erreur, int rang) {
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
        gRang = rang;
        if (fiu_enable_external(point, 1, reinterpret_cast<void*>(code), 0, echouerAuRang) != 0) {
            std::cerr << "aide_depot : point " << point << " refusé\n";
            return 2;
        }
#else
        (void)erreur;
        (void)rang;
        std::cerr << "aide_depot : construit sans libfiu\n";
        return 2;
#endif
    }
    depot.sauverEtat(std::move(*texte));
    for (const auto& script : page.scripts) std::cout << script << '\n';
    return 0;
}

// Takes from the process, root or not, the power to read or write a file whatever its
// permissions.
bool sansDroits() {
    __user_cap_header_struct tete{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct donnees[2] = {};
    if (::syscall(SYS_capget, &tete, donnees) != 0) return false;
    for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        donnees[cap / 32].effective &= ~(1u << (cap % 32));
        donnees[cap / 32].permitted &= ~(1u << (cap % 32));
        donnees[cap / 32].inheritable &= ~(1u << (cap % 32));
    }
    return ::syscall(SYS_capset, &tete, donnees) == 0;
}

// Sets the failure point to fail its RANG-th call from now on.
bool activerPanne(const char* point, const char* erreur, int rang) {
#if KAVELO_FIU
    fiu_init(0);
    gRang = rang;
    gAppels = 0;
    long code = std::strtol(erreur, nullptr, 10);
    if (fiu_enable_external(point, 1, reinterpret_cast<void*>(code), 0, echouerAuRang) == 0) return true;
    std::cerr << "aide_depot : point " << point << " refusé\n";
#else
    (void)point;
    (void)erreur;
    (void)rang;
    std::cerr << "aide_depot : construit sans libfiu\n";
#endif
    return false;
}

int depart(const fs::path& racine, const fs::path& document, const char* point, const char* erreur, int rang) {
    std::optional<std::string> texte;
    if (document != "-" && !(texte = lireFichier(document))) {
        std::cerr << "aide_depot : " << document << " illisible\n";
        return 2;
    }
    using namespace std::chrono;
    test::HorlogeFausse horloge(sys_days{year{2025} / 3 / 5} + hours(20));
    Dossiers dossiers(racine, racine / "Documents");
    Journal journal(dossiers, horloge);
    Depot depot(dossiers, journal, horloge);
    test::PageFausse page;
    test::AlertesFausses alertes(1000);
    // Everything that is done once per process is done before the failure point is set.
    (void)dossiers.dossierAnciennes();
    (void)horodatage("yyyyMMdd-HHmmss", horloge.maintenant());
    (void)dateLisible(horloge.maintenant());
    if (point && !activerPanne(point, erreur, rang)) return 2;
    depot.verifierDepart(alertes);
    depot.poserPage(&page);
    std::string script = depot.scriptEtat();
    if (texte) depot.sauverEtat(std::move(*texte));
    for (const Alerte& a : alertes.vues) {
        std::cout << "alerte " << a.message << "\ntexte " << a.informatif << "\nboutons ";
        for (size_t i = 0; i < a.boutons.size(); ++i) std::cout << (i ? " | " : "") << a.boutons[i];
        std::cout << '\n';
    }
    std::cout << "etat " << script << '\n';
    for (const auto& s : page.scripts) std::cout << "page " << s << '\n';
    return 0;
}

int ecrireJournal(const fs::path& racine, const char* message, const char* point, const char* erreur, int rang) {
    HorlogeSysteme horloge;
    Dossiers dossiers(racine, racine / "Documents");
    Journal journal(dossiers, horloge);
    (void)dossiers.dossierDonnees();
    (void)horodatage("yyyy-MM-dd HH:mm:ss", horloge.maintenant());
    if (point && !activerPanne(point, erreur, rang)) return 2;
    journal.journal(message);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (const char* v = std::getenv("AIDE_SANS_DROITS"); v && *v && !sansDroits()) return 77;
    if (const char* v = std::getenv("AIDE_REFUS"); v && *v && !test::refuserAppels(v)) return 77;
    std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "depart" || mode == "journal") && (argc == 4 || argc == 6 || argc == 7)) {
        const char* point = argc >= 6 ? argv[4] : nullptr;
        const char* erreur = argc >= 6 ? argv[5] : nullptr;
        int rang = argc == 7 ? std::atoi(argv[6]) : 1;
        return mode == "depart" ? depart(argv[2], argv[3], point, erreur, rang)
                                : ecrireJournal(argv[2], argv[3], point, erreur, rang);
    }
    if (mode == "coupures" && argc == 4) return coupures(argv[2], argv[3]);
    if (mode == "une" && (argc == 4 || argc == 6 || argc == 7))
        return une(argv[2], argv[3], argc >= 6 ? argv[4] : nullptr, argc >= 6 ? argv[5] : nullptr,
                   argc == 7 ? std::atoi(argv[6]) : 1);
    std::cerr << "usage : aide_depot coupures DOCUMENT_A DOCUMENT_B | une RACINE DOCUMENT [POINT ERRNO [RANG]]"
                 " | depart RACINE DOCUMENT [POINT ERRNO [RANG]] | journal RACINE MESSAGE [POINT ERRNO [RANG]]\n";
    return 2;
}
