#include "fenetre.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "alertes_gtk.h"
#include "fichiers.h"
#include "gobjet.h"
#include "navigation.h"
#include "kavelo/config.h"

namespace kavelo {

namespace {

// Ctrl+Shift+I and Ctrl+Shift+D, GTK's keys for its inspector.
[[maybe_unused]] gboolean toucheDeDebogage(GtkEventControllerKey*, guint touche, guint, GdkModifierType etat, gpointer) {
    const auto modificateurs = etat & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_ALT_MASK | GDK_SUPER_MASK);
    const guint t = gdk_keyval_to_lower(touche);
    return modificateurs == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) && (t == GDK_KEY_i || t == GDK_KEY_d);
}

constexpr int kLargeur = 1500;
constexpr int kHauteur = 960;
constexpr const char* kGroupe = "tavero.test";

std::string texteDe(JSCValue* v) {
    GBytes* octets = jsc_value_to_string_as_bytes(v);
    gsize n = 0;
    auto* p = static_cast<const char*>(g_bytes_get_data(octets, &n));
    std::string s;
    // Room past the end for simdjson's padding: lireJson reads the text in place.
    s.reserve(n + 64);
    s.assign(p ? p : "", n);
    g_bytes_unref(octets);
    return s;
}

} // namespace

fs::path dossierExecutable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

fs::path dossierRessources() {
    fs::path local = dossierExecutable() / "resources";
    std::error_code ec;
    if (fs::is_directory(local, ec)) return local;
    fs::path installe = dossierExecutable() / KAVELO_BIN_VERS_DATA / "kavelo" / "resources";
    if (fs::is_directory(installe, ec)) return installe;
    return {};
}

fs::path dossierExtensions() {
    fs::path local = dossierExecutable() / "web-extensions";
    std::error_code ec;
    if (fs::is_directory(local, ec)) return fs::canonical(local, ec);
    fs::path installe = dossierExecutable() / KAVELO_BIN_VERS_LIB / "kavelo" / "web-extensions";
    if (fs::is_directory(installe, ec)) return fs::canonical(installe, ec);
    return installe;
}

GVariant* versGVariant(const Valeur& valeur) {
    if (auto b = valeur.booleen()) return g_variant_new_boolean(*b);
    if (auto n = valeur.nombre()) return g_variant_new_double(*n);
    if (auto s = valeur.texte()) {
        // GVariant texts are UTF-8; anything else reaches the page as an empty text.
        return g_variant_new_string(g_utf8_validate(s->data(), static_cast<gssize>(s->size()), nullptr) &&
                                            s->find('\0') == std::string::npos
                                        ? s->c_str()
                                        : "");
    }
    if (auto t = valeur.tableau()) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
        for (const auto& x : *t) g_variant_builder_add(&b, "v", versGVariant(x));
        return g_variant_builder_end(&b);
    }
    if (auto d = valeur.dictionnaire()) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        for (const auto& [k, x] : *d) g_variant_builder_add(&b, "{sv}", k.c_str(), versGVariant(x));
        return g_variant_builder_end(&b);
    }
    return g_variant_new_maybe(G_VARIANT_TYPE_VARIANT, nullptr); // null
}

