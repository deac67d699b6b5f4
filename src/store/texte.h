#pragma once

#include <string>
#include <string_view>

#include "ports.h"

namespace kavelo {

// The instant formatted with a Unicode date pattern in the fixed locale "en_US_POSIX"
// (digits and names never depend on the user's language) and the user's time zone.
std::string horodatage(std::string_view motif, Instant quand);

// A date for people, always French: "5 mars 2025 à 14 h 07".
std::string dateLisible(Instant quand);

// The first n user-perceived characters (grapheme clusters) of a UTF-8 text.
std::string premiersCaracteres(std::string_view texte, size_t n);

// A text usable as a file name; the default when nothing usable is left.
std::string nomSur(std::string_view texte, std::string_view defaut = "Document");

} // namespace kavelo
