#pragma once

#include <string>
#include <string_view>

namespace kavelo {

// The interface language chosen from a language code: "fr", "de" or "en".
// Only the beginning counts: fr-CA gives "fr", de-AT "de", anything else "en".
std::string langueDepuis(std::string_view code);

// The interface language of this process: set once by the entry point, never changed.
extern std::string langueMac;

// The user's first preferred language (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), "en" when none.
std::string langueSysteme();

// The text for the interface language, given in the order French, English, German.
inline const char* L(const char* fr, const char* en, const char* de) {
    if (langueMac == "fr") return fr;
    if (langueMac == "de") return de;
    return en;
}

} // namespace kavelo
