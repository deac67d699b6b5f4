// The web process side of the bridge. WebKitGTK gives the UI process no frame with a
// script message, so this extension defines window.webkit.messageHandlers.<name>.postMessage
// itself in every frame, bound to that frame, and sends each post to the UI process with
// the name, the body as JSON, whether the frame is the main frame and the frame's URI.
// It also cancels every file load outside the resource folder, since WebKitGTK cannot
// limit a file page's read access to one folder, and reads a large state for the page's
// start script from the folder the shell hands it in.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <webkit/webkit-web-process-extension.h>

#include "noms_messages.h"

namespace {

std::string gRessources; // real path of the resource folder, without a final "/"
std::string gPage;       // the folder the shell hands large states in

struct Liaison {
    GWeakRef page;
    WebKitFrame* cadre; // strong: the frame's URI is read at each post
    std::string nom;
};

void libererLiaison(gpointer p) {
    auto* l = static_cast<Liaison*>(p);
    g_weak_ref_clear(&l->page);
    g_object_unref(l->cadre);
    delete l;
}

void poster(JSCValue* corps, gpointer donnees) {
    auto* l = static_cast<Liaison*>(donnees);
    auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&l->page));
    if (!page) return;
    // JSON keeps every script value the page can post (text with any character, number,
    // boolean, object, array, null) and is read back exactly on the other side.
    char* json = (corps && !jsc_value_is_undefined(corps)) ? jsc_value_to_json(corps, 0) : nullptr;
    if (corps && !jsc_value_is_undefined(corps) && !json) {
        // Not representable (a function, a cyclic object): like a refused body, nothing is sent.
        g_object_unref(page);
        return;
    }
    const char* uri = webkit_frame_get_uri(l->cadre);
    const char* texte = json ? json : "null";
    if (g_utf8_validate(texte, -1, nullptr) && (!uri || g_utf8_validate(uri, -1, nullptr))) {
        GVariant* parametres = g_variant_new("(sssb)", l->nom.c_str(), texte, uri ? uri : "",
                                             webkit_frame_is_main_frame(l->cadre));
        webkit_web_page_send_message_to_view(page, webkit_user_message_new("kavelo.message", parametres), nullptr,
                                             nullptr, nullptr);
    }
    g_free(json);
    g_object_unref(page);
}

// A click on a link, reported from an isolated world just before WebKit asks the UI
// process to decide the navigation, so that it knows which frame the click came from.
void signalerClic(gpointer donnees) {
    auto* l = static_cast<Liaison*>(donnees);
    auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&l->page));
    if (!page) return;
    GVariant* parametres = g_variant_new("(b)", webkit_frame_is_main_frame(l->cadre));
    webkit_web_page_send_message_to_view(page, webkit_user_message_new("kavelo.clic", parametres), nullptr, nullptr,
                                         nullptr);
    g_object_unref(page);
}

WebKitScriptWorld* mondeIsole() {
    static WebKitScriptWorld* monde = webkit_script_world_new_with_name("kavelo");
    return monde;
}

void ecouterClics(WebKitWebPage* page, WebKitFrame* cadre) {
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(cadre, mondeIsole());
    auto* l = new Liaison{{}, WEBKIT_FRAME(g_object_ref(cadre)), "clic"};
    g_weak_ref_init(&l->page, page);
    JSCValue* fonction = jsc_value_new_function(ctx, nullptr, G_CALLBACK(signalerClic), l, libererLiaison,
                                                G_TYPE_NONE, 0);
    jsc_context_set_value(ctx, "__kaveloClic", fonction);
    g_object_unref(fonction);
    static const char script[] =
        "document.addEventListener('click', e => {"
        "  const t = e.target && e.target.closest ? e.target : (e.target && e.target.parentElement);"
        "  if (t && t.closest('a[href], area[href]')) __kaveloClic();"
        "}, true);";
    JSCValue* r = jsc_context_evaluate(ctx, script, -1);
    if (r) g_object_unref(r);
    g_object_unref(ctx);
}

