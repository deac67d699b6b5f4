#include "impression_gtk.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "allegement.h"
#include "fichiers.h"
#include "fond_gtk.h"
#include "gobjet.h"

namespace kavelo {

namespace fs = std::filesystem;

namespace {

// GTK names its file printer with a translated text: it is looked up through GTK's own
// catalogue, so that it is found whatever the user's language.
const char* imprimanteFichier() { return g_dgettext("gtk40", "Print to File"); }

// One rendering, shared by the measuring script's answer, the print operation's signals
// and the time limit; whichever ends it first decides, the others find it ended.
struct Impression {
    fs::path cible;
    fs::path temporaire; // empty until the print operation starts
    std::function<void(bool)> fin;
    WebKitUserContentManager* contenu = nullptr;
    WebKitUserStyleSheet* zoom = nullptr;
    guint minuterie = 0;
    bool termine = false;
};
using ImpressionPartagee = std::shared_ptr<Impression>;

void conclure(const ImpressionPartagee& i, bool reussi);

void terminer(const ImpressionPartagee& i, bool reussi) {
    if (i->termine) {
        // WebKit ending a rendering already given up: its file is not wanted, and the
        // file printer may have created it again after it was removed.
        if (!i->temporaire.empty()) ::unlink(i->temporaire.c_str());
        return;
    }
    i->termine = true;
    if (i->minuterie) g_source_remove(i->minuterie);
    i->minuterie = 0;
    if (i->zoom) {
        webkit_user_content_manager_remove_style_sheet(i->contenu, i->zoom);
        webkit_user_style_sheet_unref(i->zoom);
        i->zoom = nullptr;
    }
    if (reussi) {
        // WebKit stores every photograph decoded, losslessly compressed, at full size: they
        // are re-encoded as JPEG on a worker thread before the file takes its name. A file
        // that cannot be compacted keeps WebKit's own form.
        // KAVELO_PDF_NON_COMPACTE keeps WebKit's form, for the tests that compare the two.
        static const bool compacter = !std::getenv("KAVELO_PDF_NON_COMPACTE");
        if (compacter) {
            enFond(
                [fichier = i->temporaire] { (void)compacterPdf(fichier); },
                [i] { conclure(i, true); });
            return;
        }
    }
    conclure(i, reussi);
}

// What a PDF used and freed (the dialog, the print operation, the images' buffers in the
// worker's arena) stays with glibc, in the middle of its heaps, where it is not given back
// by itself: without this, every PDF leaves some behind. Once no PDF has ended for two
// seconds, it goes back to the system, on a worker: the trim walks every arena, and the
// main thread has the window to serve.
void rendreMemoire() {
    static guint minuterie = 0;
    if (minuterie) g_source_remove(minuterie);
    minuterie = g_timeout_add_seconds(2, +[](gpointer) -> gboolean {
        minuterie = 0;
        enFond([] { ::malloc_trim(0); }, nullptr);
        return G_SOURCE_REMOVE;
    }, nullptr);
}

void conclure(const ImpressionPartagee& i, bool reussi) {
    if (reussi) {
        // The rendered file is made durable, then takes the chosen name in one step, with
        // the permissions an ordinary new file of the user would have.
        int fd = ::open(i->temporaire.c_str(), O_RDONLY | O_CLOEXEC);
        reussi = fd >= 0 && ::fchmod(fd, modeOrdinaire()) == 0 && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        reussi = reussi && fs::file_size(i->temporaire, ec) > 0 && !ec;
        reussi = reussi && ::rename(i->temporaire.c_str(), i->cible.c_str()) == 0;
        if (reussi) (void)synchroniserDossier(i->cible.parent_path());
    }
    if (!reussi && !i->temporaire.empty()) ::unlink(i->temporaire.c_str());
    // Taken out first: the callback may well start the next rendering.
    auto fin = std::move(i->fin);
    fin(reussi);
    rendreMemoire();
}

// A copy of the shared rendering for a GLib callback, freed with it (detruire…).
gpointer copie(const ImpressionPartagee& i) { return new ImpressionPartagee(i); }
const ImpressionPartagee& de(gpointer d) { return *static_cast<ImpressionPartagee*>(d); }

void imprimer(WebKitWebView* web, const ImpressionPartagee& i, Papier papier) {
    std::string modele = modeleProvisoireCache(i->cible.parent_path());
    int fd = ::mkostemp(modele.data(), O_CLOEXEC);
    if (fd < 0) {
        terminer(i, false);
        return;
    }
    ::close(fd);
    i->temporaire = modele;

    Objet<GtkPrintSettings> reglages(gtk_print_settings_new());
    gtk_print_settings_set_printer(reglages.get(), imprimanteFichier());
    gtk_print_settings_set(reglages.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    Chaine uri(g_filename_to_uri(modele.c_str(), nullptr, nullptr));
    gtk_print_settings_set(reglages.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, uri.get());

    // GTK turns the paper for landscape: a wide page is a turned upright paper, so that
    // the PDF's pages have exactly the requested width and height.
    bool large = papier.largeur > papier.hauteur;
    GtkPaperSize* taille = gtk_paper_size_new_custom("kavelo", "Kavelo", large ? papier.hauteur : papier.largeur,
                                                     large ? papier.largeur : papier.hauteur, GTK_UNIT_POINTS);
    Objet<GtkPageSetup> page(gtk_page_setup_new());
    gtk_page_setup_set_paper_size(page.get(), taille);
    gtk_page_setup_set_orientation(page.get(), large ? GTK_PAGE_ORIENTATION_LANDSCAPE : GTK_PAGE_ORIENTATION_PORTRAIT);
    gtk_page_setup_set_top_margin(page.get(), 0, GTK_UNIT_POINTS);
    gtk_page_setup_set_bottom_margin(page.get(), 0, GTK_UNIT_POINTS);
    gtk_page_setup_set_left_margin(page.get(), 0, GTK_UNIT_POINTS);
    gtk_page_setup_set_right_margin(page.get(), 0, GTK_UNIT_POINTS);
    gtk_paper_size_free(taille);

    // The operation's own reference is dropped by its "finished" handler.
    WebKitPrintOperation* operation = webkit_print_operation_new(web);
    webkit_print_operation_set_print_settings(operation, reglages.get());
    webkit_print_operation_set_page_setup(operation, page.get());
    g_signal_connect_data(operation, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError*, gpointer d) {
        terminer(de(d), false);
    }), copie(i), detruireClosure<ImpressionPartagee>, GConnectFlags(0));
    g_signal_connect_data(operation, "finished", G_CALLBACK(+[](WebKitPrintOperation* op, gpointer d) {
        // "failed" comes before "finished" when the printing failed.
        terminer(de(d), true);
        g_object_unref(op);
    }), copie(i), detruireClosure<ImpressionPartagee>, GConnectFlags(0));
    webkit_print_operation_print(operation);
}

} // namespace

