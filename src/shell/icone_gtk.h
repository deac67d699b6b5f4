#pragma once

#include <filesystem>

namespace kavelo {

// Shows the icon file as the icon of every window of the application, or the application's
// own icon when there is no file or it is not an image of at most 4096 × 4096 pixels. The
// pictures are given to each window's surface directly, never through the icon theme,
// which notices new files only seconds later: the change shows at once, and windows
// created later (dialogs) get the same icon when they are realized.
void poserIconeGtk(const std::filesystem::path& fichier);

} // namespace kavelo
