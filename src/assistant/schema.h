#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "modele.h"

namespace kavelo::ia {

// A text as a JSON string literal (quotes included); UTF-8 stays as it is.
std::string chaineJson(std::string_view texte);

// The GBNF grammar of a schema: a JSON object with its properties in order, each choice
// an alternation of its texts as JSON strings, each free text any JSON string. Its rule
// "root" is the start.
std::string grammaireGbnf(const Schema& schema);

// The schema described for the model, put after the prompt when the schema is included in
// it: the JSON object expected, each property with its description and allowed texts.
std::string schemaPourPrompt(const Schema& schema);

// Reads generated JSON: the string properties of an object. With `partiel`, the text may
// stop anywhere (a stream's snapshot): the properties read so far are returned, the last
// one possibly cut, an unfinished UTF-8 sequence left out. Without it, the text must be
// exactly one complete object of string values (white space around allowed); nothing
// otherwise.
std::optional<Contenu> lireContenu(std::string_view texte, bool partiel);

} // namespace kavelo::ia
