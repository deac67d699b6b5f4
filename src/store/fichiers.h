#pragma once

#include <sys/stat.h>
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

// How the temporary file of an atomic write is named.
enum class NomProvisoire {
    // The target's name followed by ".sb-" and six random characters: the files the shell
    // keeps for itself, whose stale temporary files the start-up sweep of the data folder
    // knows by that name.
    suffixe,
    // ".kavelo-" followed by six random letters or digits, and nothing else: the files
    // written into the user's own folders (exports, PDFs). The name is hidden from the
    // file manager, and short whatever the target's name, so that a name of 255 bytes that
    // the save dialog accepted still has room for its temporary file beside it. Stale ones
    // are swept from the PDF folder at start-up (nettoyerTemporaires), by exactly this
    // pattern, so that no file of the user's is ever taken for one.
    cache,
};

// The template of a hidden temporary file in a user's folder, for mkstemp: the folder
// followed by ".kavelo-XXXXXX".
std::string modeleProvisoireCache(const fs::path& dossier);
// Whether a file name is exactly of that pattern, as mkstemp fills it.
bool estProvisoireCache(std::string_view nom);

// The permissions an ordinary new file of the user gets: 0666 less the process's umask.
// The umask is read without changing it, so that no other thread ever creates a file
// under a cleared mask.
mode_t modeOrdinaire();

// Durable atomic replacement, used for every file the shell writes: the bytes go to a
// temporary file beside the target (named as `provisoire` says), which is flushed to disk,
// moved over the target in one rename, and the folder itself is flushed so that the
// rename survives a power loss. A failed flush is a failed write. On failure no temporary
// file is left behind, and the target keeps its previous content, except when only the
// folder's flush failed: the target then holds the new bytes, not yet sure to survive a
// power loss, and `remplace` says so.
Resultat ecrireAtomique(const fs::path& cible, std::string_view octets, mode_t mode,
                        NomProvisoire provisoire = NomProvisoire::suffixe);

// What ecrireAtomiqueVerifiee did.
struct EcritureVerifiee {
    // The check's verdict. When it is false, the target was never touched, no temporary
    // file is left, and `ecriture` stays empty whatever happened to the write.
    bool valide = false;
    // The write's outcome, as ecrireAtomique gives it, for bytes found valid.
    Resultat ecriture;
};

// ecrireAtomique for bytes that may replace the target only if `verifier` accepts them, at
// the cost of the write alone: `verifier` runs on a worker thread of its own while the
// bytes are written to the temporary file and flushed, and the calling thread waits for
// its verdict before the rename. Bytes found invalid are written no further, and their
// temporary file is removed, never renamed. `verifier` must touch nothing but the bytes.
// When no thread can be started, the bytes are checked first on the calling thread, and
// nothing is written if they fail. An exception thrown by `verifier` is thrown again here,
// once the temporary file is gone.
EcritureVerifiee ecrireAtomiqueVerifiee(const fs::path& cible, std::string_view octets, mode_t mode,
                                        bool (*verifier)(std::string_view));

// The whole content of a regular file, or nothing when it cannot be read.
std::optional<std::string> lireFichier(const fs::path& chemin);

// Modification time of an entry (not following a final symbolic link), when readable.
std::optional<Instant> dateModification(const fs::path& chemin);

// Flushes a folder's entries to disk (after a rename inside it).
Resultat synchroniserDossier(const fs::path& dossier);

// Gives a file a new name where nothing is yet, never over anything. Returns 0, or the
// errno of the failure (EEXIST when the name is taken).
int deplacerSansEcraser(const fs::path& de, const fs::path& vers);

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool utf8Valide(std::string_view octets);

// The whole content of a regular file, or nothing with the reason in `erreur` (an errno
// value): ENOENT only when nothing is at the path, EISDIR or EINVAL when what is there is
// not a regular file. A named pipe under that name never holds the caller up.
std::optional<std::string> lireFichier(const fs::path& chemin, int& erreur);
// The same, and the file's status as it was opened (its device, inode, size and dates).
std::optional<std::string> lireFichier(const fs::path& chemin, int& erreur, struct stat* statut);

} // namespace kavelo
