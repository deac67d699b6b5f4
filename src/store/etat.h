#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavelo {

// Whether the bytes are a state document: a JSON object with an object member "identite"
// and an array member "dossiers" (the last one when a name repeats, as JSON.parse reads
// it). All of the text is validated, UTF-8 included, in place and without recursing;
// nesting deeper than 1024 levels is refused.
bool etatValide(std::string_view octets);

// A text as a double-quoted script string literal, escaped as the standard JSON writer
// does; nothing when the text is not UTF-8.
std::optional<std::string> litteralJS(std::string_view texte);

// Biggest state text accepted, in bytes of UTF-8.
inline constexpr size_t tailleMaxEtat = 299'999'999;

} // namespace kavelo