void objetVide(JSCContext* ctx, JSCValue* parent, const char* nom, JSCValue** sortie) {
    *sortie = jsc_value_new_object(ctx, nullptr, nullptr);
    jsc_value_object_set_property(parent, nom, *sortie);
}

// The whole of a file of the page folder, named "etat-<n>.json" by the shell; nothing when
// it cannot be read.
std::optional<std::string> lireEtatDonne(const char* nom) {
    if (!nom || gPage.empty() || std::strncmp(nom, "etat-", 5) != 0) return std::nullopt;
    const char* n = nom + 5;
    while (*n >= '0' && *n <= '9') ++n;
    if (n == nom + 5 || std::strcmp(n, ".json") != 0) return std::nullopt;
    int fd = ::open((gPage + "/" + nom).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> texte;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        texte.emplace();
        texte->resize(static_cast<size_t>(st.st_size));
        size_t lu = 0;
        while (lu < texte->size()) {
            ssize_t r = ::read(fd, texte->data() + lu, texte->size() - lu);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            lu += static_cast<size_t>(r);
        }
        if (lu != texte->size()) texte.reset();
    }
    ::close(fd);
    return texte;
}

// __kaveloEtat(name): the state in the named file, as JSON.parse makes it. It serves the
// start script once, then leaves the page. When the file cannot be read the shell is told,
// so that it keeps the state on disk from the page's saves and loads the page again, and the
// script stops here: the page must not take an empty desk for the user's.
JSCValue* donnerEtat(GPtrArray* arguments, gpointer donnees) {
    auto* l = static_cast<Liaison*>(donnees);
    JSCContext* ctx = jsc_context_get_current();
    JSCValue* global = jsc_context_get_global_object(ctx);
    jsc_value_object_delete_property(global, "__kaveloEtat");
    g_object_unref(global);
    std::optional<std::string> texte;
    if (arguments->len == 1 && jsc_value_is_string(static_cast<JSCValue*>(arguments->pdata[0]))) {
        char* nom = jsc_value_to_string(static_cast<JSCValue*>(arguments->pdata[0]));
        texte = lireEtatDonne(nom);
        g_free(nom);
    }
    JSCValue* valeur = texte ? jsc_value_new_from_json(ctx, texte->c_str()) : nullptr;
    texte.reset();
    if (valeur) return valeur;
    if (auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&l->page))) {
        webkit_web_page_send_message_to_view(page, webkit_user_message_new("kavelo.etatManque", nullptr), nullptr,
                                             nullptr, nullptr);
        g_object_unref(page);
    }
    jsc_context_throw(ctx, "état non lu");
    return jsc_value_new_undefined(ctx);
}

// __kaveloDepart(load): the last words of the shell's start script, once the state is in
// place: the shell learns that this document holds the state of that load of its own, and
// only then takes its saves. It serves once, then leaves the page.
JSCValue* accuserDepart(GPtrArray* arguments, gpointer donnees) {
    auto* l = static_cast<Liaison*>(donnees);
    JSCContext* ctx = jsc_context_get_current();
    JSCValue* global = jsc_context_get_global_object(ctx);
    jsc_value_object_delete_property(global, "__kaveloDepart");
    g_object_unref(global);
    if (arguments->len != 1 || !jsc_value_is_string(static_cast<JSCValue*>(arguments->pdata[0])))
        return jsc_value_new_undefined(ctx);
    char* chargement = jsc_value_to_string(static_cast<JSCValue*>(arguments->pdata[0]));
    if (auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&l->page))) {
        webkit_web_page_send_message_to_view(
            page, webkit_user_message_new("kavelo.depart", g_variant_new("(s)", chargement)), nullptr, nullptr, nullptr);
        g_object_unref(page);
    }
    g_free(chargement);
    return jsc_value_new_undefined(ctx);
}

