#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace kavelo {

// Progress of a transfer: bytes received, and the total when the server announced it (else 0).
using Progression = std::function<void(std::uint64_t recu, std::uint64_t total)>;

// One download over HTTPS (http only to the loopback interface, see adresseAcceptee),
// run on the calling thread, which it blocks: call it from a worker thread. The body goes
// to `memoire` or, when that is null, to `fichier`. More than `limite` bytes is a failure.
// `annule` is read during the transfer; setting it stops the transfer soon after.
// `progression` is called on the calling thread. Redirections are followed to https only.
// Returns the empty text on success, else the French reason ("téléchargement annulé",
// "le serveur a répondu l’erreur 404", ...).
// Resuming: `depuis` bytes of the body are already in `memoire` or `fichier` (positioned at
// their end, or opened for appending); only the rest is asked for (an HTTP range) and
// appended. `limite` and the progress then count the whole body. A server that sends the
// whole body instead is asked again from the start, `memoire` or `fichier` emptied first;
// one that finds nothing past `depuis` (416) leaves them as they are, a success: the
// caller's own checks of the whole decide.
std::string telecharger(const std::string& url, std::string* memoire, std::FILE* fichier, std::uint64_t limite,
                        const Progression& progression, const std::atomic<bool>& annule, std::uint64_t depuis = 0);

} // namespace kavelo
