#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "export.h"
#include "mail.h"
#include "gobjet.h"
#include "pont.h"
#include "valeur.h"

namespace kavelo {

namespace fs = std::filesystem;

// The folder of the running program (the real file, links resolved).
fs::path dossierExecutable();
// Where the application finds its page and its web process extension: beside the real
// executable in the build tree, else in the installed data and library folders.
fs::path dossierRessources();
fs::path dossierExtensions();

// The main window: a hidden title bar, the web view filling it, and a 36 px drag strip
// laid over the top of the page. The window's size is kept between runs under "tavero.test".
class FenetrePrincipale final : public PageAppel, public AvisTravail {
public:
    struct Rappels {
        std::function<void(Message)> message;        // a message posted by the page
        std::function<void()> processusArrete;       // the page's process died
        std::function<bool()> fermetureDemandee;     // true: the close is handled by the caller
        std::function<void()> pleinFini;             // the window has left full screen
        std::function<void(std::string)> ouvrirDehors; // a link clicked in the main frame leaves
        // The page asked to be loaded anew (a reload, a step in the history, a navigation to
        // its own file): that navigation was cancelled, and the caller loads the page itself.
        std::function<void(const std::string&)> rechargementDemande; // the address asked for
        std::function<void(std::string)> journal; // a line for the activity log
        // The page has run the start script of a load, its state in place: the load's number.
        std::function<void(const std::string&)> departPasse;
        std::function<void()> etatManque;         // the start script could not read the state given
    };

    FenetrePrincipale(GtkApplication* app, fs::path ressources, const fs::path& configuration, Rappels rappels);
    FenetrePrincipale(const FenetrePrincipale&) = delete;
    FenetrePrincipale& operator=(const FenetrePrincipale&) = delete;

    GtkWindow* fenetre() const { return fenetre_; }
    WebKitWebView* web() const { return web_; }

    // Replaces the start script (document start, main frame only) and loads the page.
    // `adresse`: the page's own file as the page asked for it (a query, a fragment), else
    // the bare file.
    void charger(const std::string& scriptDepart, const std::string& adresse = {});
    // Removes the start script, once the page has run it: it holds the whole state.
    void oublierScriptDepart();

    // Script form: a fixed, guarded script whose result is ignored.
    void executer(std::string_view script);
    // The same when a value is awaited: the callback gets the text result, or nothing
    // when the result is not a text or the script failed.
    void evaluer(std::string_view script, std::function<void(std::optional<std::string>)> suite);
    // Call form: a guarded function body called with named arguments passed as values.
    void appeler(std::string_view corps, const Valeur::Dictionnaire& arguments,
                 std::function<void(std::optional<Valeur>)> suite);
    void appeler(std::string_view corps, const Valeur::Dictionnaire& arguments) override {
        appeler(corps, arguments, {});
    }

    // Where the page's file chooser opens.
    void poserDossierDepart(fs::path dossier) { dossierDepart_ = std::move(dossier); }

    // A small notice at the bottom of the window while long work runs (a spinner and the
    // text); an empty text takes it away. It never takes a click from the page.
    void avis(const std::string& texte) override;
    // A thin bar along the top of the window while the assistant's model downloads: the
    // fraction done, negative when the total is unknown (the bar pulses); no value hides
    // it. It never takes a click either.
    void progressionModele(std::optional<double> fraction);

    bool pleinEcran() const;
    void poserPleinEcran(bool plein);
    void cacher();
    void garderCadre() const;

private:
    static gboolean surFermeture(GtkWindow*, gpointer);
    static gboolean surMessage(WebKitWebView*, WebKitUserMessage*, gpointer);
    static void surProcessusArrete(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
    static void surPleinEcran(GObject*, GParamSpec*, gpointer);
    static gboolean surDecision(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static gboolean surDialogue(WebKitWebView*, WebKitScriptDialog*, gpointer);
    static gboolean surChoixFichiers(WebKitWebView*, WebKitFileChooserRequest*, gpointer);
    static gboolean surMenuContextuel(WebKitWebView*, WebKitContextMenu*, WebKitHitTestResult*, gpointer);
    static void surTelechargement(WebKitNetworkSession*, WebKitDownload*, gpointer);

    GtkWindow* fenetre_ = nullptr;          // owned by the application
    WebKitWebView* web_ = nullptr;          // owned by the window
    WebKitUserContentManager* contenu_ = nullptr; // owned by the web view
    GtkWidget* avis_ = nullptr;      // owned by the window
    GtkWidget* texteAvis_ = nullptr; // inside avis_
    GtkWidget* barreModele_ = nullptr; // owned by the window
    fs::path ressources_;
    fs::path fichierCadre_;
    Rappels rappels_;
    bool etaitPlein_ = false;
    fs::path dossierDepart_;
    // The frame of the last link click, as the web process reported it, until the
    // navigation it starts is decided.
    std::optional<bool> dernierClicPrincipal_;
    // Set by charger() until its navigation is decided: that load is the shell's own, and
    // it carries a start script made from the state on disk just now.
    bool chargementDuShell_ = false;
    // The start script waits in the content manager until the page says it has run it
    // (departPasse), and goes then, with the state it holds.
    // The handlers given this object's address, disconnected when it goes.
    Connexions signauxFenetre_;
    Connexions signauxWeb_;
    Connexions signauxSession_;
};

// Keeps in the web view's own right-click menu what a user edits text with (cut, copy,
// paste, select all, spelling, input methods, emoji) and drops navigation, new windows,
// downloads and the inspector, with the separators they leave behind.
void filtrerMenuContextuel(WebKitContextMenu* menu);

// Value conversions between the page's values and GVariant (call form arguments).
GVariant* versGVariant(const Valeur& valeur);

} // namespace kavelo
