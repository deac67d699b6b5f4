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
    // Set when the target already holds the new bytes although the write as a whole
    // failed (the folder could not be flushed after the rename).
    bool remplace = false;
    bool ok() const { return erreur.empty(); }
    static Resultat echec(int code);
};

// Durable atomic replacement, used for every file the shell owns: the bytes go to a
// temporary file beside the target (its name is the target's followed by ".sb-" and a
// random suffix), which is flushed to disk, moved over the target in one rename, and the
// folder itself is flushed so that the rename survives a power loss. A failed flush is a
// failed write. On failure no temporary file is left behind, and the target keeps its
// previous content, except when only the folder's flush failed: the target then holds
// the new bytes, not yet sure to survive a power loss, and `remplace` says so.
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
