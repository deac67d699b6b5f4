#include "mises_a_jour_gtk.h"

#include <cstring>

#include "fenetre.h"
#include "fond_gtk.h"
#include "gobjet.h"
#include "installation.h"
#include "kavelo/config.h"

namespace kavelo {

namespace {

constexpr const char* kStyleVoile = R"(
.kavelo-voile { background-color: #f5f5f7; color: #1d1d1f; }
.kavelo-voile .kavelo-titre { font-size: 22pt; font-weight: 600; color: #1d1d1f; }
.kavelo-voile .kavelo-explication { font-size: 14pt; color: rgba(0, 0, 0, 0.55); }
.kavelo-voile button.kavelo-bouton { font-size: 11pt; padding: 6px 18px; min-height: 28px; color: #1d1d1f;
  background: #ffffff; border: 1px solid rgba(0, 0, 0, 0.18); box-shadow: none; }
.kavelo-voile button.kavelo-bouton:hover { background: #f0f0f2; }
.kavelo-voile button.kavelo-bouton.suggested-action { color: #ffffff; background: #0a64d8; border-color: #0a64d8; }
.kavelo-voile button.kavelo-lien { color: #0a64d8; background: none; border: none; box-shadow: none; }
)";

void poserStyle(GtkWidget* w) {
    static bool pose = false;
    if (pose) return;
    pose = true;
    Objet<GtkCssProvider> style(gtk_css_provider_new());
    gtk_css_provider_load_from_data(style.get(), kStyleVoile, -1);
    gtk_style_context_add_provider_for_display(gtk_widget_get_display(w), GTK_STYLE_PROVIDER(style.get()),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GtkWidget* bouton(const char* titre, const char* classe) {
    GtkWidget* b = gtk_button_new_with_label(titre);
    gtk_widget_add_css_class(b, classe);
    return b;
}

gboolean surTouche(GtkEventControllerKey*, guint touche, guint, GdkModifierType etat, gpointer d) {
    auto* v = static_cast<VoileGtk*>(d);
    const auto modificateurs = etat & (GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK | GDK_META_MASK);
    // The menus' shortcuts still work.
    if (modificateurs) return FALSE;
    if (touche == GDK_KEY_Return || touche == GDK_KEY_KP_Enter || touche == GDK_KEY_ISO_Enter) {
        v->clicInstaller();
        return TRUE;
    }
    // Moving between the veil's buttons and pressing them.
    if (touche == GDK_KEY_Tab || touche == GDK_KEY_ISO_Left_Tab || touche == GDK_KEY_space ||
        touche == GDK_KEY_Left || touche == GDK_KEY_Right)
        return FALSE;
    return TRUE;
}

gboolean surDefilement(GtkEventControllerScroll*, double, double, gpointer) { return TRUE; }

void surClicDroit(GtkGestureClick* geste, int, double, double, gpointer) {
    gtk_gesture_set_state(GTK_GESTURE(geste), GTK_EVENT_SEQUENCE_CLAIMED);
}

GtkWidget* pageDe(GtkOverlay* o) { return o ? gtk_overlay_get_child(o) : nullptr; }

} // namespace

VoileGtk::VoileGtk(GtkWindow* fenetre, Langue langue, std::string pageTelechargement, std::string hote)
    : langue_(langue), page_(std::move(pageTelechargement)), hote_(std::move(hote)) {
    g_weak_ref_init(&fenetre_, fenetre);
    g_weak_ref_init(&voile_, nullptr);
}

VoileGtk::~VoileGtk() {
    retirerVoile();
    g_weak_ref_clear(&fenetre_);
    g_weak_ref_clear(&voile_);
}

GtkOverlay* VoileGtk::superposition() const {
    Objet<GtkWindow> f(static_cast<GtkWindow*>(g_weak_ref_get(const_cast<GWeakRef*>(&fenetre_))));
    if (!f) return nullptr;
    GtkWidget* enfant = gtk_window_get_child(f.get());
    return enfant && GTK_IS_OVERLAY(enfant) ? GTK_OVERLAY(enfant) : nullptr;
}

bool VoileGtk::presente() const { return superposition() != nullptr; }

GtkWidget* VoileGtk::widget() const {
    Objet<GtkWidget> v(static_cast<GtkWidget*>(g_weak_ref_get(const_cast<GWeakRef*>(&voile_))));
    return v.get(); // still held by its overlay
}

void VoileGtk::poserVoile(std::function<void()> installer, std::function<void()> sauvegarder) {
    GtkOverlay* o = superposition();
    if (!o || widget()) return;
    installer_ = std::move(installer);
    sauvegarder_ = std::move(sauvegarder);
    poserStyle(GTK_WIDGET(o));

    // The handle gives the window's own drag and double-click behaviour.
    GtkWidget* voile = gtk_window_handle_new();
    gtk_widget_add_css_class(voile, "kavelo-voile");
    gtk_widget_set_halign(voile, GTK_ALIGN_FILL);
    gtk_widget_set_valign(voile, GTK_ALIGN_FILL);
    gtk_widget_set_hexpand(voile, TRUE);
    gtk_widget_set_vexpand(voile, TRUE);

    GtkWidget* colonne = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
    gtk_widget_set_halign(colonne, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(colonne, GTK_ALIGN_CENTER);

    GtkWidget* titre = gtk_label_new(
        L(langue_, "Une mise à jour de Kavelo est nécessaire", "A Kavelo update is required", "Ein Kavelo-Update ist nötig"));
    gtk_widget_add_css_class(titre, "kavelo-titre");
    gtk_label_set_justify(GTK_LABEL(titre), GTK_JUSTIFY_CENTER);

    // Where the data stays is said of the user's computer, whatever it is.
    GtkWidget* explication = gtk_label_new(L(
        langue_,
        "Installez-la pour continuer : une connexion internet est nécessaire le temps du téléchargement. Vos données "
        "restent sur votre ordinateur, rien n’est effacé.",
        "Install it to continue: an internet connection is needed while it downloads. Your data stays on your "
        "computer; nothing is deleted.",
        "Installiere es, um weiterzumachen: Für den Download brauchst du eine Internetverbindung. Deine Daten bleiben "
        "auf deinem Computer, nichts wird gelöscht."));
    gtk_widget_add_css_class(explication, "kavelo-explication");
    gtk_label_set_wrap(GTK_LABEL(explication), TRUE);
    gtk_label_set_justify(GTK_LABEL(explication), GTK_JUSTIFY_CENTER);
    gtk_widget_set_size_request(explication, 440, -1);
    gtk_widget_set_halign(explication, GTK_ALIGN_CENTER);
    // 26 points between the explanation and the buttons: 18 of spacing and 8 more.
    gtk_widget_set_margin_bottom(explication, 8);

    GtkWidget* rangee = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_widget_set_halign(rangee, GTK_ALIGN_CENTER);
    GtkWidget* quitter = bouton(L(langue_, "Quitter", "Quit", "Beenden"), "kavelo-bouton");
    GtkWidget* sauver = bouton(L(langue_, "Sauvegarder mon bureau…", "Back up my desk…", "Schreibtisch sichern…"),
                               "kavelo-bouton");
    boutonInstaller_ =
        bouton(L(langue_, "Installer la mise à jour", "Install the update", "Update installieren"), "kavelo-bouton");
    gtk_widget_add_css_class(boutonInstaller_, "suggested-action");
    gtk_box_append(GTK_BOX(rangee), quitter);
    gtk_box_append(GTK_BOX(rangee), sauver);
    gtk_box_append(GTK_BOX(rangee), boutonInstaller_);
    g_signal_connect(quitter, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer) {
        // The application's Quit, with its flush of the page's state.
        gtk_widget_activate_action(GTK_WIDGET(b), "app.quitter", nullptr);
    }), nullptr);
    g_signal_connect(sauver, "clicked",
                     G_CALLBACK(+[](GtkButton*, gpointer d) { static_cast<VoileGtk*>(d)->clicSauver(); }), this);
    g_signal_connect(boutonInstaller_, "clicked",
                     G_CALLBACK(+[](GtkButton*, gpointer d) { static_cast<VoileGtk*>(d)->clicInstaller(); }), this);

    const std::string lien =
        std::string(L(langue_, "L’installation n’aboutit pas ? Retéléchargez Kavelo sur ",
                      "Installation not working? Download Kavelo again from ",
                      "Die Installation klappt nicht? Lade Kavelo erneut von ")) +
        hote_;
    secours_ = bouton(lien.c_str(), "kavelo-lien");
    gtk_button_set_has_frame(GTK_BUTTON(secours_), FALSE);
    gtk_widget_set_halign(secours_, GTK_ALIGN_CENTER);
    gtk_widget_set_visible(secours_, FALSE);
    g_signal_connect(secours_, "clicked",
                     G_CALLBACK(+[](GtkButton*, gpointer d) { static_cast<VoileGtk*>(d)->clicSecours(); }), this);

    gtk_box_append(GTK_BOX(colonne), titre);
    gtk_box_append(GTK_BOX(colonne), explication);
    gtk_box_append(GTK_BOX(colonne), rangee);
    gtk_box_append(GTK_BOX(colonne), secours_);
    gtk_window_handle_set_child(GTK_WINDOW_HANDLE(voile), colonne);

    // Keys, wheel and right clicks stop at the veil.
    GtkEventController* touches = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(touches, GTK_PHASE_CAPTURE);
    g_signal_connect(touches, "key-pressed", G_CALLBACK(surTouche), this);
    gtk_widget_add_controller(voile, touches);
    GtkEventController* defilement = gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_BOTH_AXES);
    gtk_event_controller_set_propagation_phase(defilement, GTK_PHASE_CAPTURE);
    g_signal_connect(defilement, "scroll", G_CALLBACK(surDefilement), nullptr);
    gtk_widget_add_controller(voile, defilement);
    GtkGesture* droit = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(droit), GDK_BUTTON_SECONDARY);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(droit), GTK_PHASE_CAPTURE);
    g_signal_connect(droit, "pressed", G_CALLBACK(surClicDroit), nullptr);
    gtk_widget_add_controller(voile, GTK_EVENT_CONTROLLER(droit));

    // The page takes no input at all while the veil is up, even through the keyboard focus.
    if (GtkWidget* page = pageDe(o)) gtk_widget_set_sensitive(page, FALSE);
    gtk_overlay_add_overlay(o, voile);
    g_weak_ref_set(&voile_, voile);
    gtk_widget_grab_focus(boutonInstaller_);
}

void VoileGtk::retirerVoile() {
    GtkWidget* voile = widget();
    GtkOverlay* o = superposition();
    if (voile && o && gtk_widget_get_parent(voile) == GTK_WIDGET(o)) {
        gtk_overlay_remove_overlay(o, voile);
        if (GtkWidget* page = pageDe(o)) gtk_widget_set_sensitive(page, TRUE);
    }
    g_weak_ref_set(&voile_, nullptr);
    installer_ = {};
    sauvegarder_ = {};
}

void VoileGtk::montrerSecours() {
    if (widget()) gtk_widget_set_visible(secours_, TRUE);
}

void VoileGtk::clicInstaller() {
    if (installer_) installer_();
}

void VoileGtk::clicSauver() {
    if (sauvegarder_) sauvegarder_();
}

void VoileGtk::clicSecours() {
    g_app_info_launch_default_for_uri_async(page_.c_str(), nullptr, nullptr, nullptr, nullptr);
}

// ---- The updater's window ----

FenetreMiseAJourGtk::FenetreMiseAJourGtk(GtkWindow* parent) {
    fenetre_ = GTK_WINDOW(gtk_window_new());
    g_object_ref_sink(fenetre_);
    gtk_window_set_title(fenetre_, "Mise à jour de Kavelo");
    gtk_window_set_default_size(fenetre_, 520, -1);
    gtk_window_set_hide_on_close(fenetre_, TRUE);
    if (parent) gtk_window_set_transient_for(fenetre_, parent);

    GtkWidget* boite = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_start(boite, 20);
    gtk_widget_set_margin_end(boite, 20);
    gtk_widget_set_margin_top(boite, 18);
    gtk_widget_set_margin_bottom(boite, 18);
    titre_ = gtk_label_new(nullptr);
    gtk_widget_add_css_class(titre_, "title-3");
    gtk_label_set_xalign(GTK_LABEL(titre_), 0);
    texte_ = gtk_label_new(nullptr);
    gtk_label_set_wrap(GTK_LABEL(texte_), TRUE);
    gtk_label_set_xalign(GTK_LABEL(texte_), 0);
    notes_ = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(notes_), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(notes_), GTK_WRAP_WORD_CHAR);
    defilement_ = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(defilement_), notes_);
    gtk_widget_set_size_request(defilement_, -1, 180);
    barre_ = gtk_progress_bar_new();
    gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(barre_), TRUE);
    GtkWidget* rangee = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_widget_set_halign(rangee, GTK_ALIGN_END);
    fermerBouton_ = gtk_button_new_with_label("Annuler");
    installerBouton_ = gtk_button_new_with_label("Installer et relancer");
    gtk_widget_add_css_class(installerBouton_, "suggested-action");
    gtk_box_append(GTK_BOX(rangee), fermerBouton_);
    gtk_box_append(GTK_BOX(rangee), installerBouton_);
    gtk_box_append(GTK_BOX(boite), titre_);
    gtk_box_append(GTK_BOX(boite), texte_);
    gtk_box_append(GTK_BOX(boite), defilement_);
    gtk_box_append(GTK_BOX(boite), barre_);
    gtk_box_append(GTK_BOX(boite), rangee);
    gtk_window_set_child(fenetre_, boite);
    gtk_window_set_default_widget(fenetre_, installerBouton_);

