#pragma once

// Pieces shared by the reliability tests: state documents, an isolated home, a picture of
// a folder's content, child processes, and the old state that a failed save must leave alone.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

extern char** environ;

namespace kavelo::test {

// Sizes of the two documents the crash test alternates: large enough that a save spends
// much of its time writing, different so that a cut-off file never has the right length.
inline constexpr size_t tailleA = 300'000;
inline constexpr size_t tailleB = 360'000;

// A valid state document of at least `taille` bytes. The mark appears in every client
// folder, so two documents of different marks differ all along their length.
inline std::string documentEtat(char marque, size_t taille) {
    const std::string m(1, marque);
    std::string s = R"({"identite":{"nom":"Atelier )" + m + R"(","version":3},"dossiers":[)";
    s.reserve(taille + 512);
    for (size_t i = 0; s.size() < taille; ++i) {
        if (i > 0) s += ',';
        s += R"({"id":)" + std::to_string(i) + R"(,"client":"Client )" + m + "-" + std::to_string(i) +
             R"(","montant":)" + std::to_string(i * 37 % 1000) + "." + std::to_string(i % 100) +
             R"(,"adresse":{"ville":"Lyon","code":"6900)" + std::to_string(i % 10) + R"("},"notes":")" +
             std::string(180, marque) + R"(","etiquettes":["é",")" + m + R"(",true,null]})";
    }
    s += "]}";
    return s;
}

// The tests and the helpers they start never reach the real user's folders: HOME and
// the XDG folders point into a temporary folder for the whole run of the test program.
class DomicileIsole {
public:
    DomicileIsole() {
        const std::pair<const char*, const char*> variables[] = {
            {"HOME", "home"},
            {"XDG_DATA_HOME", "home/.local/share"},
            {"XDG_CONFIG_HOME", "home/.config"},
            {"XDG_CACHE_HOME", "home/.cache"},
            {"XDG_STATE_HOME", "home/.local/state"},
        };
        for (const auto& [variable, sousDossier] : variables) {
            fs::path p = dossier_.chemin() / sousDossier;
            std::error_code ec;
            fs::create_directories(p, ec);
            ::setenv(variable, p.c_str(), 1);
        }
    }

private:
    DossierTemporaire dossier_;
};
inline DomicileIsole domicileIsole;

// What a folder holds, entry by entry (relative name → kind, size and a hash of the
// content), so that "nothing changed" is one comparison with a short message on failure.
// The log is left out: the tests check its lines separately.
inline std::map<std::string, std::string> instantane(const fs::path& dossier) {
    std::map<std::string, std::string> entrees;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dossier, ec), fin; !ec && it != fin; it.increment(ec)) {
        std::string nom = fs::relative(it->path(), dossier).string();
        if (nom == "journal.txt") continue;
        if (it->is_directory()) {
            entrees[nom] = "dossier";
            continue;
        }
        std::string contenu = lire(it->path());
        uint64_t empreinte = 14695981039346656037ull; // FNV-1a
        for (unsigned char c : contenu) empreinte = (empreinte ^ c) * 1099511628211ull;
        char texte[64];
        std::snprintf(texte, sizeof texte, "%zu octets, %016llx", contenu.size(),
                      static_cast<unsigned long long>(empreinte));
        entrees[nom] = texte;
    }
    return entrees;
}

// The state a failed save must keep: a valid etat.json, a safety copy recent enough that
// the save takes no other one first, and an existing log.
inline const std::string& etatAncien() {
    static const std::string texte = etatSimple("Ancien");
    return texte;
}

inline void poserEtatAncien(const fs::path& donnees) {
    ecrire(donnees / "etat.json", etatAncien());
    fs::permissions(donnees / "etat.json", fs::perms::owner_read | fs::perms::owner_write);
    ecrire(donnees / "anciennes" / "etat-20250101-0000.json", etatAncien());
    ecrire(donnees / "journal.txt", "2025-01-01 00:00:00  départ\n");
}

inline constexpr const char* scriptEchecSauvegarde = "window.__echecSauvegarde && window.__echecSauvegarde()";