ImprimeurPdfGtk::ImprimeurPdfGtk(WebKitWebView* web, std::chrono::milliseconds delai) : web_(web), delai_(delai) {}

std::chrono::milliseconds ImprimeurPdfGtk::delaiParDefaut() {
    return delaiEnvironnement("KAVELO_DELAI_IMPRESSION", std::chrono::minutes(2));
}

void ImprimeurPdfGtk::rendre(const fs::path& vers, Papier papier, std::function<void(bool)> fin) {
    auto i = std::make_shared<Impression>();
    i->cible = vers;
    i->fin = std::move(fin);
    i->contenu = webkit_web_view_get_user_content_manager(web_);
    // A page that never answers, or a print operation that never reports its end, must not
    // keep every later PDF waiting until the application restarts.
    i->minuterie = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delai_.count()),
        +[](gpointer d) -> gboolean {
            const auto& impression = de(d);
            impression->minuterie = 0;
            terminer(impression, false);
            return G_SOURCE_REMOVE;
        },
        copie(i), detruire<ImpressionPartagee>);

    // The width the content needs is measured at the paper's width, so that content wider
    // than the paper is zoomed down to fit instead of being cut; every page is printed
    // with a zoom that brings it to its true size. The root's own scroll width would be at
    // least the window's width, whatever the content: the body's, in standards mode, is
    // only what the content takes.
    const std::string mesure =
        "(() => { const h = document.documentElement, b = document.body; const avant = h.style.width; "
        "h.style.width = '" + std::to_string(static_cast<int>(largeurCss(papier))) + "px'; let l = h.offsetWidth; "
        "if (b && document.compatMode === 'CSS1Compat') "
        "l = Math.max(l, b.getBoundingClientRect().left + scrollX + b.clientLeft + b.scrollWidth); "
        "h.style.width = avant; return String(Math.ceil(l)); })()";
    struct Mesure {
        WebKitWebView* web;
        ImpressionPartagee impression;
        Papier papier;
    };
    webkit_web_view_evaluate_javascript(
        web_, mesure.c_str(), static_cast<gssize>(mesure.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer d) {
            std::unique_ptr<Mesure> m(static_cast<Mesure*>(d));
            double besoin = 0;
            {
                Objet<JSCValue> v(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr));
                if (v && jsc_value_is_string(v.get())) {
                    // Numbers cross into script and CSS in one form whatever the user's
                    // locale: the C library's own would write "0,26" on a French desktop.
                    besoin = g_ascii_strtod(Chaine(jsc_value_to_string(v.get())).get(), nullptr);
                }
            }
            if (m->impression->termine) return; // given up while the page did not answer
            char zoom[G_ASCII_DTOSTR_BUF_SIZE];
            g_ascii_dtostr(zoom, sizeof zoom, zoomImpression(m->papier, besoin));
            const std::string css = std::string("@media print { html { zoom: ") + zoom + " !important; } }";
            m->impression->zoom = webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
            webkit_user_content_manager_add_style_sheet(m->impression->contenu, m->impression->zoom);
            imprimer(m->web, m->impression, m->papier);
        },
        new Mesure{web_, i, papier});
}

} // namespace kavelo