    g_signal_connect(installerBouton_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
        auto* f = static_cast<FenetreMiseAJourGtk*>(d);
        if (f->installer_) f->installer_();
    }), this);
    g_signal_connect(fermerBouton_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
        auto* f = static_cast<FenetreMiseAJourGtk*>(d);
        if (f->annuler_) f->annuler_();
        else f->fermer();
    }), this);
    // Closing the window cancels what runs, like the button.
    g_signal_connect(fenetre_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer d) -> gboolean {
        auto* f = static_cast<FenetreMiseAJourGtk*>(d);
        if (f->annuler_) f->annuler_();
        return FALSE;
    }), this);
}

FenetreMiseAJourGtk::~FenetreMiseAJourGtk() {
    g_signal_handlers_disconnect_by_data(fenetre_, this);
    g_signal_handlers_disconnect_by_data(installerBouton_, this);
    g_signal_handlers_disconnect_by_data(fermerBouton_, this);
    gtk_window_destroy(fenetre_);
    g_object_unref(fenetre_);
}

void FenetreMiseAJourGtk::montrer(const std::string& titre, const std::string& texte, bool notes, bool barre,
                                  bool installer, const char* fermer) {
    gtk_label_set_text(GTK_LABEL(titre_), titre.c_str());
    gtk_label_set_text(GTK_LABEL(texte_), texte.c_str());
    gtk_widget_set_visible(defilement_, notes);
    gtk_widget_set_visible(barre_, barre);
    gtk_widget_set_visible(installerBouton_, installer);
    gtk_widget_set_sensitive(installerBouton_, installer);
    gtk_button_set_label(GTK_BUTTON(fermerBouton_), fermer);
    gtk_window_present(fenetre_);
}

