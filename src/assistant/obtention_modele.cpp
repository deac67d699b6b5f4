// Fetching the assistant's default model: resumable download into a partial file, checks,
// and the atomic move into place.

#include "obtention_modele.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include <glib.h>

#include "fichiers.h"

namespace kavelo::ia {

namespace fs = std::filesystem;

namespace {

using Issue = ObtentionModele::Issue;
using Etat = ObtentionModele::Etat;

Issue echec(std::string raison) { return Issue{Etat::echec, std::move(raison)}; }

std::uint64_t tailleDe(const fs::path& f) {
    std::error_code ec;
    const std::uintmax_t n = fs::file_size(f, ec);
    return ec ? 0 : static_cast<std::uint64_t>(n);
}

void supprimer(const fs::path& f) {
    std::error_code ec;
    fs::remove(f, ec);
}

bool ecrireSurDisque(const fs::path& f) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

std::string minuscules(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

std::string empreinteSha256(const fs::path& fichier) {
    const std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(fichier.c_str(), "rb"), std::fclose);
    if (!f) return {};
    const std::unique_ptr<GChecksum, decltype(&g_checksum_free)> somme(g_checksum_new(G_CHECKSUM_SHA256),
                                                                         g_checksum_free);
    std::vector<guchar> tampon(1 << 20);
    for (;;) {
        const std::size_t n = std::fread(tampon.data(), 1, tampon.size(), f.get());
        if (n > 0) g_checksum_update(somme.get(), tampon.data(), static_cast<gssize>(n));
        if (n < tampon.size()) break;
    }
    if (std::ferror(f.get())) return {};
    return g_checksum_get_string(somme.get());
}

ObtentionModele::ObtentionModele(fs::path destination, SourceModele source, Telechargeur telechargeur)
    : destination_(std::move(destination)), source_(std::move(source)), telechargeur_(std::move(telechargeur)) {}

fs::path ObtentionModele::partiel() const {
    fs::path p = destination_;
    p += ".partiel";
    return p;
}

ObtentionModele::Issue ObtentionModele::obtenir(const ProgressionModele& progression, const std::atomic<bool>& annule) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(destination_, ec))) return Issue{Etat::present, {}};
    if (source_.sha256.empty()) return echec("aucune empreinte du modèle n’est prévue");
    const fs::path dossier = destination_.parent_path();
    fs::create_directories(dossier, ec);
    if (ec) return echec("dossier des données inaccessible (" + ec.message() + ")");

    const fs::path p = partiel();
    const std::uint64_t limite = source_.taille != 0 ? source_.taille : plafond;
    std::uint64_t depuis = tailleDe(p);
    if (depuis > limite) {
        // Longer than the model can be: not a beginning of it.
        supprimer(p);
        depuis = 0;
    }
    // A partial file of the pinned size only awaits its checks.
    if (source_.taille == 0 || depuis != source_.taille) {
        std::FILE* f = std::fopen(p.c_str(), "ab");
        if (!f) return echec("écriture impossible dans le dossier des données");
        std::string erreur = telechargeur_(source_.url, f, depuis, limite, progression, annule);
        if (std::fclose(f) != 0 && erreur.empty()) erreur = "écriture impossible sur le disque";
        if (!erreur.empty()) {
            // What arrived stays for the next attempt to resume; an empty file is not kept.
            if (tailleDe(p) == 0) supprimer(p);
            return echec(std::move(erreur));
        }
    }

    const std::uint64_t recu = tailleDe(p);
    if (source_.taille != 0 && recu != source_.taille) {
        supprimer(p);
        return echec("modèle reçu de taille inattendue (" + std::to_string(recu) + " octets au lieu de " +
                     std::to_string(source_.taille) + ")");
    }
    const std::string empreinte = empreinteSha256(p);
    if (empreinte.empty()) return echec("lecture du modèle reçu impossible");
    if (empreinte != minuscules(source_.sha256)) {
        supprimer(p);
        return echec("modèle reçu altéré (empreinte SHA-256 différente)");
    }
    if (!ecrireSurDisque(p)) return echec("écriture impossible sur le disque");

    // Never over a file the user put there meanwhile: theirs is kept.
    if (::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, destination_.c_str(), RENAME_NOREPLACE) != 0) {
        const int e = errno;
        if (e == EEXIST) {
            supprimer(p);
            return Issue{Etat::present, {}};
        }
        // A file system without the no-replace rename: the same check, just before.
        if (e != EINVAL && e != ENOSYS) return echec("le modèle reçu n’a pas pu prendre sa place");
        if (fs::exists(fs::symlink_status(destination_, ec))) {
            supprimer(p);
            return Issue{Etat::present, {}};
        }
        if (::rename(p.c_str(), destination_.c_str()) != 0) return echec("le modèle reçu n’a pas pu prendre sa place");
    }
    if (!synchroniserDossier(dossier).ok()) return echec("écriture impossible sur le disque");
    return Issue{Etat::telecharge, {}};
}

} // namespace kavelo::ia
