#include "telechargement.h"

#include <curl/curl.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "flux.h"
#include "kavelo/config.h"

namespace kavelo {

namespace {

struct Transfert {
    std::string* memoire = nullptr;
    std::FILE* fichier = nullptr;
    std::uint64_t limite = 0;
    std::uint64_t depuis = 0; // bytes held before this transfer
    std::uint64_t recu = 0;   // counting those
    bool tropLong = false;
    bool ecritureRatee = false;
    const Progression* progression = nullptr;
    const std::atomic<bool>* annule = nullptr;
};

size_t ecrire(char* donnees, size_t taille, size_t nombre, void* p) {
    auto* t = static_cast<Transfert*>(p);
    const size_t n = taille * nombre;
    if (t->recu + n > t->limite) {
        t->tropLong = true;
        return 0;
    }
    if (t->memoire) t->memoire->append(donnees, n);
    else if (std::fwrite(donnees, 1, n, t->fichier) != n) {
        t->ecritureRatee = true;
        return 0;
    }
    t->recu += n;
    return n;
}

int progres(void* p, curl_off_t total, curl_off_t recu, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfert*>(p);
    if (t->annule->load()) return 1;
    // libcurl counts the transfer's own bytes: a resumed one adds what was held before.
    if (*t->progression)
        (*t->progression)(t->depuis + static_cast<std::uint64_t>(recu < 0 ? 0 : recu),
                          total <= 0 ? 0 : t->depuis + static_cast<std::uint64_t>(total));
    return 0;
}

std::string raison(CURLcode code, long statut, const Transfert& t) {
    switch (code) {
    case CURLE_OK: return {};
    case CURLE_ABORTED_BY_CALLBACK: return "téléchargement annulé";
    case CURLE_HTTP_RETURNED_ERROR: return "le serveur a répondu l’erreur " + std::to_string(statut);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "serveur introuvable (pas de connexion internet ?)";
    case CURLE_COULDNT_CONNECT: return "connexion au serveur impossible";
    case CURLE_OPERATION_TIMEDOUT: return "le serveur ne répond plus (délai dépassé)";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: return "connexion sécurisée impossible (certificat refusé)";
    case CURLE_FILESIZE_EXCEEDED: return "fichier plus long qu’annoncé";
    case CURLE_UNSUPPORTED_PROTOCOL: return "adresse refusée (HTTPS exigé)";
    case CURLE_TOO_MANY_REDIRECTS: return "trop de redirections";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return "connexion interrompue";
    case CURLE_WRITE_ERROR:
        if (t.tropLong) return "fichier plus long qu’annoncé";
        return "écriture impossible sur le disque";
    default: break;
    }
    return "téléchargement impossible (erreur réseau n° " + std::to_string(static_cast<int>(code)) + ")";
}

} // namespace

std::string telecharger(const std::string& url, std::string* memoire, std::FILE* fichier, std::uint64_t limite,
                        const Progression& progression, const std::atomic<bool>& annule, std::uint64_t depuis) {
    if (!adresseAcceptee(url)) return "adresse refusée (HTTPS exigé)";
    if (depuis > limite) return "fichier plus long qu’annoncé";
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> p(curl_easy_init(), curl_easy_cleanup);
    if (!p) return "téléchargement impossible (mémoire insuffisante)";
    Transfert t;
    t.memoire = memoire;
    t.fichier = fichier;
    t.limite = limite;
    t.depuis = depuis;
    t.recu = depuis;
    t.progression = &progression;
    t.annule = &annule;
    const std::string agent = std::string("Kavelo/") + KAVELO_VERSION_COURTE + " (" + KAVELO_VERSION_BUILD + ")";
    curl_easy_setopt(p.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(p.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(p.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(p.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(p.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(p.get(), CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(p.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(p.get(), CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(p.get(), CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(p.get(), CURLOPT_CONNECTTIMEOUT, 30L);
    // A transfer that stalls below 1 byte/s for a minute is given up.
    curl_easy_setopt(p.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(p.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    // libcurl compares the announced length of what is sent: for a resumed body the rest, or
    // the whole body from a server that ignores the range, which then starts again below.
    // The write callback holds the whole to `limite`.
    curl_easy_setopt(p.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limite));
    if (depuis > 0) curl_easy_setopt(p.get(), CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(depuis));
    curl_easy_setopt(p.get(), CURLOPT_WRITEFUNCTION, ecrire);
    curl_easy_setopt(p.get(), CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(p.get(), CURLOPT_XFERINFOFUNCTION, progres);
    curl_easy_setopt(p.get(), CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(p.get(), CURLOPT_NOPROGRESS, 0L);
    const CURLcode code = curl_easy_perform(p.get());
    if (code == CURLE_RANGE_ERROR && depuis > 0) {
        // The server answered with the whole body, which libcurl refused unread: from the start.
        if (memoire) memoire->clear();
        if (fichier && (std::fflush(fichier) != 0 || ::ftruncate(::fileno(fichier), 0) != 0 ||
                        std::fseek(fichier, 0, SEEK_SET) != 0))
            return "écriture impossible sur le disque";
        return telecharger(url, memoire, fichier, limite, progression, annule, 0);
    }
    long statut = 0;
    curl_easy_getinfo(p.get(), CURLINFO_RESPONSE_CODE, &statut);
    // A range past the end: the whole body is already held, as far as the server can tell.
    if (code == CURLE_HTTP_RETURNED_ERROR && statut == 416 && depuis > 0) return {};
    if (code == CURLE_OK && fichier && std::fflush(fichier) != 0) return "écriture impossible sur le disque";
    return raison(code, statut, t);
}

} // namespace kavelo