FenetrePrincipale::FenetrePrincipale(GtkApplication* app, fs::path ressources, const fs::path& configuration,
                                     Rappels rappels)
    : ressources_(std::move(ressources)), fichierCadre_(configuration / "fenetre.ini"),
      rappels_(std::move(rappels)) {
    fenetre_ = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(fenetre_, "Kavelo");
    // A title bar widget that is never shown: the page draws up to the top edge, and the
    // window keeps its resize border.
    GtkWidget* barre = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_visible(barre, FALSE);
    gtk_window_set_titlebar(fenetre_, barre);
#ifdef NDEBUG
    // GTK opens its own inspector on Ctrl+Shift+I and Ctrl+Shift+D wherever the desktop
    // allows it, as Debian does by default: a debugging tool, through which the page's own
    // could be switched on, has no place in a build for users. The window keeps both keys.
    GtkEventController* debogage = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(debogage, GTK_PHASE_CAPTURE);
    g_signal_connect(debogage, "key-pressed", G_CALLBACK(toucheDeDebogage), nullptr);
    gtk_widget_add_controller(GTK_WIDGET(fenetre_), debogage);
#endif
    gtk_widget_set_size_request(GTK_WIDGET(fenetre_), 980, 620);

    int largeur = kLargeur, hauteur = kHauteur;
    bool maximisee = false;
    GKeyFile* cle = g_key_file_new();
    if (g_key_file_load_from_file(cle, fichierCadre_.c_str(), G_KEY_FILE_NONE, nullptr)) {
        Erreur e;
        int l = g_key_file_get_integer(cle, kGroupe, "largeur", e.sortie());
        if (!e && l >= 980) largeur = l;
        int h = g_key_file_get_integer(cle, kGroupe, "hauteur", e.sortie());
        if (!e && h >= 620) hauteur = h;
        maximisee = g_key_file_get_boolean(cle, kGroupe, "maximisee", nullptr);
    }
    g_key_file_unref(cle);
    gtk_window_set_default_size(fenetre_, largeur, hauteur);
    if (maximisee) gtk_window_maximize(fenetre_);

    {
        // Both are kept by the web view.
        Objet<WebKitUserContentManager> contenu(webkit_user_content_manager_new());
        Objet<WebKitSettings> reglages(webkit_settings_new());
        webkit_settings_set_media_playback_requires_user_gesture(reglages.get(), FALSE);
#ifdef NDEBUG
        webkit_settings_set_enable_developer_extras(reglages.get(), FALSE);
#endif
        web_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", contenu.get(), "settings",
                                            reglages.get(), nullptr));
        contenu_ = contenu.get();
    }
    GdkRGBA transparent = {0, 0, 0, 0};
    webkit_web_view_set_background_color(web_, &transparent);

    GtkWidget* superpose = gtk_overlay_new();
    gtk_overlay_set_child(GTK_OVERLAY(superpose), GTK_WIDGET(web_));
    // The drag strip: a drag moves the window, a double click maximizes it, and no click
    // there ever reaches the page.
    GtkWidget* poignee = gtk_window_handle_new();
    GtkWidget* surface = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(surface, -1, 36);
    gtk_window_handle_set_child(GTK_WINDOW_HANDLE(poignee), surface);
    gtk_widget_set_valign(poignee, GTK_ALIGN_START);
    gtk_widget_set_halign(poignee, GTK_ALIGN_FILL);
    gtk_overlay_add_overlay(GTK_OVERLAY(superpose), poignee);
    barreModele_ = gtk_progress_bar_new();
    gtk_widget_add_css_class(barreModele_, "kavelo-modele");
    gtk_widget_set_valign(barreModele_, GTK_ALIGN_START);
    gtk_widget_set_halign(barreModele_, GTK_ALIGN_FILL);
    gtk_widget_set_can_target(barreModele_, FALSE);
    gtk_widget_set_visible(barreModele_, FALSE);
    gtk_overlay_add_overlay(GTK_OVERLAY(superpose), barreModele_);
    avis_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_widget_add_css_class(avis_, "osd");
    gtk_widget_add_css_class(avis_, "kavelo-avis");
    gtk_widget_set_halign(avis_, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(avis_, GTK_ALIGN_END);
    gtk_widget_set_margin_bottom(avis_, 24);
    gtk_widget_set_can_target(avis_, FALSE);
    GtkWidget* roue = gtk_spinner_new();
    gtk_spinner_start(GTK_SPINNER(roue));
    texteAvis_ = gtk_label_new(nullptr);
    gtk_box_append(GTK_BOX(avis_), roue);
    gtk_box_append(GTK_BOX(avis_), texteAvis_);
    gtk_widget_set_visible(avis_, FALSE);
    gtk_overlay_add_overlay(GTK_OVERLAY(superpose), avis_);
    {
        Objet<GtkCssProvider> style(gtk_css_provider_new());
        gtk_css_provider_load_from_data(style.get(),
                                        ".kavelo-avis { padding: 10px 16px; border-radius: 10px; }"
                                        "progressbar.kavelo-modele, progressbar.kavelo-modele > trough,"
                                        " progressbar.kavelo-modele > trough > progress"
                                        " { min-height: 3px; margin: 0; border: none; border-radius: 0; }"
                                        "progressbar.kavelo-modele > trough { background: transparent; }",
                                        -1);
        gtk_style_context_add_provider_for_display(gtk_widget_get_display(GTK_WIDGET(fenetre_)),
                                                   GTK_STYLE_PROVIDER(style.get()),
                                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_window_set_child(fenetre_, superpose);

    // The window belongs to the application and the network session to the process: both
    // may outlive this object, so the handlers that carry its address go away with it.
    signauxFenetre_.garder(fenetre_, g_signal_connect(fenetre_, "close-request", G_CALLBACK(surFermeture), this));
    signauxFenetre_.garder(fenetre_,
                           g_signal_connect(fenetre_, "notify::fullscreened", G_CALLBACK(surPleinEcran), this));
    const auto web = [this](const char* signal, GCallback rappel) {
        signauxWeb_.garder(web_, g_signal_connect(web_, signal, rappel, this));
    };
    web("user-message-received", G_CALLBACK(surMessage));
    web("web-process-terminated", G_CALLBACK(surProcessusArrete));
    web("decide-policy", G_CALLBACK(surDecision));
    web("script-dialog", G_CALLBACK(surDialogue));
    web("run-file-chooser", G_CALLBACK(surChoixFichiers));
    web("context-menu", G_CALLBACK(surMenuContextuel));
    // A file reaches the user's disk only through the save dialogs of the shell.
    WebKitNetworkSession* session = webkit_web_view_get_network_session(web_);
    signauxSession_.garder(session,
                           g_signal_connect(session, "download-started", G_CALLBACK(surTelechargement), this));
}

void FenetrePrincipale::charger(const std::string& scriptDepart, const std::string& adresse) {
    if (ressources_.empty()) return;
    // A reload never runs an old start script.
    webkit_user_content_manager_remove_all_scripts(contenu_);
    WebKitUserScript* script =
        webkit_user_script_new(scriptDepart.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(contenu_, script);
    webkit_user_script_unref(script);
    Chaine uri(adresse.empty() ? g_filename_to_uri((ressources_ / "tavero.html").c_str(), nullptr, nullptr)
                               : g_strdup(adresse.c_str()));
    chargementDuShell_ = static_cast<bool>(uri);
    if (uri) webkit_web_view_load_uri(web_, uri.get());
}

void FenetrePrincipale::executer(std::string_view script) {
    webkit_web_view_evaluate_javascript(web_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void FenetrePrincipale::evaluer(std::string_view script, std::function<void(std::optional<std::string>)> suite) {
    auto* rappel = new std::function<void(std::optional<std::string>)>(std::move(suite));
    webkit_web_view_evaluate_javascript(
        web_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer donnees) {
            std::unique_ptr<std::function<void(std::optional<std::string>)>> f(
                static_cast<std::function<void(std::optional<std::string>)>*>(donnees));
            Erreur erreur;
            Objet<JSCValue> v(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, erreur.sortie()));
            std::optional<std::string> texte;
            if (v && jsc_value_is_string(v.get())) texte = texteDe(v.get());
            (*f)(std::move(texte));
        },
        rappel);
}

void FenetrePrincipale::appeler(std::string_view corps, const Valeur::Dictionnaire& arguments,
                                std::function<void(std::optional<Valeur>)> suite) {
    GVariant* args = versGVariant(Valeur{arguments});
    auto* rappel = suite ? new std::function<void(std::optional<Valeur>)>(std::move(suite)) : nullptr;
    std::string texte(corps);
    webkit_web_view_call_async_javascript_function(
        web_, texte.c_str(), static_cast<gssize>(texte.size()), args, nullptr, nullptr, nullptr,
        rappel ? +[](GObject* source, GAsyncResult* res, gpointer donnees) {
            std::unique_ptr<std::function<void(std::optional<Valeur>)>> f(
                static_cast<std::function<void(std::optional<Valeur>)>*>(donnees));
            Erreur erreur;
            Objet<JSCValue> v(
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, erreur.sortie()));
            std::optional<Valeur> r;
            if (v) {
                Chaine json(jsc_value_is_undefined(v.get()) ? nullptr : jsc_value_to_json(v.get(), 0));
                r = json ? lireJson(json.get()) : std::optional<Valeur>(Valeur{});
            }
            (*f)(std::move(r));
        }
               : nullptr,
        rappel);
}

bool FenetrePrincipale::pleinEcran() const { return gtk_window_is_fullscreen(fenetre_); }

void FenetrePrincipale::poserPleinEcran(bool plein) {
    if (plein) gtk_window_fullscreen(fenetre_);
    else gtk_window_unfullscreen(fenetre_);
}

void FenetrePrincipale::cacher() {
    garderCadre();
    gtk_widget_set_visible(GTK_WIDGET(fenetre_), FALSE);
}

void FenetrePrincipale::garderCadre() const {
    if (!gtk_widget_get_visible(GTK_WIDGET(fenetre_))) return;
    int largeur = 0, hauteur = 0;
    gtk_window_get_default_size(fenetre_, &largeur, &hauteur);
    GKeyFile* cle = g_key_file_new();
    g_key_file_set_integer(cle, kGroupe, "largeur", largeur);
    g_key_file_set_integer(cle, kGroupe, "hauteur", hauteur);
    g_key_file_set_boolean(cle, kGroupe, "maximisee", gtk_window_is_maximized(fenetre_));
    gsize n = 0;
    Chaine texte(g_key_file_to_data(cle, &n, nullptr));
    std::error_code ec;
    fs::create_directories(fichierCadre_.parent_path(), ec);
    (void)ecrireAtomique(fichierCadre_, std::string_view(texte.get(), n), 0600);
    g_key_file_unref(cle);
}

gboolean FenetrePrincipale::surFermeture(GtkWindow*, gpointer donnees) {
    auto* f = static_cast<FenetrePrincipale*>(donnees);
    return f->rappels_.fermetureDemandee && f->rappels_.fermetureDemandee() ? TRUE : FALSE;
}

gboolean FenetrePrincipale::surMessage(WebKitWebView*, WebKitUserMessage* message, gpointer donnees) {
    auto* f = static_cast<FenetrePrincipale*>(donnees);
    if (g_strcmp0(webkit_user_message_get_name(message), "kavelo.clic") == 0) {
        GVariant* p = webkit_user_message_get_parameters(message);
        if (p && g_variant_is_of_type(p, G_VARIANT_TYPE("(b)"))) {
            gboolean principal = FALSE;
            g_variant_get(p, "(b)", &principal);
            f->dernierClicPrincipal_ = principal != FALSE;
        }
        return TRUE;
    }
    if (g_strcmp0(webkit_user_message_get_name(message), "kavelo.depart") == 0) {
        GVariant* p = webkit_user_message_get_parameters(message);
        if (p && g_variant_is_of_type(p, G_VARIANT_TYPE("(s)")) && f->rappels_.departPasse) {
            const char* chargement = nullptr;
            g_variant_get(p, "(&s)", &chargement);
            f->rappels_.departPasse(chargement);
        }
        return TRUE;
    }
    if (g_strcmp0(webkit_user_message_get_name(message), "kavelo.etatManque") == 0) {
        if (f->rappels_.etatManque) f->rappels_.etatManque();
        return TRUE;
    }
    if (g_strcmp0(webkit_user_message_get_name(message), "kavelo.message") != 0) return FALSE;
    GVariant* p = webkit_user_message_get_parameters(message);
    if (!p || !g_variant_is_of_type(p, G_VARIANT_TYPE("(sssb)"))) return TRUE;
    const char *nom = nullptr, *corps = nullptr, *url = nullptr;
    gboolean principal = FALSE;
    g_variant_get(p, "(&s&s&sb)", &nom, &corps, &url, &principal);
    // The web process is not trusted: a body that does not read back as JSON is dropped. A
    // state that cannot be read (a lone surrogate that JSON.stringify never writes, for
    // instance) is refused as the store refuses one, with its log line.
    auto valeur = lireJson(corps);
    if (!valeur && g_strcmp0(nom, "sauver") == 0 && f->rappels_.journal)
        f->rappels_.journal("enregistrement refusé : ce n'est pas un état");
    if (!valeur || !f->rappels_.message) return TRUE;
    f->rappels_.message(Message{nom, std::move(*valeur), principal != FALSE, url});
    return TRUE;
}

void FenetrePrincipale::surProcessusArrete(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer donnees) {
    auto* f = static_cast<FenetrePrincipale*>(donnees);
    if (f->rappels_.processusArrete) f->rappels_.processusArrete();
}

// The start script holds the whole state as it was at this load, which may weigh hundreds
// of megabytes in this process: it is kept only until the page has run it. Every later load
// of the page goes through charger (the navigation decision sends the page's own reloads
// there), which gives it a new one.
void FenetrePrincipale::oublierScriptDepart() { webkit_user_content_manager_remove_all_scripts(contenu_); }

void FenetrePrincipale::surPleinEcran(GObject*, GParamSpec*, gpointer donnees) {
    auto* f = static_cast<FenetrePrincipale*>(donnees);
    bool plein = f->pleinEcran();
    if (f->etaitPlein_ && !plein && f->rappels_.pleinFini) f->rappels_.pleinFini();
    f->etaitPlein_ = plein;
}

gboolean FenetrePrincipale::surDecision(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer donnees) {
    auto* f = static_cast<FenetrePrincipale*>(donnees);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // What the web view cannot show would become a download, and a file that is not a
        // page (a link with "download" to a CSV, an image) would take the page's place in
        // the window: neither is loaded, and the page stays as it is.
        auto* reponse = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        bool montrable = webkit_response_policy_decision_is_mime_type_supported(reponse);
        if (montrable && webkit_response_policy_decision_is_main_frame_main_resource(reponse)) {
            const char* mime = webkit_uri_response_get_mime_type(webkit_response_policy_decision_get_response(reponse));
            montrable = g_strcmp0(mime, "text/html") == 0 || g_strcmp0(mime, "application/xhtml+xml") == 0;
        }
        if (!montrable) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE; // WebKit's own handling
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* requete = webkit_navigation_action_get_request(action);
    const char* uri = requete ? webkit_uri_request_get_uri(requete) : nullptr;
    bool clic = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    bool source = clic && f->dernierClicPrincipal_.value_or(false);
    if (clic) f->dernierClicPrincipal_.reset();
    Cible cible = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? Cible::Aucune : Cible::Inconnu;
    Decision d = deciderNavigation(uri ? uri : "", clic, source, cible, f->ressources_);
    if (d == Decision::Autoriser && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto genre = webkit_navigation_action_get_navigation_type(action);
        TypeNavigation t = genre == WEBKIT_NAVIGATION_TYPE_RELOAD         ? TypeNavigation::Rechargement
                           : genre == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD ? TypeNavigation::Historique
                                                                          : TypeNavigation::Autre;
        const char* courante = webkit_web_view_get_uri(f->web_);
        if (rechargeLaPage(uri, t, courante ? courante : "", f->ressources_)) {
            if (f->chargementDuShell_) {
                f->chargementDuShell_ = false;
            } else {
                // The start script of the last load holds the state of that time, and the
                // page may hold work not saved yet: the page is asked for its state and
                // loaded again by the shell, with the state on disk.
                webkit_policy_decision_ignore(decision);
                if (f->rappels_.rechargementDemande) f->rappels_.rechargementDemande(uri ? uri : "");
                return TRUE;
            }
        }
    }
    if (d == Decision::Autoriser) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (d == Decision::AnnulerEtOuvrirDehors && f->rappels_.ouvrirDehors) f->rappels_.ouvrirDehors(uri);
    return TRUE;
}

namespace {

bool gardeeDansLeMenu(WebKitContextMenuAction action) {
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
    case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
    case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
    case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE: return true;
    default: return false;
    }
}

void retirer(WebKitContextMenu* menu, const std::vector<WebKitContextMenuItem*>& items) {
    for (auto* item : items) webkit_context_menu_remove(menu, item);
}

} // namespace

void filtrerMenuContextuel(WebKitContextMenu* menu) {
    std::vector<WebKitContextMenuItem*> items;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
        if (!webkit_context_menu_item_is_separator(item) &&
            !gardeeDansLeMenu(webkit_context_menu_item_get_stock_action(item)))
            items.push_back(item);
    }
    retirer(menu, items);
    // Separators only between two groups that are still there.
    items.clear();
    bool apresSeparateur = true;
    WebKitContextMenuItem* dernier = nullptr;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
        bool separateur = webkit_context_menu_item_is_separator(item);
        if (separateur && apresSeparateur) {
            items.push_back(item);
            continue;
        }
        apresSeparateur = separateur;
        dernier = item;
    }
    if (dernier && webkit_context_menu_item_is_separator(dernier)) items.push_back(dernier);
    retirer(menu, items);
}

