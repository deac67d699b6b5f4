#pragma once

#include <string_view>

namespace kavelo {

// The standard comparison of version texts. A text is cut into parts: runs of digits
// (numbers, compared by value however long), single dots (separators) and runs of any
// other characters (suffixes such as "b", "rc", "-beta", compared byte by byte). Parts are
// compared in order; at the first difference of kind, a suffix is older than a number or a
// dot, and a dot older than a number ("1.0b3" < "1.0.1" < "1.01"). When one text is the
// other followed by more parts, it is older when those parts begin with a suffix ("1.0b3"
// < "1.0") and newer otherwise ("1.0" < "1.0.1"). The empty text is older than any text
// that begins with a number.
enum class Ordre { plusAncienne = -1, meme = 0, plusRecente = 1 };

Ordre comparerVersions(std::string_view a, std::string_view b);

// Whether a is older than b.
inline bool plusAncienne(std::string_view a, std::string_view b) {
    return comparerVersions(a, b) == Ordre::plusAncienne;
}

} // namespace kavelo