void FenetreMiseAJourGtk::recherche() {
    montrer("Recherche de mises à jour…", "Kavelo interroge le serveur des mises à jour.", false, true, false,
            "Annuler");
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(barre_));
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(barre_), "");
}

namespace {

// The release notes as plain text: the feed gives them as HTML.
std::string sansBalises(const std::string& html) {
    std::string t;
    bool dans = false;
    for (char c : html) {
        if (c == '<') dans = true;
        else if (c == '>') dans = false;
        else if (!dans) t += c;
    }
    const std::pair<const char*, const char*> entites[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}, {"&amp;", "&"}};
    for (const auto& [de, vers] : entites)
        for (std::size_t p = t.find(de); p != std::string::npos; p = t.find(de, p + 1)) t.replace(p, std::strlen(de), vers);
    return t;
}

} // namespace

void FenetreMiseAJourGtk::trouvee(const ElementFlux& element, const std::string& versionCourante) {
    const std::string nom = element.versionCourte.empty() ? element.version
                                                          : element.versionCourte + " (" + element.version + ")";
    montrer("Une nouvelle version de Kavelo est disponible",
            "Kavelo " + nom + " est disponible ; vous utilisez la version " + versionCourante + ".", true, false, true,
            "Plus tard");
    const std::string notes = sansBalises(element.notes);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(notes_)), notes.c_str(), -1);
}

