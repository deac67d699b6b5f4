#pragma once

#include <filesystem>

namespace kavelo {

// Shows the icon file as the application's window icon, or the default icon when there
// is no file or it is not an image. GTK finds window icons by name in its icon theme: each
// new icon is copied under a new name into a private folder added to the theme's search
// path, so that no stale cached icon is ever shown.
void poserIconeGtk(const std::filesystem::path& fichier);

} // namespace kavelo
