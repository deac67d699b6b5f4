#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavelo {

// Whether the bytes are a state document: a JSON object with an object member "identite"
// and an array member "dossiers". The parser validates all of the text, UTF-8 included,
// and refuses nesting deeper than 1024 levels without recursing.
bool etatValide(std::string_view octets);

// The same for bytes stored in a string whose capacity leaves room for the parser's
// padding (see lireFichier); no copy of the document is made then.
bool etatValideSansCopie(const std::string& octets);

// A text as a double-quoted script string literal, escaped as the standard JSON writer
// does; nothing when the text is not UTF-8.
std::optional<std::string> litteralJS(std::string_view texte);

// Biggest state text accepted, in bytes of UTF-8.
inline constexpr size_t tailleMaxEtat = 299'999'999;

} // namespace kavelo
