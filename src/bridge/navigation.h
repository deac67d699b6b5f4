#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavelo {

namespace fs = std::filesystem;

// The frame a navigation would load into. WebKitGTK tells new windows apart but not the
// main frame from an embedded one: such a navigation is "Inconnu".
enum class Cible { Principal, Embarque, Aucune, Inconnu };

enum class Decision { Autoriser, Annuler, AnnulerEtOuvrirDehors };

// Decides one navigation of the web view. clicLien: WebKit reports an activated link;
// sourcePrincipale: the click came from the main frame (as the web process reported it).
Decision deciderNavigation(std::string_view url, bool clicLien, bool sourcePrincipale, Cible cible,
                           const fs::path& ressources);

enum class Ouverture { Refuser, SansQuestion, Demander };

// A link on its way out: how it leaves, and the text that the launcher receives and the
// confirmation shows, which is the URL parser's own serialisation of it (empty when refused).
struct LienDehors {
    Ouverture ouverture = Ouverture::Refuser;
    std::string url;
};

// How a URL leaves the application: only http, https and mailto ever do, compared after
// parsing; mail links and trusted hosts (or their sub-domains) open without a question.
LienDehors evaluerOuverture(std::string_view url, const std::vector<std::string>& hotesDeConfiance);

// The URL as the confirmation shows it: at most 200 characters, then "…".
std::string texteConfirmation(std::string_view url);

// The trusted hosts of the build, a list separated by ";".
std::vector<std::string> hotesDeConfiance(std::string_view reglage);

// How WebKit says a navigation came about, as far as loading the page anew is concerned.
enum class TypeNavigation { Rechargement, Historique, Autre };

// Whether an allowed navigation that the page (or WebKit) started would load the page
// "tavero.html" anew: a reload, or a navigation or a step through the history to the page's
// own file (with a query or a fragment or not). Such a load must not run the start script
// of an earlier load, which holds the state of that time. A move to a fragment of the
// document being shown stays in that document and is not one.
bool rechargeLaPage(std::string_view url, TypeNavigation type, std::string_view urlCourante,
                    const fs::path& ressources);

} // namespace kavelo

namespace kavelo {

// Counts the page process's deaths so that a page that kills its process at every load does
// not make the shell reload it forever: three deaths within one minute stop the reloads
// until the user asks for one again.
class GardeArrets {
public:
    // Notes a death at that time; true when the page may be loaded again.
    bool noter(std::chrono::steady_clock::time_point quand);
    // The user asked for a reload: the count starts again.
    void oublier() { arrets_.clear(); }

    static constexpr int kArretsMax = 3;
    static constexpr std::chrono::seconds kFenetre{60};

private:
    std::vector<std::chrono::steady_clock::time_point> arrets_;
};

} // namespace kavelo
