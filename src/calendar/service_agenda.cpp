#include "service_agenda.h"

namespace kavelo {

void ServiceAgenda::agenda(const Valeur& corps) {
    const std::string* id = corps.texteDe("id");
    const Valeur* etapes = corps.entree("etapes");
    const auto* liste = etapes ? etapes->tableau() : nullptr;
    if (!id || !liste) return;
    for (const Valeur& e : *liste)
        if (!e.dictionnaire()) return; // a list of anything else counts as missing
    file_.push_back({*id, lireEtapes(*liste)});
    if (!enCours_) suivante();
}

void ServiceAgenda::suivante() {
    if (file_.empty()) {
        enCours_ = false;
        return;
    }
    enCours_ = true;
    Demande d = std::move(file_.front());
    file_.pop_front();
    magasin_.lire([this, d = std::move(d)](const MagasinAgenda::Lecture& lecture) {
        if (!lecture.joignable) {
            if (!refusDit_) journal_.journal("agenda inaccessible : " + lecture.erreur);
            refusDit_ = true;
            page_.executer("window.__agendaRefuse && window.__agendaRefuse()");
            suivante();
            return;
        }
        refusDit_ = false;
        agendaEcrire(d, lecture);
    });
}

void ServiceAgenda::agendaEcrire(const Demande& d, const MagasinAgenda::Lecture& lecture) {
    if (!lecture.calendrier) {
        if (!lecture.erreur.empty()) journal_.journal(lecture.erreur);
        suivante();
        return;
    }
    Changements c = synchroniser(d.plan, d.etapes, lecture.evenements, fenetreAgenda(aujourdhui_()));
    if (c.vide()) {
        suivante();
        return;
    }
    magasin_.ecrire(c, [this](const std::vector<std::string>& erreurs) {
        for (const auto& e : erreurs) journal_.journal("agenda : " + e);
        suivante();
    });
}

} // namespace kavelo
