/*
 * Turns the page's list of steps into the fewest calendar changes, and writes events as iCalendar
 * text. Steps are checked first, then paired with existing events through the tag kept in each
 * event's URL, which yields creations, changes and removals. Date shifts go through a day count,
 * so month ends and leap years need no special case. Nothing is shared between calls: each
 * function works from its arguments alone.
 */
#include "agenda.h"

#include <map>
#include <set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kavelo {

namespace {

bool bissextile(int a) { return (a % 4 == 0 && a % 100 != 0) || a % 400 == 0; }

// The month must be 1 to 12, since it indexes the table.
int joursDuMois(int a, int m) {
    static constexpr int jours[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && bissextile(a) ? 29 : jours[m - 1];
}

// Days from 1970-01-01 to a day of the proleptic Gregorian calendar, and back (the
// classic civil-calendar arithmetic on 400-year eras).
long versJours(int a, int m, int j) {
    // The year is counted from March, so January and February belong to the one before and the
    // leap day comes last.
    a -= m <= 2;
    // Division truncates toward zero; the shift by 399 makes negative years round down to their
    // era.
    const long era = (a >= 0 ? a : a - 399) / 400;
    const long ae = a - era * 400;
    const long ja = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + j - 1;
    const long je = ae * 365 + ae / 4 - ae / 100 + ja;
    // For 1970-01-01: a is 1969, era 4, ae 369, ja 306 and je 135080; 584388 + 135080 - 719468
    // gives 0.
    return era * 146097 + je - 719468;
}

Jour depuisJours(long z) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long je = z - era * 146097;
    // The leap days are taken out before dividing by 365. On an era's last day, 146096 - 100 + 4 -
    // 1 = 145999 gives year 399; without the last term it would give 400.
    const long ae = (je - je / 1460 + je / 36524 - je / 146096) / 365;
    const long ja = je - (365 * ae + ae / 4 - ae / 100);
    // Months count from March as 0: day 31 gives 157 / 153 = 1, April. Values 10 and 11 are
    // January and February, which is why the year gains one below.
    const long mp = (5 * ja + 2) / 153;
    const int j = static_cast<int>(ja - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {static_cast<int>(ae + era * 400 + (m <= 2)), m, j};
}

// iCalendar TEXT: backslash, semicolon, comma and line breaks escaped.
std::string texteIcal(std::string_view t) {
    std::string r;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '\\' || c == ';' || c == ',') {
            r += '\\';
            r += c;
        } else if (c == '\r') {
            // A CRLF pair gives a single escaped break, as does a lone CR.
            r += "\\n";
            if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            r += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
            // Other control characters have no place in a content line.
        } else {
            r += c;
        }
    }
    return r;
}

// A content line folded at 75 octets, never inside a UTF-8 character, with CRLF.
std::string ligneIcal(std::string_view ligne) {
    std::string r;
    size_t debut = 0;
    size_t limite = 75;
    while (ligne.size() - debut > limite) {
        // The loop condition keeps this index inside the line. The cut then moves back to the
        // first byte of a character; 200 ASCII bytes give pieces of 75, 74 and 51.
        size_t coupe = debut + limite;
        while (coupe > debut && (static_cast<unsigned char>(ligne[coupe]) & 0xC0) == 0x80) --coupe;
        r.append(ligne.substr(debut, coupe - debut));
        r += "\r\n ";
        debut = coupe;
        limite = 74; // the leading space counts
    }
    r.append(ligne.substr(debut));
    r += "\r\n";
    return r;
}

} // namespace

