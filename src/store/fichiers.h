#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ports.h"

namespace kavelo {

namespace fs = std::filesystem;

// The outcome of a file operation: empty on success, else the system's description
// of the error, ready to follow a log line's " : ".
struct Resultat {
    std::string erreur;
    bool ok() const { return erreur.empty(); }
    static Resultat echec(int code);
};

// Durable atomic replacement, used for every file the shell owns: the bytes go to a
// temporary file beside the target (its name is the target's followed by ".sb-" and a
// random suffix), which is flushed to disk, moved over the target in one rename, and the
// folder itself is flushed so that the rename survives a power loss. A failed flush is a
// failed write. On failure the target keeps its previous content and no temporary file
// is left behind.
Resultat ecrireAtomique(const fs::path& cible, std::string_view octets, mode_t mode);

// The whole content of a regular file, or nothing when it cannot be read.
std::optional<std::string> lireFichier(const fs::path& chemin);

// Modification time of an entry (not following a final symbolic link), when readable.
std::optional<Instant> dateModification(const fs::path& chemin);

// Flushes a folder's entries to disk (after a rename inside it).
Resultat synchroniserDossier(const fs::path& dossier);

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool utf8Valide(std::string_view octets);

} // namespace kavelo
