#pragma once

// A small HTTP/1.1 server on the loopback interface, run by the test itself on a thread of
// its own: it serves the bodies the test puts under paths, one connection at a time, and
// can hold a response half-way until the test lets it go (or the client leaves). A request
// for the rest of a body ("Range: bytes=N-") gets it with 206, unless told to ignore ranges.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavelo::test {

class ServeurHttp {
public:
    ServeurHttp() {
        ecoute_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        ::bind(ecoute_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(ecoute_, 8);
        socklen_t n = sizeof a;
        ::getsockname(ecoute_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        fil_ = std::thread([this] { servir(); });
    }
    ~ServeurHttp() {
        {
            std::lock_guard<std::mutex> v(m_);
            libre_ = true;
        }
        cv_.notify_all();
        ::shutdown(ecoute_, SHUT_RDWR);
        fil_.join();
        ::close(ecoute_);
    }
    ServeurHttp(const ServeurHttp&) = delete;
    ServeurHttp& operator=(const ServeurHttp&) = delete;

    std::string url(const std::string& chemin) const {
        return "http://127.0.0.1:" + std::to_string(port_) + chemin;
    }
    void poser(const std::string& chemin, std::string corps) {
        std::lock_guard<std::mutex> v(m_);
        corps_[chemin] = std::move(corps);
    }
    void retirer(const std::string& chemin) {
        std::lock_guard<std::mutex> v(m_);
        corps_.erase(chemin);
    }
    // The next responses for this path stop after half their body until liberer().
    void retenir(const std::string& chemin) {
        std::lock_guard<std::mutex> v(m_);
        retenu_ = chemin;
        libre_ = false;
    }
    void liberer() {
        {
            std::lock_guard<std::mutex> v(m_);
            libre_ = true;
        }
        cv_.notify_all();
    }
    // The paths asked for, in order.
    std::vector<std::string> demandes() {
        std::lock_guard<std::mutex> v(m_);
        return demandes_;
    }
    // The Range header of each request, in order ("" when it had none).
    std::vector<std::string> plages() {
        std::lock_guard<std::mutex> v(m_);
        return plages_;
    }
    // Whether Range headers are ignored (the whole body with 200, as a server without them).
    void ignorerPlages(bool ignorer) {
        std::lock_guard<std::mutex> v(m_);
        ignorerPlages_ = ignorer;
    }
    // The next response for this path closes the connection after `octets` bytes of its body,
    // its announced length unchanged.
    void couper(const std::string& chemin, std::size_t octets) {
        std::lock_guard<std::mutex> v(m_);
        coupe_ = chemin;
        octetsCoupe_ = octets;
    }

private:
    void servir() {
        for (;;) {
            const int c = ::accept4(ecoute_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            repondre(c);
            ::close(c);
        }
    }
    static bool envoyer(int c, const char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t e = ::send(c, p, n, MSG_NOSIGNAL);
            if (e <= 0) return false;
            p += e;
            n -= static_cast<std::size_t>(e);
        }
        return true;
    }
    void repondre(int c) {
        std::string requete;
        char tampon[4096];
        while (requete.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, tampon, sizeof tampon, 0);
            if (n <= 0) return;
            requete.append(tampon, static_cast<std::size_t>(n));
        }
        const std::size_t a = requete.find(' ');
        const std::size_t b = requete.find(' ', a + 1);
        const std::string chemin = requete.substr(a + 1, b - a - 1);
        std::string plage;
        {
            std::string entete = requete.substr(0, requete.find("\r\n\r\n") + 2);
            for (char& x : entete) x = static_cast<char>(std::tolower(static_cast<unsigned char>(x)));
            if (const std::size_t r = entete.find("\r\nrange:"); r != std::string::npos) {
                const std::size_t v = entete.find_first_not_of(' ', r + 8);
                plage = entete.substr(v, entete.find("\r\n", v) - v);
            }
        }
        std::string corps;
        bool trouve = false, retenir = false, ignorer = false;
        std::size_t coupe = std::string::npos;
        {
            std::lock_guard<std::mutex> v(m_);
            demandes_.push_back(chemin);
            plages_.push_back(plage);
            if (auto it = corps_.find(chemin); it != corps_.end()) {
                corps = it->second;
                trouve = true;
            }
            retenir = chemin == retenu_ && !libre_;
            ignorer = ignorerPlages_;
            if (chemin == coupe_) {
                coupe = octetsCoupe_;
                coupe_.clear();
            }
        }
        if (!trouve) {
            const std::string r = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            envoyer(c, r.data(), r.size());
            return;
        }
        std::string statut = "200 OK";
        std::string intervalle;
        if (!ignorer && plage.rfind("bytes=", 0) == 0 && plage.back() == '-') {
            const std::size_t depuis = std::stoull(plage.substr(6));
            if (depuis >= corps.size()) {
                const std::string r = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                                      std::to_string(corps.size()) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                envoyer(c, r.data(), r.size());
                return;
            }
            statut = "206 Partial Content";
            intervalle = "Content-Range: bytes " + std::to_string(depuis) + "-" + std::to_string(corps.size() - 1) + "/" +
                         std::to_string(corps.size()) + "\r\n";
            corps.erase(0, depuis);
        }
        const std::string tete = "HTTP/1.1 " + statut + "\r\nContent-Type: application/octet-stream\r\n" + intervalle +
                                 "Content-Length: " + std::to_string(corps.size()) + "\r\nConnection: close\r\n\r\n";
        if (!envoyer(c, tete.data(), tete.size())) return;
        if (coupe < corps.size()) {
            envoyer(c, corps.data(), coupe);
            return;
        }
        std::size_t debut = 0;
        if (retenir) {
            debut = corps.size() / 2;
            if (!envoyer(c, corps.data(), debut)) return;
            // Waits for the test, or for the client to go away.
            std::unique_lock<std::mutex> v(m_);
            while (!libre_) {
                v.unlock();
                pollfd p{c, POLLIN | POLLRDHUP, 0};
                const int r = ::poll(&p, 1, 20);
                v.lock();
                if (r > 0) return;
                cv_.wait_for(v, std::chrono::milliseconds(1));
            }
        }
        envoyer(c, corps.data() + debut, corps.size() - debut);
    }

    int ecoute_ = -1;
    unsigned short port_ = 0;
    std::thread fil_;
    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, std::string> corps_;
    std::vector<std::string> demandes_;
    std::vector<std::string> plages_;
    bool ignorerPlages_ = false;
    std::string coupe_;
    std::size_t octetsCoupe_ = 0;
    std::string retenu_;
    bool libre_ = true;
};

} // namespace kavelo::test
