#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "valeur.h"

namespace kavelo {

namespace fs = std::filesystem;

// One message from the page, as the web process reported it.
struct Message {
    std::string nom;
    Valeur corps;
    bool cadrePrincipal = false; // posted by the main frame
    std::string url;             // the posting frame's URL, empty when it has none
};

// What the messages lead to. Each service Part implements its entry; the bridge only
// checks and routes.
class Services {
public:
    virtual ~Services() = default;
    virtual void ia(const Valeur& corps, const std::string& id) = 0;
    virtual void matiere(const Valeur& corps, const std::string& id, const std::string& cle) = 0;
    virtual void agenda(const Valeur& corps) = 0;
    virtual void icone(const Valeur& corps) = 0;
    virtual void plein(bool souhait) = 0;
    virtual void ouvrir() = 0;
    virtual void sauverEtat(std::string texte) = 0;
    virtual void journal(std::string_view ligne) = 0;
    virtual void copieImmediate(const std::optional<std::string>& texte) = 0;
    virtual void enregistrerFichier(const std::string& nom, const std::string& contenu, bool base64) = 0;
    virtual void pdf(const Valeur& corps) = 0;
    virtual void mail(const Valeur& corps) = 0;
    virtual bool impressionEnCours() const = 0;
};

// Whether a URL is a file inside the resource folder, symbolic links resolved on both
// sides; a sibling folder whose name merely begins the same way is outside.
bool estDansLApp(std::string_view url, const fs::path& ressources);

// The line the page's "journal" message writes: line breaks become spaces, at most 2000 characters.
std::string ligneDeLaPage(std::string_view texte);

// Checks where a message comes from and the shape of its body, then hands it to its
// service. A message that fails a check is dropped without a trace. Returns whether it
// was handed on (for tests).
// The message is taken by value so that a state text of hundreds of megabytes moves on
// to the store without a copy.
bool recevoir(Message message, const fs::path& ressources, Services& services);

} // namespace kavelo
