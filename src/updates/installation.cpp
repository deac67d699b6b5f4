#include "installation.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "fichiers.h"

namespace kavelo {

namespace {

constexpr std::string_view kSuffixeProvisoire = ".maj-";

std::string prefixeProvisoire(const fs::path& dossier) {
    return "." + dossier.filename().string() + std::string(kSuffixeProvisoire);
}

std::vector<std::string_view> parties(std::string_view chemin) {
    std::vector<std::string_view> p;
    std::size_t i = 0;
    while (i <= chemin.size()) {
        std::size_t j = chemin.find('/', i);
        if (j == std::string_view::npos) j = chemin.size();
        const std::string_view partie = chemin.substr(i, j - i);
        if (!partie.empty() && partie != ".") p.push_back(partie);
        i = j + 1;
    }
    return p;
}

std::string texteArchive(archive* a) {
    const char* e = archive_error_string(a);
    return e ? e : "erreur inconnue";
}

// Extracts every entry under `vers`, after checking it.
std::string extraire(const fs::path& archivePath, const fs::path& vers) {
    const std::unique_ptr<archive, decltype(&archive_read_free)> lecture(archive_read_new(), archive_read_free);
    const std::unique_ptr<archive, decltype(&archive_write_free)> disque(archive_write_disk_new(), archive_write_free);
    if (!lecture || !disque) return "mémoire insuffisante";
    archive_read_support_filter_all(lecture.get());
    archive_read_support_format_tar(lecture.get());
    archive_read_support_format_gnutar(lecture.get());
    archive_write_disk_set_options(disque.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                 ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(lecture.get(), archivePath.c_str(), 65536) != ARCHIVE_OK)
        return "archive illisible : " + texteArchive(lecture.get());
    for (;;) {
        archive_entry* e = nullptr;
        const int r = archive_read_next_header(lecture.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return "archive illisible : " + texteArchive(lecture.get());
        const char* nom = archive_entry_pathname(e);
        // The folder itself ("./", as tar -C dossier . writes it) is already there.
        if (nom && archive_entry_filetype(e) == AE_IFDIR && !archive_entry_hardlink(e) && parties(nom).empty() &&
            nom[0] != '/') {
            archive_read_data_skip(lecture.get());
            continue;
        }
        if (!nom || !cheminSur(nom)) return std::string("archive refusée : chemin hors du dossier (") + (nom ? nom : "") + ")";
        const std::string chemin = (vers / nom).string();
        if (const char* dur = archive_entry_hardlink(e)) {
            if (!cheminSur(dur)) return std::string("archive refusée : lien hors du dossier (") + nom + ")";
            archive_entry_copy_hardlink(e, (vers / dur).c_str());
        } else {
            const auto type = archive_entry_filetype(e);
            if (type == AE_IFLNK) {
                const char* cible = archive_entry_symlink(e);
                if (!cible || !lienSur(nom, cible))
                    return std::string("archive refusée : lien hors du dossier (") + nom + ")";
            } else if (type != AE_IFREG && type != AE_IFDIR) {
                return std::string("archive refusée : entrée d’un type inattendu (") + nom + ")";
            }
        }
        archive_entry_copy_pathname(e, chemin.c_str());
        // No set-user-ID bits, nothing writable by others.
        archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
        if (archive_write_header(disque.get(), e) != ARCHIVE_OK) return "extraction impossible : " + texteArchive(disque.get());
        if (archive_entry_size(e) > 0) {
            const void* bloc = nullptr;
            size_t taille = 0;
            la_int64_t position = 0;
            for (;;) {
                const int lu = archive_read_data_block(lecture.get(), &bloc, &taille, &position);
                if (lu == ARCHIVE_EOF) break;
                if (lu != ARCHIVE_OK) return "archive illisible : " + texteArchive(lecture.get());
                if (archive_write_data_block(disque.get(), bloc, taille, position) != ARCHIVE_OK)
                    return "extraction impossible : " + texteArchive(disque.get());
            }
        }
        if (archive_write_finish_entry(disque.get()) != ARCHIVE_OK) return "extraction impossible : " + texteArchive(disque.get());
    }
    if (archive_write_close(disque.get()) != ARCHIVE_OK) return "extraction impossible : " + texteArchive(disque.get());
    return {};
}

bool synchroniserFichier(const fs::path& chemin) {
    const int fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Flushes every file and folder of the tree to disk, the folders after their contents.
bool synchroniserArbre(const fs::path& racine) {
    std::error_code ec;
    std::vector<fs::path> dossiers{racine};
    for (fs::recursive_directory_iterator it(racine, ec), fin; !ec && it != fin; it.increment(ec)) {
        const fs::file_status s = it->symlink_status(ec);
        if (ec) return false;
        if (fs::is_directory(s)) dossiers.push_back(it->path());
        else if (fs::is_regular_file(s) && !synchroniserFichier(it->path())) return false;
    }
    if (ec) return false;
    for (auto d = dossiers.rbegin(); d != dossiers.rend(); ++d)
        if (!synchroniserDossier(*d).ok()) return false;
    return true;
}

std::string systeme(const char* quoi) { return std::string(quoi) + " : " + std::strerror(errno); }

} // namespace

bool cheminSur(std::string_view chemin) {
    if (chemin.empty() || chemin.front() == '/') return false;
    const auto p = parties(chemin);
    if (p.empty()) return false;
    for (std::string_view partie : p)
        if (partie == "..") return false;
    return true;
}

bool lienSur(std::string_view chemin, std::string_view cible) {
    if (!cheminSur(chemin) || cible.empty() || cible.front() == '/') return false;
    // Depth of the link's own folder, then the target's parts from there.
    long profondeur = static_cast<long>(parties(chemin).size()) - 1;
    for (std::string_view partie : parties(cible)) {
        profondeur += partie == ".." ? -1 : 1;
        if (profondeur < 0) return false;
    }
    return true;
}

bool dossierInstallable(const fs::path& dossier) {
    std::error_code ec;
    if (dossier.empty() || !fs::is_directory(fs::symlink_status(dossier, ec))) return false;
    if (!fs::is_regular_file(fs::symlink_status(dossier / kMarqueInstallation, ec))) return false;
    return ::access(dossier.c_str(), W_OK) == 0 && ::access(dossier.parent_path().c_str(), W_OK) == 0;
}

void nettoyerInstallation(const fs::path& dossier) {
    std::error_code ec;
    const std::string prefixe = prefixeProvisoire(dossier);
    for (fs::directory_iterator it(dossier.parent_path(), ec), fin; !ec && it != fin; it.increment(ec)) {
        if (it->path().filename().string().rfind(prefixe, 0) != 0) continue;
        std::error_code ignore;
        fs::remove_all(it->path(), ignore);
    }
}

std::string installerArchive(const fs::path& archive, const fs::path& dossierCible,
                             const std::function<void(int)>& etape) {
    auto passer = [&](int n) {
        if (etape) etape(n);
    };
    fs::path dossier = dossierCible.lexically_normal();
    if (dossier.filename().empty()) dossier = dossier.parent_path(); // "…/Kavelo/"
    if (!dossierInstallable(dossier)) return "le dossier d’installation ne peut pas être remplacé";
    nettoyerInstallation(dossier);
    std::string modele = (dossier.parent_path() / (prefixeProvisoire(dossier) + "XXXXXX")).string();
    if (!::mkdtemp(modele.data())) return systeme("dossier provisoire impossible");
    const fs::path provisoire(modele);
    ::chmod(provisoire.c_str(), 0755);
    passer(1);
    auto abandonner = [&](std::string raison) {
        std::error_code ec;
        fs::remove_all(provisoire, ec);
        return raison;
    };
    if (std::string e = extraire(archive, provisoire); !e.empty()) return abandonner(e);
    std::error_code ec;
    const fs::file_status executable = fs::symlink_status(provisoire / "kavelo", ec);
    if (!fs::is_regular_file(fs::symlink_status(provisoire / kMarqueInstallation, ec)) ||
        !fs::is_regular_file(executable) || (executable.permissions() & fs::perms::owner_exec) == fs::perms::none)
        return abandonner("archive refusée : ce n’est pas une installation complète de Kavelo");
    passer(2);
    if (!synchroniserArbre(provisoire)) return abandonner(systeme("écriture sur le disque impossible"));
    passer(3);
    if (::renameat2(AT_FDCWD, provisoire.c_str(), AT_FDCWD, dossier.c_str(), RENAME_EXCHANGE) != 0)
        return abandonner(systeme("remplacement du dossier d’installation impossible"));
    passer(4);
    // From here on the new version is in place; the old one lies under the provisional name.
    (void)synchroniserDossier(dossier.parent_path());
    passer(5);
    fs::remove_all(provisoire, ec);
    passer(6);
    return {};
}

} // namespace kavelo
