#include "journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fichiers.h"
#include "texte.h"

namespace kavelo {

void Journal::journal(std::string_view message) const {
    const fs::path& dossier = dossiers_.dossierDonnees();
    fs::path fichier = dossier / "journal.txt";
    std::error_code ec;
    uintmax_t taille = fs::file_size(fichier, ec);
    if (!ec && taille > seuilRotation) {
        fs::path ancien = dossier / "journal-1.txt";
        fs::remove(ancien, ec);
        fs::rename(fichier, ancien, ec);
    }
    // A text that is not UTF-8 cannot be written without a lossy replacement: it is dropped.
    if (!utf8Valide(message)) return;
    std::string ligne = horodatage("yyyy-MM-dd HH:mm:ss", horloge_.maintenant());
    ligne += "  ";
    ligne += premiersCaracteres(message, 500);
    ligne += '\n';

    int fd = ::open(fichier.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // The log is created only where there is none. One that is there but cannot be opened
    // just now (its permissions, too many open files) keeps all its lines: this one is lost.
    // O_EXCL never takes over a log that another process has just created.
    if (fd < 0 && errno == ENOENT)
        fd = ::open(fichier.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write() of an O_APPEND descriptor: lines are never interleaved, even between processes.
    const char* p = ligne.data();
    size_t reste = ligne.size();
    while (reste > 0) {
        ssize_t n = ::write(fd, p, reste);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        reste -= static_cast<size_t>(n);
    }
    ::close(fd);
}

} // namespace kavelo