gboolean FenetrePrincipale::surMenuContextuel(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*,
                                             gpointer) {
    filtrerMenuContextuel(menu);
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE; // TRUE: no menu at all
}

void FenetrePrincipale::surTelechargement(WebKitNetworkSession*, WebKitDownload* telechargement, gpointer donnees) {
    auto* f = static_cast<FenetrePrincipale*>(donnees);
    WebKitURIRequest* requete = webkit_download_get_request(telechargement);
    const char* uri = requete ? webkit_uri_request_get_uri(requete) : nullptr;
    webkit_download_cancel(telechargement);
    if (f->rappels_.journal) f->rappels_.journal(std::string("téléchargement refusé : ") + (uri ? uri : ""));
}

gboolean FenetrePrincipale::surDialogue(WebKitWebView*, WebKitScriptDialog* dialogue, gpointer donnees) {
    auto* f = static_cast<FenetrePrincipale*>(donnees);
    WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialogue);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) {
        // No prompt: the page gets null. Leaving the page is never held up by a question.
        if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialogue, TRUE);
        return TRUE;
    }
    Alerte alerte;
    alerte.message = webkit_script_dialog_get_message(dialogue);
    alerte.boutons = type == WEBKIT_SCRIPT_DIALOG_ALERT ? std::vector<std::string>{"D’accord"}
                                                        : std::vector<std::string>{"Continuer", "Annuler"};
    // The page waits while the sheet is open; the dialog object lives until it is answered.
    webkit_script_dialog_ref(dialogue);
    AlertesGtk::feuille(f->fenetre_, alerte, GTK_MESSAGE_OTHER, [dialogue, type](int reponse) {
        if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialogue, reponse == 1000);
        webkit_script_dialog_close(dialogue);
        webkit_script_dialog_unref(dialogue);
    });
    return TRUE;
}

