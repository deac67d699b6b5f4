#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "valeur.h"

namespace kavelo {

// A day of the calendar, as the page and an all-day event give it.
struct Jour {
    int annee = 0;
    int mois = 0;
    int jour = 0;
    auto operator<=>(const Jour&) const = default;
};

// "yyyy-MM-dd" exactly, and a day that exists (no 2024-02-30, no 05/01/2024); nothing
// otherwise.
std::optional<Jour> lireJour(std::string_view texte);
// The day after, and a day some days away (negative: before).
Jour lendemain(Jour j);
Jour decaler(Jour j, long jours);
// Days since 1970-01-01.
long joursDepuisEpoque(Jour j);
// The iCalendar DATE form, "yyyymmdd".
std::string dateIcal(Jour j);

// The plan identifier with every character that is not a Unicode letter, mark or digit
// percent-encoded as its UTF-8 bytes; a text that is not UTF-8 stays as it is.
std::string planEncode(std::string_view id);
// The tag of every event the shell writes: "kavelo://" + encoded plan + "/" + step key.
std::string etiquetteAgenda(std::string_view plan, std::string_view cle);

// A step of a plan, read from the page's list.
struct Etape {
    std::string cle;
    Jour debut;
    Jour fin; // never before debut
    std::string titre; // "✓ " first when the step is done
    std::optional<std::string> notes;
};
// The steps that can be written, in the list's order: "cle", "debut" and "fin" strings,
// both dates real; others are skipped. A last day before the first becomes the first.
std::vector<Etape> lireEtapes(const Valeur::Tableau& etapes);

// An event of the application calendar as the shell reads and writes it.
struct Evenement {
    std::string uid; // the store's identity; empty for an event still to create
    std::string url; // empty when it has none
    Jour debut;
    Jour finExclusive; // the day after the last
    std::string titre;
    std::optional<std::string> notes;
    bool operator==(const Evenement&) const = default;
};

// The days a synchronisation looks at: 500 days back, 900 ahead.
struct Fenetre {
    Jour debut;
    Jour fin;
};
Fenetre fenetreAgenda(Jour aujourdhui);

// What one synchronisation of a plan changes in the application calendar.
struct Changements {
    std::vector<Evenement> creer;
    std::vector<Evenement> modifier; // only the fields above change; the rest of the event stays
    std::vector<std::string> supprimer; // uids
    bool vide() const { return creer.empty() && modifier.empty() && supprimer.empty(); }
};

// Mirrors a plan's steps onto the calendar's events. An event belongs to the plan when its
// tag's host is the encoded plan, and to a step by what follows the host; when two share a
// step, the later one is used and the other left alone. Events are matched whatever their
// dates, so that a step far in the past or the future never gains a second event; an
// event whose step is gone is removed only when it overlaps the window. An event already
// as the step says is not written again.
Changements synchroniser(std::string_view plan, const std::vector<Etape>& etapes,
                         const std::vector<Evenement>& existants, Fenetre fenetre);

// The iCalendar VEVENT of an event: UID, DTSTAMP, all-day DTSTART and DTEND, SUMMARY,
// DESCRIPTION, URL; text escaped and lines folded as RFC 5545 says, CRLF line ends.
std::string veventIcal(const Evenement& e, std::string_view uid, std::string_view horodatage);

} // namespace kavelo