void FenetreMiseAJourGtk::aJour(const std::string& versionCourante) {
    montrer("Kavelo est à jour", "Vous utilisez la dernière version (" + versionCourante + ").", false, false, false,
            "Fermer");
}

void FenetreMiseAJourGtk::progression(std::uint64_t recu, std::uint64_t total) {
    // Laid out and brought forward once per download; each new percent moves the bar only.
    constexpr const char* titre = "Téléchargement de la mise à jour…";
    if (g_strcmp0(gtk_label_get_text(GTK_LABEL(titre_)), titre) != 0 || !gtk_widget_get_visible(GTK_WIDGET(fenetre_)))
        montrer(titre, "La mise à jour est vérifiée avant d’être installée.", false, true, false, "Annuler");
    const double part = total ? static_cast<double>(recu) / static_cast<double>(total) : 0.0;
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(barre_), part);
    const std::string texte = std::to_string(recu / 1024 / 1024) + " Mo sur " + std::to_string(total / 1024 / 1024) +
                              " Mo";
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(barre_), texte.c_str());
}

void FenetreMiseAJourGtk::installation() {
    montrer("Installation de la mise à jour…", "Kavelo redémarrera dès que la nouvelle version sera en place.", false,
            true, false, "Annuler");
    gtk_widget_set_sensitive(fermerBouton_, FALSE);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(barre_), 1.0);
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(barre_), "");
}

