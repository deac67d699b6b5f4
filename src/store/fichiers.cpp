#include "fichiers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include <simdjson.h>

namespace kavelo {

namespace {

// Closes a descriptor when it goes out of scope.
class Descripteur {
public:
    explicit Descripteur(int fd) : fd_(fd) {}
    ~Descripteur() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descripteur(const Descripteur&) = delete;
    Descripteur& operator=(const Descripteur&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the result: close() can be where a delayed write error shows.
    int fermer() {
        int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

bool toutEcrire(int fd, std::string_view octets) {
    const char* p = octets.data();
    size_t reste = octets.size();
    while (reste > 0) {
        // Large writes are split so that a single call never exceeds what Linux accepts.
        size_t morceau = reste < (size_t{1} << 30) ? reste : (size_t{1} << 30);
        ssize_t n = ::write(fd, p, morceau);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        reste -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

Resultat Resultat::echec(int code) {
    Resultat r;
    r.erreur = std::strerror(code);
    if (r.erreur.empty()) r.erreur = "erreur " + std::to_string(code);
    return r;
}

Resultat synchroniserDossier(const fs::path& dossier) {
    Descripteur d(::open(dossier.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() < 0) return Resultat::echec(errno);
    if (::fsync(d.get()) != 0) return Resultat::echec(errno);
    return {};
}

namespace {

constexpr std::string_view kPrefixeCache = ".kavelo-";

} // namespace

std::string modeleProvisoireCache(const fs::path& dossier) {
    return (dossier / (std::string(kPrefixeCache) + "XXXXXX")).string();
}

bool estProvisoireCache(std::string_view nom) {
    if (nom.size() != kPrefixeCache.size() + 6 || nom.substr(0, kPrefixeCache.size()) != kPrefixeCache) return false;
    for (char c : nom.substr(kPrefixeCache.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

mode_t modeOrdinaire() {
    // Linux shows the umask in /proc since 4.7; umask() can only read it by changing it.
    if (auto etat = lireFichier("/proc/self/status")) {
        auto ligne = etat->find("\nUmask:");
        if (ligne != std::string::npos) {
            char* fin = nullptr;
            const char* debut = etat->c_str() + ligne + 7;
            unsigned long masque = std::strtoul(debut, &fin, 8);
            if (fin != debut) return 0666 & ~static_cast<mode_t>(masque);
        }
    }
    mode_t masque = ::umask(0);
    ::umask(masque);
    return 0666 & ~masque;
}

Resultat ecrireAtomique(const fs::path& cible, std::string_view octets, mode_t mode, NomProvisoire provisoire) {
    fs::path dossier = cible.parent_path();
    if (dossier.empty()) dossier = ".";
    std::string modele = provisoire == NomProvisoire::cache
                             ? modeleProvisoireCache(dossier)
                             : (dossier / (cible.filename().string() + ".sb-XXXXXX")).string();
    int fd = ::mkostemp(modele.data(), O_CLOEXEC);
    if (fd < 0) return Resultat::echec(errno);
    Descripteur tmp(fd);

    auto abandonner = [&](int code) {
        ::unlink(modele.c_str());
        return Resultat::echec(code);
    };
    // The final permissions are set before the file gets its name, so that it is never
    // visible with wider ones.
    if (::fchmod(tmp.get(), mode) != 0) return abandonner(errno);
    if (!toutEcrire(tmp.get(), octets)) return abandonner(errno);
    if (::fsync(tmp.get()) != 0) return abandonner(errno);
    if (tmp.fermer() != 0) return abandonner(errno);
    if (::rename(modele.c_str(), cible.c_str()) != 0) return abandonner(errno);
    Resultat r = synchroniserDossier(dossier);
    r.remplace = !r.ok();
    return r;
}

EcritureVerifiee ecrireAtomiqueVerifiee(const fs::path& cible, std::string_view octets, mode_t mode,
                                        bool (*verifier)(std::string_view)) {
    enum Verdict : int { enCours, accepte, refuse };
    std::atomic<int> verdict{enCours};
    std::exception_ptr exception;
    // Runs on the worker thread (or on this one when no thread can be had). It only reads
    // the bytes, which the write reads too and nobody changes, and sets the verdict and the
    // exception, which this thread reads after joining it.
    auto verifierLesOctets = [&]() noexcept {
        try {
            verdict.store(verifier(octets) ? accepte : refuse, std::memory_order_release);
        } catch (...) {
            exception = std::current_exception();
            verdict.store(refuse, std::memory_order_release);
        }
    };
    // Declared before the temporary file, so that on every way out the file is removed
    // first and the thread then joined.
    std::jthread fil;
    try {
        fil = std::jthread(verifierLesOctets);
    } catch (const std::system_error&) {
        verifierLesOctets();
    }
    auto refusee = [&] { return verdict.load(std::memory_order_acquire) == refuse; };
    // The verdict, once the check is over.
    auto verdictFinal = [&] {
        if (fil.joinable()) fil.join();
        if (exception) std::rethrow_exception(exception);
        return verdict.load(std::memory_order_acquire) == accepte;
    };
    // Stops the write: a failure of the system counts only for bytes found valid; bytes
    // found invalid are simply refused.
    auto echouer = [&](int code) {
        EcritureVerifiee e;
        e.valide = verdictFinal();
        if (e.valide) e.ecriture = Resultat::echec(code);
        return e;
    };
    auto abandonner = [&] { return EcritureVerifiee{verdictFinal(), {}}; };
    if (refusee()) return abandonner();

    fs::path dossier = cible.parent_path();
    if (dossier.empty()) dossier = ".";
    std::string modele = (dossier / (cible.filename().string() + ".sb-XXXXXX")).string();
    int fd = ::mkostemp(modele.data(), O_CLOEXEC);
    if (fd < 0) return echouer(errno);
    Descripteur tmp(fd);
    struct Provisoire {
        const std::string& chemin;
        bool renomme = false;
        ~Provisoire() {
            if (!renomme) ::unlink(chemin.c_str());
        }
    } provisoire{modele};

    if (::fchmod(tmp.get(), mode) != 0) return echouer(errno);
    // In slices, so that bytes found invalid meanwhile are not written to the end.
    constexpr size_t tranche = size_t{8} << 20;
    for (size_t fait = 0; fait < octets.size(); fait += tranche) {
        if (refusee()) return abandonner();
        if (!toutEcrire(tmp.get(), octets.substr(fait, tranche))) return echouer(errno);
    }
    if (refusee()) return abandonner();
    if (::fsync(tmp.get()) != 0) return echouer(errno);
    if (tmp.fermer() != 0) return echouer(errno);
    if (!verdictFinal()) return abandonner();
    if (::rename(modele.c_str(), cible.c_str()) != 0) return echouer(errno);
    provisoire.renomme = true;
    EcritureVerifiee e{true, synchroniserDossier(dossier)};
    e.ecriture.remplace = !e.ecriture.ok();
    return e;
}

std::optional<std::string> lireFichier(const fs::path& chemin) {
    int erreur = 0;
    return lireFichier(chemin, erreur);
}

std::optional<Instant> dateModification(const fs::path& chemin) {
    struct stat st {};
    if (::lstat(chemin.c_str(), &st) != 0) return std::nullopt;
    auto duree = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return Instant(std::chrono::duration_cast<Instant::duration>(duree));
}

bool utf8Valide(std::string_view octets) {
    return simdjson::validate_utf8(octets.data(), octets.size());
}

std::optional<std::string> lireFichier(const fs::path& chemin, int& erreur) { return lireFichier(chemin, erreur, nullptr); }

std::optional<std::string> lireFichier(const fs::path& chemin, int& erreur, struct stat* statut) {
    erreur = 0;
    // O_NONBLOCK changes nothing for a regular file; it keeps the open of a named pipe from
    // waiting for a writer.
    Descripteur f(::open(chemin.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (f.get() < 0 || ::fstat(f.get(), &st) != 0) {
        erreur = errno;
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        erreur = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return std::nullopt;
    }
    std::string contenu(static_cast<size_t>(st.st_size), '\0');
    size_t lu = 0;
    // Once the announced size is read, a small probe tells whether the file grew meanwhile:
    // growing the string at every end of file would copy the whole content once more.
    char sonde[4096];
    for (;;) {
        const bool plein = lu == contenu.size();
        ssize_t n = plein ? ::read(f.get(), sonde, sizeof sonde) : ::read(f.get(), contenu.data() + lu, contenu.size() - lu);
        if (n < 0) {
            if (errno == EINTR) continue;
            erreur = errno;
            return std::nullopt;
        }
        if (n == 0) break;
        if (plein) contenu.append(sonde, static_cast<size_t>(n));
        lu += static_cast<size_t>(n);
    }
    contenu.resize(lu);
    if (statut) *statut = st;
    return contenu;
}

int deplacerSansEcraser(const fs::path& de, const fs::path& vers) {
    if (::renameat2(AT_FDCWD, de.c_str(), AT_FDCWD, vers.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int erreur = errno;
    // NFS, most FUSE file systems and older kernels do not know the flag and always refuse it.
    if (erreur != EINVAL && erreur != ENOSYS && erreur != EOPNOTSUPP) return erreur;
    // A second name refuses an existing one just as the flag does; the first name then goes.
    if (::linkat(AT_FDCWD, de.c_str(), AT_FDCWD, vers.c_str(), 0) == 0) {
        if (::unlink(de.c_str()) == 0) return 0;
        erreur = errno;
        ::unlink(vers.c_str());
        return erreur;
    }
    erreur = errno;
    // Without hard links either (FAT, many FUSE file systems, or a folder under that name): a
    // plain rename to a name found free just before. Only this process, which holds the data
    // folder's lock, makes such names, so nothing can take it in between.
    if (erreur != EPERM && erreur != EOPNOTSUPP && erreur != ENOSYS && erreur != EMLINK) return erreur;
    struct stat st {};
    if (::lstat(vers.c_str(), &st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::rename(de.c_str(), vers.c_str()) == 0 ? 0 : errno;
}

} // namespace kavelo
