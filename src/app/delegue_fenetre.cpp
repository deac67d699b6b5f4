// The main window, the web view and loading the page.

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "delegue.h"
#include "etat.h"
#include "kavelo/config.h"

namespace kavelo {

namespace {

// The web context is set up once, before the first web view: the extension folder and
// the resource folder must be visible inside WebKit's sandbox.
// The folder where a large state is handed to the page is visible there too, read only.
void preparerContexte(const fs::path& ressources, const fs::path& page) {
    WebKitWebContext* ctx = webkit_web_context_get_default();
    static std::string extensions = dossierExtensions().string();
    static std::string dossier;
    static std::string dossierPage;
    std::error_code ec;
    dossier = ressources.empty() ? std::string() : fs::canonical(ressources, ec).string();
    dossierPage = fs::canonical(page, ec).string();
    if (ec) dossierPage.clear();
    g_signal_connect(ctx, "initialize-web-process-extensions",
                     G_CALLBACK(+[](WebKitWebContext* c, gpointer) {
                         webkit_web_context_set_web_process_extensions_directory(c, extensions.c_str());
                         webkit_web_context_set_web_process_extensions_initialization_user_data(
                             c, g_variant_new("(ss)", dossier.c_str(), dossierPage.c_str()));
                     }),
                     nullptr);
    webkit_web_context_add_path_to_sandbox(ctx, extensions.c_str(), TRUE);
    if (!dossier.empty()) webkit_web_context_add_path_to_sandbox(ctx, dossier.c_str(), TRUE);
    if (!dossierPage.empty()) webkit_web_context_add_path_to_sandbox(ctx, dossierPage.c_str(), TRUE);
}

} // namespace

const std::string& Delegue::versionApp() {
    static const std::string version = [] {
        std::string source = KAVELO_VERSION_COURTE;
        if (source.empty()) source = KAVELO_VERSION_BUILD;
        icu::UnicodeString u = icu::UnicodeString::fromUTF8(source);
        icu::UnicodeString garde;
        for (int32_t i = 0; i < u.length() && garde.countChar32() < 20;) {
            UChar32 c = u.char32At(i);
            i += U16_LENGTH(c);
            auto type = u_charType(c);
            if (c == '.' || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER)
                garde.append(c);
        }
        std::string r;
        garde.toUTF8String(r);
        return r;
    }();
    return version;
}

std::string Delegue::avantEtat() {
    return "window.__versionApp = " + litteralJS(versionApp()).value_or("\"\"") + ";";
}

std::string Delegue::scriptDepart() { return depot_.scriptEtat(avantEtat()); }

void Delegue::construireFenetre() {
    ressources_ = dossierRessources();
    preparerContexte(ressources_, depot_.dossierPage());
    fs::path configuration = fs::path(g_get_user_config_dir()) / "kavelo";
    FenetrePrincipale::Rappels rappels;
    rappels.message = [this](Message m) { recevoirMessage(std::move(m)); };
    rappels.processusArrete = [this] { webViewWebContentProcessDidTerminate(); };
    rappels.fermetureDemandee = [this] { return windowShouldClose(); };
    rappels.pleinFini = [this] { windowDidExitFullScreen(); };
    rappels.ouvrirDehors = [this](const std::string& url) { ouvrirDehors(url); };
    rappels.rechargementDemande = [this](const std::string& adresse) { recharger(adresse); };
    rappels.journal = [this](const std::string& ligne) { journal(ligne); };
    rappels.departPasse = [this](const std::string& chargement) {
        // An earlier load's page, superseded since: its start script is gone already.
        if (chargement != std::to_string(chargement_)) return;
        etatRecu_ = true;
        if (fenetre) fenetre->oublierScriptDepart();
        depot_.oublierPage();
    };
    rappels.etatManque = [this] {
        // Only while a state is handed over; the page itself cannot ask for a reload this way.
        if (depot_.pageSansEtat()) charger();
    };
    fenetre = std::make_unique<FenetrePrincipale>(app_, ressources_, configuration, std::move(rappels));
    fenetre->poserDossierDepart(dossiers_.dossierPdf());
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(fenetre->fenetre()), TRUE);
}

void Delegue::charger(const std::string& adresse) {
    if (!fenetre) return;
    // Until the page of this load says it holds its state, what it or the page before it
    // asks to save is refused: a page that got no state would save an empty desk.
    ++chargement_;
    etatRecu_ = false;
    fenetre->charger(scriptDepart() + "\n;window.__kaveloDepart && __kaveloDepart(\"" + std::to_string(chargement_) +
                         "\");",
                     adresse);
}

void Delegue::sauverEtat(std::string texte) {
    if (!etatRecu_) {
        journal("enregistrement refusé : la page n’a pas reçu son état");
        return;
    }
    depot_.sauverEtat(std::move(texte));
}

void Delegue::copieImmediate(const std::optional<std::string>& texte) {
    // A page without its state has nothing of the user's to give: the file on disk is copied.
    depot_.copieImmediate(etatRecu_ ? texte : std::nullopt);
}

void Delegue::recharger(const std::string& adresse) {
    // Requests that come while the page is being asked for its state make one reload, to
    // the address of the last.
    adresseRechargement_ = adresse;
    if (rechargementEnCours_) return;
    rechargementEnCours_ = true;
    viderSauvegarde([this] {
        rechargementEnCours_ = false;
        charger(std::exchange(adresseRechargement_, {}));
    });
}

void Delegue::webViewWebContentProcessDidTerminate() {
    // A page that kills its process at every load would be reloaded forever, burning a
    // core: after a few deaths in a row the user decides. The state on disk is not touched.
    if (!gardeArrets_.noter(std::chrono::steady_clock::now())) {
        journal("processus web arrêté trois fois en une minute, rechargement suspendu");
        AlertesGtk::feuille(fenetre ? fenetre->fenetre() : nullptr,
                            {"La page s’arrête sans cesse.",
                             "Kavelo a cessé de la recharger. Vos données enregistrées sont intactes sur le disque.",
                             {"Recharger", "Quitter"}},
                            GTK_MESSAGE_WARNING, [this](int reponse) {
                                if (reponse == 1000) {
                                    gardeArrets_.oublier();
                                    charger();
                                } else {
                                    applicationShouldTerminate();
                                }
                            });
        return;
    }
    // No flush: the page is gone, and it comes back with the state last saved on disk.
    journal("processus web arrêté, rechargement depuis le disque");
    charger();
}

void Delegue::executer(std::string_view script) {
    if (fenetre) fenetre->executer(script);
}

} // namespace kavelo
