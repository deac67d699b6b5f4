#pragma once

#include <functional>
#include <map>
#include <string>

#include <gio/gio.h>

#include "trilingue.h"

namespace kavelo {

// Whether a required update blocks the application (the update controller answers).
class Blocage {
public:
    virtual ~Blocage() = default;
    virtual bool bloque() const = 0;
};

// The commands of the menu bar, in its order. Each is one row of the table in menus.cpp,
// which gives its action's name, its labels, its shortcut and whether a blocking update
// disables it.
enum class Commande {
    apropos,
    rechercher,
    accueil,
    reglages,
    masquer,
    quitter,
    enregistrer,
    imprimer,
    dossierDonnees,
    dossierPdf,
    annuler,
    couper,
    copier,
    coller,
    toutSelectionner,
    recharger,
    pleinEcran,
};

// The menu bar in the given language: the application menu "Kavelo", then File, Edit and
// View. Items name actions of the application ("app.…").
GMenu* construireMenuBarre(Langue langue);

// The keyboard shortcut of each action that has one, as GTK accelerators.
const std::map<std::string, std::string>& raccourcis();

// While an update blocks the application, the commands that would let the user work in
// the page are disabled; the others, backing up the desk first, stay available.
bool actionPermise(const std::string& action, bool bloque);

// Adds an action for every command to the map, each calling the handler with its command,
// and applies the blocking rule.
void installerActions(GActionMap* carte, const std::function<void(Commande)>& gestionnaire);
void appliquerBlocage(GActionMap* carte, bool bloque);

} // namespace kavelo
