#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kavelo {

namespace fs = std::filesystem;

// A folder that Kavelo may replace by itself holds this file (it comes with every update
// archive); a folder without it (a system package's, /usr/bin) is never touched.
inline constexpr const char* kMarqueInstallation = ".kavelo-installation";

// Whether an archive entry's path stays inside the folder it is extracted into: relative,
// not empty, no ".." part.
bool cheminSur(std::string_view chemin);
// Whether a symbolic link at `chemin` (inside the folder) pointing to `cible` stays inside
// it: a relative target that never climbs above the folder's root.
bool lienSur(std::string_view chemin, std::string_view cible);

// Whether installer() may replace this folder: it carries the mark, and it and its parent
// folder are writable by this user.
bool dossierInstallable(const fs::path& dossier);

// Installs an archive (tar, compressed or not; already verified) as the new content of
// `dossier`, replaced in one atomic step: the archive is extracted beside it into a hidden
// folder ".<name>.maj-XXXXXX", flushed to disk, then exchanged with `dossier` in a single
// rename (renameat2 RENAME_EXCHANGE), and the old content removed. Whenever the process
// stops, `dossier` holds either the whole old version or the whole new one; what is left
// beside it is swept at the next call (and by nettoyerInstallation).
// An archive with an entry that leaves the folder ("../", an absolute path, a link pointing
// outside), an entry other than a file, folder or link, or without the mark and an
// executable "kavelo" at its top, is refused before anything is replaced.
// `etape` (for the tests) is called after each step, numbered from 1.
// Returns the empty text on success, else the French reason.
std::string installerArchive(const fs::path& archive, const fs::path& dossier,
                             const std::function<void(int)>& etape = {});

// Removes what interrupted installations left beside `dossier`.
void nettoyerInstallation(const fs::path& dossier);

} // namespace kavelo
