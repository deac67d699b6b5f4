#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "agenda_eds.h"
#include "alertes_gtk.h"
#include "depot.h"
#include "enregistrement_gtk.h"
#include "dossiers.h"
#include "fenetre.h"
#include "fond_gtk.h"
#include "mail.h"
#include "mail_gtk.h"
#include "pdf.h"
#include "journal.h"
#include "menus.h"
#include "navigation.h"
#include "pont.h"
#include "ports.h"

namespace kavelo {

// The shell's central object: it owns the window, the services and the lock for the
// whole run. Each concern lives in its own file (delegue_*.cpp); this header shows all of
// its fields.
class Delegue final : public Services, public Page {
public:
    explicit Delegue(GtkApplication* app);
    Delegue(const Delegue&) = delete;
    Delegue& operator=(const Delegue&) = delete;

    // Start-up and single instance (delegue.cpp).
    bool prendreVerrou();
    void applicationDidFinishLaunching();
    [[noreturn]] void refuserSecondeInstance();
    // Why the lock could not even be opened (errno; the folder cannot be written), or 0:
    // then no other instance holds it, and the desk is shown but never written.
    int erreurVerrou() const { return erreurVerrou_; }
    void ouvrirEnLectureSeule();
    void garderLectureSeule(int erreur) {
        erreurVerrou_ = erreur;
        depot_.poserLectureSeule();
    }
    void activer();
    void journal(std::string_view message) override { journal_.journal(message); }

    // Window, web view and page (delegue_fenetre.cpp).
    static const std::string& versionApp();
    std::string scriptDepart();
    std::string avantEtat(); // what the start script sets before the state
    void charger(const std::string& adresse = {});
    void recharger(const std::string& adresse = {});
    void webViewWebContentProcessDidTerminate();
    void executer(std::string_view script) override; // script form, nothing when no web view

    // Closing and quitting (delegue_fermeture.cpp).
    void viderSauvegarde(std::function<void()> suite);
    bool windowShouldClose();
    void applicationShouldTerminate();
    void finDeSession();             // the desktop session asks whether it may end
    void applicationWillTerminate(); // the application stops, whoever stopped it

    // Menus (delegue_menus.cpp).
    void poserMenu();
    void validerMenus(); // applies the update controller's blocking to the menu actions
    void poserBlocage(const Blocage* blocage) { blocage_ = blocage; validerMenus(); }
    void ouvrirDossierDonnees();
    void ouvrirDossierPdf();

    // Links (delegue_liens.cpp).
    void ouvrirDehors(const std::string& url);

    // Messages of the page (delegue_pont.cpp).
    void recevoirMessage(Message message);
    void ia(const Valeur& corps, const std::string& id) override;
    // Stops the assistant's work (a model evaluating, a download) and waits for it: quitting
    // never leaves a computation running while the process's statics go away.
    void arreterAssistant();
    void matiere(const Valeur& corps, const std::string& id, const std::string& cle) override;
    void agenda(const Valeur& corps) override;
    void icone(const Valeur& corps) override;
    void plein(bool souhait) override;
    void ouvrir() override;
    void sauverEtat(std::string texte) override;
    void copieImmediate(const std::optional<std::string>& texte) override;
    void enregistrerFichier(const std::string& nom, const std::string& contenu, bool base64) override;
    void pdf(const Valeur& corps) override;
    void mail(const Valeur& corps) override;
    bool impressionEnCours() const override { return servicePdf_ && servicePdf_->impressionEnCours(); }
    void windowDidExitFullScreen();
    void poserIcone();

    // Fields of the platform object, in their order.
    std::unique_ptr<FenetrePrincipale> fenetre; // the window and its web view
    bool fermetureVidee = false;
    int verrou = -1; // the lock file's descriptor, kept open for the life of the process

private:
    void construireFenetre();

    void libererSession();

    int vidagesEnCours_ = 0;
    guint inhibition_ = 0; // the session's logout, held while the page's state is flushed
    GtkApplication* app_; // borrowed: the application outlives the delegate's use
    HorlogeSysteme horloge_;
    Dossiers dossiers_;
    Journal journal_;
    Depot depot_;
    AlertesGtk alertes_; // modal alerts before the window exists, sheets on it afterwards
    std::unique_ptr<ChoixEnregistrementGtk> choixEnregistrement_;
    std::unique_ptr<RenduPdf> rendu_;
    // impressionEnCours and apresPdf live here: one rendering at a time, for PDFs and mail.
    std::unique_ptr<ServicePdf> servicePdf_;
    std::unique_ptr<LanceurMail> lanceurMail_;
    std::unique_ptr<ServiceMail> serviceMail_;
    // The calendar service is reached at the first message "agenda", not at start.
    MagasinEds magasin_;
    std::unique_ptr<ServiceAgenda> serviceAgenda_;
    GardeArrets gardeArrets_;
    fs::path ressources_;
    const Blocage* blocage_ = nullptr; // borrowed: the update controller, absent until it starts
    bool lance_ = false;
    bool rechargementEnCours_ = false; // a reload waits for the page's state
    std::string adresseRechargement_; // the page's own address a reload waits to load
    int erreurVerrou_ = 0;             // why the lock file could not be opened (errno), or 0
    // The shell's loads of the page, numbered; whether the page of the last one has said
    // that its start script ran with the state in place.
    unsigned long long chargement_ = 0;
    bool etatRecu_ = false;
    // The assistant, made at the page's first message "ia"; gone first, with the delegate.
    std::shared_ptr<class Assistant> assistant_;
};

} // namespace kavelo
