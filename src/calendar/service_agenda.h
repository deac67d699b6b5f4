#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "agenda.h"
#include "journal.h"
#include "ports.h"
#include "valeur.h"

namespace kavelo {

// The application calendar in the user's calendar service, reached asynchronously. Each
// call answers exactly once, on the main thread.
class MagasinAgenda {
public:
    struct Lecture {
        bool joignable = false;  // the calendar service answered
        bool calendrier = false; // a writable "Kavelo" calendar was found or made
        std::vector<Evenement> evenements;
        // Why not: the reason the service is unreachable, or the whole log line when the
        // calendar could not be found, made or read.
        std::string erreur;
    };
    virtual ~MagasinAgenda() = default;
    // Finds or creates the calendar and reads all of its events.
    virtual void lire(std::function<void(Lecture)> fin) = 0;
    // Writes what a synchronisation changes; the descriptions of what failed.
    virtual void ecrire(const Changements& changements, std::function<void(std::vector<std::string>)> fin) = 0;
};

// The message "agenda": each plan's steps mirrored into the application calendar, one
// message after the other. When the calendar service cannot be reached, the page is told
// (its refusal function) at every message, and the log says why once until it answers
// again.
class ServiceAgenda {
public:
    ServiceAgenda(MagasinAgenda& magasin, Page& page, const Journal& journal, std::function<Jour()> aujourdhui)
        : magasin_(magasin), page_(page), journal_(journal), aujourdhui_(std::move(aujourdhui)) {}

    void agenda(const Valeur& corps);

private:
    struct Demande {
        std::string plan;
        std::vector<Etape> etapes;
    };
    void suivante();
    void agendaEcrire(const Demande& d, const MagasinAgenda::Lecture& lecture);

    MagasinAgenda& magasin_;
    Page& page_;
    const Journal& journal_;
    std::function<Jour()> aujourdhui_;
    std::deque<Demande> file_;
    bool enCours_ = false;
    bool refusDit_ = false;
};

} // namespace kavelo