// After a failed save: the folder is as it was (same state, same copies, no temporary file
// left), the log tells why with the system's description of the error, and the page was
// told once.
inline void verifierEchec(const fs::path& donnees, const std::map<std::string, std::string>& avant,
                          const std::vector<std::string>& scripts, int erreur) {
    EXPECT_EQ(instantane(donnees), avant);
    EXPECT_EQ(lire(donnees / "etat.json"), etatAncien());
    auto lignes = lignesJournal(donnees);
    ASSERT_FALSE(lignes.empty());
    EXPECT_EQ(lignes.back(), std::string("écriture de etat.json impossible : ") + std::strerror(erreur));
    EXPECT_EQ(scripts, std::vector<std::string>{scriptEchecSauvegarde});
}

// A child process with its standard input and output in pipes; its standard error stays
// the test's, so that a sanitizer report from it shows in the test's output.
class Enfant {
public:
    // Runs the program with the test's environment plus `variables` ("NOM=valeur", which
    // replace inherited variables of the same name).
    Enfant(const std::vector<std::string>& arguments, const std::vector<std::string>& variables = {}) {
        std::vector<std::string> env = variables;
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            bool remplacee = false;
            for (const auto& nouvelle : variables)
                if (v.substr(0, v.find('=') + 1) == nouvelle.substr(0, nouvelle.find('=') + 1)) remplacee = true;
            if (!remplacee) env.emplace_back(v);
        }
        // Everything exec needs is prepared before fork: the child only calls what is safe there.
        std::vector<char*> argv, envp;
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);

        int entree[2], sortie[2];
        if (::pipe2(entree, O_CLOEXEC) != 0) return;
        if (::pipe2(sortie, O_CLOEXEC) != 0) {
            ::close(entree[0]);
            ::close(entree[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(entree[0], STDIN_FILENO);
            ::dup2(sortie[1], STDOUT_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(entree[0]);
        ::close(sortie[1]);
        entree_ = entree[1];
        sortie_ = sortie[0];
    }
    ~Enfant() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            attendre();
        }
        fermerEntree();
        if (sortie_ >= 0) ::close(sortie_);
    }
    Enfant(const Enfant&) = delete;
    Enfant& operator=(const Enfant&) = delete;

    bool lance() const { return pid_ > 0; }

    bool envoyer(std::string_view texte) {
        while (!texte.empty()) {
            ssize_t n = ::write(entree_, texte.data(), texte.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            texte.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Its standard input reaches its end.
    void fermerEntree() {
        if (entree_ >= 0) ::close(entree_);
        entree_ = -1;
    }

    // The next line of its output without the line feed, or nothing at the end.
    std::optional<std::string> lireLigne() {
        std::string ligne;
        for (char c; lireOctet(c);) {
            if (c == '\n') return ligne;
            ligne += c;
        }
        return std::nullopt;
    }

    // The rest of its output, up to the end.
    std::string lireTout() {
        std::string texte;
        for (char c; lireOctet(c);) texte += c;
        return texte;
    }

    // Waits for its end and returns the status from waitpid.
    int attendre() {
        int statut = 0;
        while (::waitpid(pid_, &statut, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return statut;
    }

private:
    bool lireOctet(char& c) {
        if (debut_ == fin_) {
            ssize_t n;
            do n = ::read(sortie_, tampon_, sizeof tampon_);
            while (n < 0 && errno == EINTR);
            if (n <= 0) return false;
            debut_ = 0;
            fin_ = static_cast<size_t>(n);
        }
        c = tampon_[debut_++];
        return true;
    }

    pid_t pid_ = -1;
    int entree_ = -1;
    int sortie_ = -1;
    char tampon_[4096];
    size_t debut_ = 0, fin_ = 0;
};

inline std::string decrireStatut(int statut) {
    if (WIFEXITED(statut)) return "sorti avec le code " + std::to_string(WEXITSTATUS(statut));
    if (WIFSIGNALED(statut)) return std::string("tué par ") + strsignal(WTERMSIG(statut));
    return "statut " + std::to_string(statut);
}

} // namespace kavelo::test
