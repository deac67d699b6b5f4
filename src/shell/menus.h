#pragma once

#include <functional>
#include <map>
#include <string>

#include <gio/gio.h>

namespace kavelo {

// Whether a required update blocks the application (the update controller answers).
class Blocage {
public:
    virtual ~Blocage() = default;
    virtual bool bloque() const = 0;
};

// The menu bar in the interface language: the application menu "Kavelo", then File,
// Edit and View. Items name actions of the application ("app.…").
GMenu* construireMenuBarre();

// The keyboard shortcut of each action that has one, as GTK accelerators.
const std::map<std::string, std::string>& raccourcis();

// While an update blocks the application, the commands that would let the user work in
// the page are disabled; the others, backing up the desk first, stay available.
bool actionPermise(const std::string& action, bool bloque);

// Adds the actions to the map, each running its handler, and applies the blocking rule.
void installerActions(GActionMap* carte, const std::map<std::string, std::function<void()>>& gestionnaires);
void appliquerBlocage(GActionMap* carte, bool bloque);

} // namespace kavelo