std::optional<Jour> lireJour(std::string_view t) {
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
    auto nombre = [&](size_t debut, size_t n) -> int {
        int v = 0;
        for (size_t i = debut; i < debut + n; ++i) {
            // The -1 falls below every lower bound tested after the parsing, so one bad character
            // refuses the whole date.
            if (t[i] < '0' || t[i] > '9') return -1;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    const int a = nombre(0, 4), m = nombre(5, 2), j = nombre(8, 2);
    // The month is checked before joursDuMois uses it as an index. 2023-02-29 stops at the last
    // test, 29 being more than 28.
    if (a < 1 || m < 1 || m > 12 || j < 1 || j > joursDuMois(a, m)) return std::nullopt;
    return Jour{a, m, j};
}

long joursDepuisEpoque(Jour j) { return versJours(j.annee, j.mois, j.jour); }
Jour decaler(Jour j, long jours) { return depuisJours(joursDepuisEpoque(j) + jours); }
Jour lendemain(Jour j) { return decaler(j, 1); }

std::string dateIcal(Jour j) {
    std::string t;
    for (auto [v, n] : {std::pair{j.annee, 4}, {j.mois, 2}, {j.jour, 2}}) {
        std::string chiffres = std::to_string(v);
        // Zeros fill each field to its width: 2024, 3, 5 gives 20240305. The max keeps a longer
        // number from asking for a negative count.
        t += std::string(static_cast<size_t>(std::max(0, n - static_cast<int>(chiffres.size()))), '0') + chiffres;
    }
    return t;
}

std::string planEncode(std::string_view id) {
    std::string r;
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto* s = reinterpret_cast<const uint8_t*>(id.data());
    const auto n = static_cast<int32_t>(id.size());
    for (int32_t i = 0; i < n;) {
        const int32_t debut = i;
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        // U8_NEXT gives a negative value for an ill-formed sequence; what was encoded so far is
        // dropped.
        if (c < 0) return std::string(id); // not UTF-8: the identifier as it is
        if (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) {
            r.append(id.substr(static_cast<size_t>(debut), static_cast<size_t>(i - debut)));
        } else {
            // Every byte of the character is written: a space becomes %20, a euro sign %E2%82%AC.
            // A slash becomes %2F, so it cannot end the host early.
            for (int32_t k = debut; k < i; ++k) {
                r += '%';
                r += hex[s[k] >> 4];
                r += hex[s[k] & 0xF];
            }
        }
    }
    return r;
}

std::string etiquetteAgenda(std::string_view plan, std::string_view cle) {
    // The key is kept as it is, except control characters: a line break in a key must not
    // end the calendar's line and begin another property.
    std::string r = "kavelo://" + planEncode(plan) + "/";
    for (unsigned char c : cle) {
        if (c < 0x20 || c == 0x7F) {
            static constexpr char hex[] = "0123456789ABCDEF";
            r += '%';
            r += hex[c >> 4];
            r += hex[c & 0xF];
        } else {
            r += static_cast<char>(c);
        }
    }
    return r;
}

std::vector<Etape> lireEtapes(const Valeur::Tableau& etapes) {
    std::vector<Etape> r;
    for (const Valeur& v : etapes) {
        if (!v.dictionnaire()) continue;
        const std::string* cle = v.texteDe("cle");
        const std::string* debut = v.texteDe("debut");
        const std::string* fin = v.texteDe("fin");
        if (!cle || !debut || !fin) continue;
        auto d = lireJour(*debut);
        auto f = lireJour(*fin);
        if (!d || !f) continue;
        // Days compare by year, then month, then day, so max raises an end that comes too early to
        // the start.
        Etape e{*cle, *d, std::max(*d, *f), {}, std::nullopt};
        const Valeur* fait = v.entree("fait");
        // Only a real boolean true marks the step done; a number or a text does not.
        const bool* estFait = fait ? std::get_if<bool>(&fait->v) : nullptr;
        const std::string* titre = v.texteDe("titre");
        // The key stands in for a title that is missing or not text; an empty title stays empty.
        e.titre = std::string(estFait && *estFait ? "✓ " : "") + (titre ? *titre : *cle);
        if (const std::string* notes = v.texteDe("notes")) e.notes = *notes;
        r.push_back(std::move(e));
    }
    return r;
}

Fenetre fenetreAgenda(Jour aujourdhui) { return {decaler(aujourdhui, -500), decaler(aujourdhui, 900)}; }

Changements synchroniser(std::string_view plan, const std::vector<Etape>& etapes,
                         const std::vector<Evenement>& existants, Fenetre fenetre) {
    // With an empty key the tag is just the plan's prefix. Steps and events are both cut after it,
    // so keys are compared in their encoded form.
    const std::string prefixe = etiquetteAgenda(plan, "");
    std::map<std::string, const Evenement*, std::less<>> connus;
    for (const Evenement& e : existants)
        if (e.url.size() >= prefixe.size() && e.url.compare(0, prefixe.size(), prefixe) == 0)
            connus[e.url.substr(prefixe.size())] = &e; // the later one wins

    Changements r;
    // One event per key: a key given twice takes the last of its steps.
    std::map<std::string, Evenement> voulus;
    // The map sorts by key; this list keeps the order in which keys first appear, for creations
    // and changes.
    std::vector<std::string> ordre;
    for (const Etape& s : etapes) {
        // The end is exclusive: a step from 5 to 7 March ends on 8 March.
        Evenement e{"", etiquetteAgenda(plan, s.cle), s.debut, lendemain(s.fin), s.titre, s.notes};
        const std::string cle = e.url.substr(prefixe.size());
        // Must come before the assignment below, which inserts the key. A repeated key keeps its
        // first place but takes its last content.
        if (!voulus.count(cle)) ordre.push_back(cle);
        voulus[cle] = std::move(e);
    }
    for (const std::string& cle : ordre) {
        Evenement& e = voulus[cle];
        auto k = connus.find(cle);
        if (k == connus.end()) {
            r.creer.push_back(std::move(e));
            continue;
        }
        // Equality includes the uid, so it is copied before comparing; otherwise every known event
        // would look changed. The store also finds the event to modify by it.
        e.uid = k->second->uid;
        if (!(e == *k->second)) r.modifier.push_back(std::move(e));
    }
    for (const auto& [cle, e] : connus) {
        // Moving events out above emptied values, not keys, so this test still holds.
        if (voulus.count(cle)) continue;
        // The window's last day is included but the event's end is not: an event ending exactly on
        // the window's first day lies outside.
        const bool dansFenetre = e->debut <= fenetre.fin && fenetre.debut < e->finExclusive;
        if (dansFenetre) r.supprimer.push_back(e->uid);
    }
    return r;
}

std::string veventIcal(const Evenement& e, std::string_view uid, std::string_view horodatage) {
    std::string r = "BEGIN:VEVENT\r\n";
    // The uid comes from the caller because an event still to create has an empty one.
    r += ligneIcal("UID:" + texteIcal(uid));
    r += ligneIcal("DTSTAMP:" + std::string(horodatage));
    r += ligneIcal("DTSTART;VALUE=DATE:" + dateIcal(e.debut));
    r += ligneIcal("DTEND;VALUE=DATE:" + dateIcal(e.finExclusive));
    r += ligneIcal("SUMMARY:" + texteIcal(e.titre));
    if (e.notes) r += ligneIcal("DESCRIPTION:" + texteIcal(*e.notes));
    // A URL is not iCalendar TEXT, so it is not escaped; the tag has already percent-encoded
    // control characters in the key.
    if (!e.url.empty()) r += ligneIcal("URL:" + e.url);
    r += "END:VEVENT\r\n";
    return r;
}

} // namespace kavelo
