#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavelo {

// A message body as the page posted it: text, number, boolean, dictionary with text
// keys, array, or null.
struct Valeur {
    using Tableau = std::vector<Valeur>;
    using Dictionnaire = std::map<std::string, Valeur, std::less<>>;
    std::variant<std::nullptr_t, bool, double, std::string, Tableau, Dictionnaire> v = nullptr;

    bool estNul() const { return std::holds_alternative<std::nullptr_t>(v); }
    const std::string* texte() const { return std::get_if<std::string>(&v); }
    const bool* booleen() const { return std::get_if<bool>(&v); }
    const double* nombre() const { return std::get_if<double>(&v); }
    const Tableau* tableau() const { return std::get_if<Tableau>(&v); }
    const Dictionnaire* dictionnaire() const { return std::get_if<Dictionnaire>(&v); }

    // The entry of a dictionary when it holds a text ("present as text").
    const std::string* texteDe(std::string_view cle) const;
    const Valeur* entree(std::string_view cle) const;

    bool operator==(const Valeur&) const = default;
};

// Reads a JSON text (as the web process sends bodies) into a value; nothing when it is
// not valid JSON. Nesting is limited, never by recursion over the input.
std::optional<Valeur> lireJson(std::string text);

// Writes a value as JSON (for tests and logs of shapes).
std::string ecrireJson(const Valeur& valeur);

} // namespace kavelo
