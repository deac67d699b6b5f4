// kavelo-signer: the release side of the update feed's signatures, for whoever publishes
// a version. Not installed with the application.
//
//   kavelo-signer cles SECRETE          makes a key pair: the secret key (Base64) goes to the
//                                       new file SECRETE (mode 0600), the public key, for the
//                                       build's KAVELO_UPDATE_PUBLIC_KEY, to the output
//   kavelo-signer archive SECRETE FICHIER
//                                       prints the enclosure's attributes for the archive:
//                                       length="…" sparkle:edSignature="…"
//   kavelo-signer flux SECRETE FICHIER  signs the feed in place: any earlier signature
//                                       comment is dropped and a new one appended

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "fichiers.h"
#include "signature.h"

namespace {

std::optional<std::string> secrete(const char* chemin) {
    auto texte = kavelo::lireFichier(chemin);
    if (!texte) return std::nullopt;
    while (!texte->empty() && (texte->back() == '\n' || texte->back() == '\r')) texte->pop_back();
    auto octets = kavelo::depuisBase64(*texte);
    if (!octets || octets->size() != crypto_sign_SECRETKEYBYTES) return std::nullopt;
    return octets;
}

std::string signer(const std::string& octets, const std::string& cle) {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(octets.data()), octets.size(),
                         reinterpret_cast<const unsigned char*>(cle.data()));
    return kavelo::versBase64(std::string(reinterpret_cast<const char*>(sig), sizeof sig));
}

int usage() {
    (void)std::fputs("usage : kavelo-signer cles SECRETE | archive SECRETE FICHIER | flux SECRETE FICHIER\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0 || argc < 3) return usage();
    const std::string commande = argv[1];
    if (commande == "cles" && argc == 3) {
        unsigned char publique[crypto_sign_PUBLICKEYBYTES], secret[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(publique, secret);
        const std::string texte =
            kavelo::versBase64(std::string(reinterpret_cast<const char*>(secret), sizeof secret)) + "\n";
        sodium_memzero(secret, sizeof secret);
        const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, texte.data(), texte.size()) != static_cast<ssize_t>(texte.size()) ||
            ::fsync(fd) != 0) {
            (void)std::fprintf(stderr, "kavelo-signer : écriture impossible : %s\n", argv[2]);
            if (fd >= 0) ::close(fd);
            return 1;
        }
        ::close(fd);
        (void)std::printf("%s\n",
                    kavelo::versBase64(std::string(reinterpret_cast<const char*>(publique), sizeof publique)).c_str());
        return 0;
    }
    if ((commande != "archive" && commande != "flux") || argc != 4) return usage();
    const auto cle = secrete(argv[2]);
    if (!cle) {
        (void)std::fprintf(stderr, "kavelo-signer : clé secrète illisible : %s\n", argv[2]);
        return 1;
    }
    auto octets = kavelo::lireFichier(argv[3]);
    if (!octets) {
        (void)std::fprintf(stderr, "kavelo-signer : fichier illisible : %s\n", argv[3]);
        return 1;
    }
    if (commande == "archive") {
        (void)std::printf("length=\"%zu\" sparkle:edSignature=\"%s\"\n", octets->size(), signer(*octets, *cle).c_str());
        return 0;
    }
    std::string corps = *octets;
    if (auto ancien = kavelo::separerSignatureFlux(corps)) corps = std::string(ancien->corps);
    const std::string signe = corps + "<!-- signature-ed25519: " + signer(corps, *cle) + " -->\n";
    // The feed in place, whole or not at all.
    if (const auto r = kavelo::ecrireAtomique(argv[3], signe, kavelo::modeOrdinaire()); !r.ok()) {
        (void)std::fprintf(stderr, "kavelo-signer : écriture impossible : %s : %s\n", argv[3], r.erreur.c_str());
        return 1;
    }
    return 0;
}