gboolean FenetrePrincipale::surChoixFichiers(WebKitWebView*, WebKitFileChooserRequest* requete, gpointer donnees) {
    auto* f = static_cast<FenetrePrincipale*>(donnees);
    GtkFileChooserNative* choix = gtk_file_chooser_native_new(nullptr, f->fenetre_, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                              nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(choix), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(choix),
                                         webkit_file_chooser_request_get_select_multiple(requete));
    if (!f->dossierDepart_.empty()) {
        Objet<GFile> depart(g_file_new_for_path(f->dossierDepart_.c_str()));
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(choix), depart.get(), nullptr);
    }
    g_object_ref(requete);
    g_signal_connect(choix, "response", G_CALLBACK(+[](GtkNativeDialog* d, int reponse, gpointer r) {
        auto* req = static_cast<WebKitFileChooserRequest*>(r);
        std::vector<std::string> chemins;
        if (reponse == GTK_RESPONSE_ACCEPT) {
            Objet<GListModel> fichiers(gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d)));
            for (guint i = 0; i < g_list_model_get_n_items(fichiers.get()); ++i) {
                Objet<GFile> fichier(static_cast<GFile*>(g_list_model_get_item(fichiers.get(), i)));
                if (Chaine chemin{g_file_get_path(fichier.get())}) chemins.emplace_back(chemin.get());
            }
        }
        if (chemins.empty()) {
            webkit_file_chooser_request_cancel(req);
        } else {
            std::vector<const char*> c;
            c.reserve(chemins.size() + 1);
            for (const auto& x : chemins) c.push_back(x.c_str());
            c.push_back(nullptr);
            webkit_file_chooser_request_select_files(req, c.data());
        }
        g_object_unref(req);
        g_object_unref(d);
    }), requete);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(choix));
    return TRUE;
}

void FenetrePrincipale::avis(const std::string& texte) {
    gtk_label_set_text(GTK_LABEL(texteAvis_), texte.c_str());
    gtk_widget_set_visible(avis_, !texte.empty());
}

void FenetrePrincipale::progressionModele(std::optional<double> fraction) {
    if (fraction && *fraction < 0) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(barreModele_));
    else if (fraction) gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(barreModele_), std::min(*fraction, 1.0));
    gtk_widget_set_visible(barreModele_, fraction.has_value());
}

} // namespace kavelo
