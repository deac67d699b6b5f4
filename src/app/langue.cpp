#include "langue.h"

#include <algorithm>
#include <cctype>

#include <glib.h>

namespace kavelo {

Langue langueMac = Langue::en;

Langue langueDepuis(std::string_view code) {
    std::string bas(code);
    std::transform(bas.begin(), bas.end(), bas.begin(), [](unsigned char c) { return std::tolower(c); });
    if (bas.starts_with("fr")) return Langue::fr;
    if (bas.starts_with("de")) return Langue::de;
    return Langue::en;
}

std::string langueSysteme() {
    const char* const* noms = g_get_language_names();
    if (!noms || !noms[0]) return "en";
    return noms[0];
}

} // namespace kavelo