void offrirEtat(JSCContext* ctx, WebKitWebPage* page, WebKitFrame* cadre) {
    for (auto [nom, rappel] : {std::pair<const char*, GCallback>{"__kaveloEtat", G_CALLBACK(donnerEtat)},
                               {"__kaveloDepart", G_CALLBACK(accuserDepart)}}) {
        auto* l = new Liaison{{}, WEBKIT_FRAME(g_object_ref(cadre)), "etat"};
        g_weak_ref_init(&l->page, page);
        JSCValue* fonction = jsc_value_new_function_variadic(ctx, nom, rappel, l, libererLiaison, JSC_TYPE_VALUE);
        jsc_context_set_value(ctx, nom, fonction);
        g_object_unref(fonction);
    }
}

bool dansLesRessources(const char* uri);

void surFenetreVidee(WebKitScriptWorld* monde, WebKitWebPage* page, WebKitFrame* cadre, gpointer) {
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(cadre, monde);
    JSCValue* global = jsc_context_get_global_object(ctx);
    JSCValue* webkit = nullptr;
    JSCValue* gestionnaires = nullptr;
    objetVide(ctx, global, "webkit", &webkit);
    objetVide(ctx, webkit, "messageHandlers", &gestionnaires);
    for (const char* nom : kavelo::nomsMessages) {
        auto* l = new Liaison{{}, WEBKIT_FRAME(g_object_ref(cadre)), nom};
        g_weak_ref_init(&l->page, page);
        JSCValue* gestionnaire = nullptr;
        objetVide(ctx, gestionnaires, nom, &gestionnaire);
        JSCValue* fonction = jsc_value_new_function(ctx, "postMessage", G_CALLBACK(poster), l, libererLiaison,
                                                    G_TYPE_NONE, 1, JSC_TYPE_VALUE);
        jsc_value_object_set_property(gestionnaire, "postMessage", fonction);
        g_object_unref(fonction);
        g_object_unref(gestionnaire);
    }
    g_object_unref(gestionnaires);
    g_object_unref(webkit);
    g_object_unref(global);
    // Only the main frame runs the shell's start script, and only for the page of the resources.
    const char* uri = webkit_frame_get_uri(cadre);
    if (webkit_frame_is_main_frame(cadre) && uri && g_ascii_strncasecmp(uri, "file:", 5) == 0) {
        std::string sansSuite(uri);
        sansSuite = sansSuite.substr(0, sansSuite.find_first_of("?#"));
        if (dansLesRessources(sansSuite.c_str())) offrirEtat(ctx, page, cadre);
    }
    g_object_unref(ctx);
    ecouterClics(page, cadre);
}

bool dansLesRessources(const char* uri) {
    gchar* chemin = g_filename_from_uri(uri, nullptr, nullptr);
    if (!chemin) return false;
    char* reel = ::realpath(chemin, nullptr);
    g_free(chemin);
    if (!reel) return false;
    std::string r(reel);
    std::free(reel);
    return !gRessources.empty() && (r == gRessources || r.rfind(gRessources + "/", 0) == 0);
}

gboolean surRequete(WebKitWebPage*, WebKitURIRequest* requete, WebKitURIResponse*, gpointer) {
    const char* uri = webkit_uri_request_get_uri(requete);
    if (!uri || g_ascii_strncasecmp(uri, "file:", 5) != 0) return FALSE;
    std::string sansSuite(uri);
    sansSuite = sansSuite.substr(0, sansSuite.find_first_of("?#"));
    return dansLesRessources(sansSuite.c_str()) ? FALSE : TRUE; // TRUE cancels the load
}

void surPageCreee(WebKitWebProcessExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(surRequete), nullptr);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize_with_user_data(
    WebKitWebProcessExtension* extension, const GVariant* donnees) {
    auto* d = const_cast<GVariant*>(donnees);
    if (d && g_variant_is_of_type(d, G_VARIANT_TYPE("(ss)"))) {
        const char* ressources = nullptr;
        const char* page = nullptr;
        g_variant_get(d, "(&s&s)", &ressources, &page);
        gRessources = ressources;
        gPage = page;
    }
    g_signal_connect(extension, "page-created", G_CALLBACK(surPageCreee), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(surFenetreVidee),
                     nullptr);
}
