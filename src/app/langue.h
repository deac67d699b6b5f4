#pragma once

#include <string>
#include <string_view>

#include "trilingue.h"

namespace kavelo {

// The interface language chosen from a language code.
// Only the beginning counts: fr-CA gives French, de-AT German, anything else English.
Langue langueDepuis(std::string_view code);

// The interface language of this process: set once by the entry point, never changed.
extern Langue langueMac;

// The user's first preferred language (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), "en" when none.
std::string langueSysteme();

} // namespace kavelo
