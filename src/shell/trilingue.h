#pragma once

// The interface language and the choice of a text by it. Only the menu bar and the update
// veil speak it; alerts and log lines are French whatever it is. The application chooses
// the language once at start and hands it to what builds those texts.

namespace kavelo {

enum class Langue { fr, en, de };

// The text for the language, given in the order French, English, German.
constexpr const char* L(Langue langue, const char* fr, const char* en, const char* de) {
    switch (langue) {
    case Langue::fr: return fr;
    case Langue::de: return de;
    case Langue::en: break;
    }
    return en;
}

} // namespace kavelo
