/*
 * Turns JSON text into a tree of owned values and back, and looks up dictionary entries by key.
 * Reading copies simdjson's DOM node by node, so the result outlives the parser; writing walks the
 * tree and appends to one string. Every number becomes a double, so an integer beyond 2^53 may be
 * rounded, and dictionaries are written in key order, not in the order they were read.
 */
#include "valeur.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <simdjson.h>

namespace kavelo {

// Null means either that this value is no dictionary or that the key is absent. The pointer leads
// into this value's own map, so it must not outlive the value or the entry.
const Valeur* Valeur::entree(std::string_view cle) const {
    const auto* d = dictionnaire();
    if (!d) return nullptr;
    auto it = d->find(cle);
    return it == d->end() ? nullptr : &it->second;
}

const std::string* Valeur::texteDe(std::string_view cle) const {
    const Valeur* e = entree(cle);
    return e ? e->texte() : nullptr;
}

namespace {

// The parser has already bounded the depth (1024), so this recursion is bounded too.
Valeur convertir(simdjson::dom::element e) {
    Valeur r;
    switch (e.type()) {
    case simdjson::dom::element_type::NULL_VALUE: break;
    // The switch has already settled the type, so the unchecked getters here and below cannot meet
    // another one.
    case simdjson::dom::element_type::BOOL: r.v = bool(e.get_bool().value_unsafe()); break;
    case simdjson::dom::element_type::INT64: r.v = double(e.get_int64().value_unsafe()); break;
    case simdjson::dom::element_type::UINT64: r.v = double(e.get_uint64().value_unsafe()); break;
    case simdjson::dom::element_type::DOUBLE: r.v = e.get_double().value_unsafe(); break;
    case simdjson::dom::element_type::STRING: {
        r.v = std::string(e.get_string().value_unsafe());
        break;
    }
    case simdjson::dom::element_type::ARRAY: {
        Valeur::Tableau t;
        simdjson::dom::array a = e.get_array().value_unsafe();
        for (auto x : a) t.push_back(convertir(x));
        r.v = std::move(t);
        break;
    }
    case simdjson::dom::element_type::OBJECT: {
        Valeur::Dictionnaire d;
        // As a script object, a repeated key keeps its last value.
        simdjson::dom::object o = e.get_object().value_unsafe();
        for (auto [cle, x] : o) d.insert_or_assign(std::string(cle), convertir(x));
        r.v = std::move(d);
        break;
    }
    }
    return r;
}

void ecrireTexte(std::string& out, const std::string& s) {
    out += '"';
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for negative numbers below 0x20 and
    // escaped.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            (void)std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    out += '"';
}

void ecrire(std::string& out, const Valeur& v) {
    // The branches below test pointers, not contents: a stored false or 0 still takes its own
    // branch.
    if (v.estNul()) out += "null";
    else if (auto b = v.booleen()) out += *b ? "true" : "false";
    else if (auto n = v.nombre()) {
        // Never the locale's decimal comma: the shortest text that reads back the same.
        char buf[32];
        const auto fin = std::to_chars(buf, buf + sizeof buf, *n);
        // JSON has no NaN or infinity, so they become null. to_chars adds no terminator, hence the
        // text built from both ends.
        out += std::isfinite(*n) && fin.ec == std::errc() ? std::string(buf, fin.ptr) : std::string("null");
    } else if (auto s = v.texte()) ecrireTexte(out, *s);
    else if (auto t = v.tableau()) {
        out += '[';
        for (size_t i = 0; i < t->size(); ++i) {
            if (i) out += ',';
            ecrire(out, (*t)[i]);
        }
        out += ']';
    } else if (auto d = v.dictionnaire()) {
        out += '{';
        bool premier = true;
        for (const auto& [k, x] : *d) {
            if (!premier) out += ',';
            premier = false;
            ecrireTexte(out, k);
            out += ':';
            ecrire(out, x);
        }
        out += '}';
    }
}

} // namespace

std::optional<Valeur> lireJson(std::string texte) {
    // simdjson may read past the end of the text by up to its padding; the view is given the
    // capacity so that it can count on this room.
    texte.reserve(texte.size() + simdjson::SIMDJSON_PADDING);
    simdjson::dom::parser parseur;
    simdjson::dom::element racine;
    if (parseur.parse(simdjson::padded_string_view(texte.data(), texte.size(), texte.capacity())).get(racine) !=
        simdjson::SUCCESS)
        return std::nullopt;
    return convertir(racine);
}

std::string ecrireJson(const Valeur& valeur) {
    std::string out;
    ecrire(out, valeur);
    return out;
}

} // namespace kavelo