void FenetreMiseAJourGtk::erreur(const std::string& texte) {
    gtk_widget_set_sensitive(fermerBouton_, TRUE);
    montrer("La mise à jour n’a pas abouti", texte, false, false, false, "Fermer");
}

void FenetreMiseAJourGtk::fermer() {
    gtk_widget_set_sensitive(fermerBouton_, TRUE);
    gtk_widget_set_visible(GTK_WIDGET(fenetre_), FALSE);
}

// ---- The system ----

SystemeMiseAJourGtk::~SystemeMiseAJourGtk() {
    if (source_) g_source_remove(source_);
}

void SystemeMiseAJourGtk::ouvrirPageTelechargement() {
    g_app_info_launch_default_for_uri_async(page_.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void SystemeMiseAJourGtk::chaqueJour(std::function<void()> f) {
    quotidien_ = std::move(f);
    if (source_) return;
    source_ = g_timeout_add_seconds(24 * 60 * 60, +[](gpointer d) -> gboolean {
        auto* s = static_cast<SystemeMiseAJourGtk*>(d);
        if (s->quotidien_) s->quotidien_();
        return G_SOURCE_CONTINUE;
    }, this);
}

// ---- Launch ----

namespace {

std::optional<fs::path>& relance() {
    static std::optional<fs::path> r;
    return r;
}

} // namespace

const std::optional<fs::path>& relanceDemandee() { return relance(); }

void demarrerMisesAJour(GtkWindow* fenetre, Langue langue, const ParametresMiseAJour& parametres,
                        std::function<void()> sauvegarder, std::function<void()> changement) {
    MisesAJour& maj = MisesAJour::partage();
    maj.poserVersionCourante(parametres.version);
    // Kept for the life of the process, like the controller that uses them.
    static FondGtk fond;
    static auto* systeme = new SystemeMiseAJourGtk(MisesAJour::pageTelechargement(), [](const fs::path& executable) {
        relance() = executable;
        if (GApplication* app = g_application_get_default())
            g_action_group_activate_action(G_ACTION_GROUP(app), "quitter", nullptr);
    });
    static auto* fenetreMaj = new FenetreMiseAJourGtk(fenetre);
    ConfigurationMiseAJour c;
    c.flux = parametres.flux;
    c.cle = parametres.cle;
    c.versionCourante = maj.versionCourante();
    c.dossierInstallation = dossierExecutable();
    c.cache = fs::path(g_get_user_cache_dir()) / "kavelo" / "maj";
    // What an interrupted installation left beside the program (a whole version, maybe):
    // removed off the start's path.
    enFond([dossier = c.dossierInstallation] { nettoyerInstallation(dossier); }, {});
    maj.surChangement(std::move(changement));
    maj.demarrer(std::make_unique<VoileGtk>(fenetre, langue, MisesAJour::pageTelechargement(), KAVELO_SITE_HOST),
                 std::move(sauvegarder), [c](RapportsMiseAJour& rapports) {
                     auto a = std::make_unique<ActualiseurKavelo>(c, rapports, fond, *fenetreMaj, *systeme);
                     ActualiseurKavelo* p = a.get();
                     fenetreMaj->poserActions([p] { p->installer(); }, [p] { p->annuler(); });
                     return a;
                 });
}

} // namespace kavelo
