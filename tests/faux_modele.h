/*
 * Stands in for the language model without threads or real time. A session records each request,
 * marks itself busy and takes its reply from the model's script at the moment of the call; the
 * result reaches the callback later, as a job of the planner. A waiting reply is parked in the
 * model until terminer releases it. Sessions hold the model by reference and the model holds the
 * planner the same way, so the planner must outlive the model, and the model must outlive any use
 * of its sessions.
 */
#pragma once

// A scripted language model and a main queue with a virtual clock, for the assistant's
// logic: each model call takes the next scripted reply; nothing runs until the test drains
// the queue or moves the clock.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modele.h"

namespace kavelo::test {

using namespace std::chrono_literals;

class FauxPlanificateur final : public ia::Planificateur {
public:
    void principal(std::function<void()> f) override { file_.push_back(std::move(f)); }
    // The due time is absolute on the virtual clock: 300 ms asked for when the clock stands at 200
    // is stored as 500. The multimap keeps timers of equal time and runs them in the order they
    // were added.
    void apres(std::chrono::milliseconds delai, std::function<void()> f) override {
        minuteries_.emplace(maintenant_ + delai, std::move(f));
    }
    // Runs every queued job, and those they queue.
    void vider() {
        while (!file_.empty()) {
            auto f = std::move(file_.front());
            // The job leaves the queue before it runs, so a job that itself calls vider does not
            // run a second time. A job that keeps queuing another would keep this loop going
            // forever.
            file_.pop_front();
            f();
        }
    }
    // Moves the clock, running the queue and each timer due on the way, in time order.
    void avancer(std::chrono::milliseconds duree) {
        const auto cible = maintenant_ + duree;
        // Jobs already queued run first, so the timers they set are counted from the time before
        // the move.
        vider();
        while (!minuteries_.empty() && minuteries_.begin()->first <= cible) {
            auto it = minuteries_.begin();
            // The clock stands at the timer's own due time while it runs. With timers at 100 and
            // 250, avancer(200) runs the first at 100; if that one asks for 50 ms more, the new
            // timer is due at 150 and also runs. The one at 250 stays, and the clock ends at 200.
            maintenant_ = it->first;
            auto f = std::move(it->second);
            // Erased before the call, since the timer may add others or move the clock itself.
            minuteries_.erase(it);
            f();
            vider();
        }
        maintenant_ = cible;
    }

private:
    std::deque<std::function<void()>> file_;
    std::multimap<std::chrono::milliseconds, std::function<void()>> minuteries_;
    std::chrono::milliseconds maintenant_{0};
};

// One scripted reply: snapshots (streams), then a failure or the final content or text.
// `attendre`: the reply comes only when the test calls FauxModele::terminer.
struct Replique {
    std::vector<ia::Contenu> instantanes;
    // When set, it wins over contenu and texte. For a stream it comes after the snapshots and is
    // handed to the final callback.
    std::optional<ia::Echec> echec;
    ia::Contenu contenu;
    std::string texte;
    bool attendre = false;

    static Replique avec(ia::Contenu c) {
        Replique r;
        r.contenu = std::move(c);
        return r;
    }
    static Replique echouant(ia::Echec e) { return instants({}, std::move(e)); }
    static Replique instants(std::vector<ia::Contenu> v, std::optional<ia::Echec> e = std::nullopt) {
        Replique r;
        r.instantanes = std::move(v);
        r.echec = std::move(e);
        return r;
    }
    static Replique texteBrut(std::string t) {
        Replique r;
        r.texte = std::move(t);
        return r;
    }
    // Carries no content: what the request receives is the reply given to terminer.
    static Replique enAttente() {
        Replique r;
        r.attendre = true;
        return r;
    }
};

struct Appel {
    std::string genre; // "repondre", "flux", "texte"
    std::string prompt;
    std::string schema;
    int jetonsMax = 0;
    // A handle to the flag, not its value, so a test can see here a cancellation made after the
    // request was recorded.
    ia::Annulation annulation;
};

class FauxModele;

// Must be owned by a shared_ptr, as FauxModele::session does: a request calls shared_from_this and
// its pending reply keeps the session alive until delivery.
class FausseSession final : public ia::Session, public std::enable_shared_from_this<FausseSession> {
public:
    FausseSession(FauxModele& modele, ia::Garde g, std::string texte)
        : garde(g), instructions(std::move(texte)), modele_(modele) {}

    bool enReponse() const override { return occupee; }
    void prechauffer() override { ++prechauffages; }
    void repondre(std::string prompt, const ia::Schema& schema, ia::Options options, ia::Annulation annulation,
                  std::function<void(ia::Issue<ia::Contenu>)> fin) override;
    void flux(std::string prompt, const ia::Schema& schema, ia::Options options, ia::Annulation annulation,
              std::function<bool(const ia::Contenu&)> instantane,
              std::function<void(std::optional<ia::Echec>)> fin) override;
    void repondreTexte(std::string prompt, ia::Options options, ia::Annulation annulation,
                       std::function<void(ia::Issue<std::string>)> fin) override;

    ia::Garde garde;
    std::string instructions;
    std::vector<Appel> appels;
    int prechauffages = 0;
    bool occupee = false;

private:
    // The script's next reply, on the main loop; a reply marked "attendre" waits until the
    // test releases it.
    void livrer(ia::Annulation annulation, std::function<void(const Replique&)> rendre);

    FauxModele& modele_;
};

class FauxModele final : public ia::Modele {
public:
    explicit FauxModele(FauxPlanificateur& p) : plan(p) {}

    ia::Disponibilite disponibilite() override { return dispo; }
    bool prendEnCharge(std::string_view locale) override { return francais && locale == "fr_CH"; }
    std::optional<ia::Echec> verifier(const ia::Schema& schema) override {
        // Recorded before the answer, so a refused schema is listed too.
        schemasVerifies.push_back(schema);
        return refusSchema;
    }
    std::shared_ptr<ia::Session> session(ia::Garde garde, std::string instructions) override {
        auto s = std::make_shared<FausseSession>(*this, garde, std::move(instructions));
        // The model keeps its own reference, so a test can still read a session's calls after the
        // code under test has let it go.
        sessions.push_back(s);
        return s;
    }

    // The next scripted reply (an empty content when the script is exhausted).
    Replique suivante() {
        if (script.empty()) return {};
        Replique r = std::move(script.front());
        script.pop_front();
        return r;
    }
    // Ends the waiting replies: those whose request was cancelled fail with the
    // cancellation, the others with `sinon`.
    void terminer(const Replique& sinon = {}) {
        // The list is emptied first: a request made while the queue drains below joins a new list
        // and waits for the next terminer.
        auto attente = std::move(enAttente);
        enAttente.clear();
        for (auto& [annulation, f] : attente) {
            Replique r = sinon;
            // The flag is read at release time, so a cancellation made during the wait counts. It
            // must not be null for a waiting request. r is a copy, which keeps this failure from
            // reaching the next request.
            if (annulation->load()) r.echec = ia::Echec{ia::GenreEchec::annulation, "annulée"};
            f(r);
        }
        plan.vider();
    }

    FauxPlanificateur& plan;
    ia::Disponibilite dispo = ia::Disponibilite::prete;
    bool francais = true;
    std::optional<ia::Echec> refusSchema;
    std::deque<Replique> script;
    std::vector<std::shared_ptr<FausseSession>> sessions;
    std::vector<ia::Schema> schemasVerifies;
    std::vector<std::pair<ia::Annulation, std::function<void(const Replique&)>>> enAttente;
};

inline std::string nomSchema(const ia::Schema& s) { return s.nom; }

inline void FausseSession::livrer(ia::Annulation annulation, std::function<void(const Replique&)> rendre) {
    // Taken now and not at delivery, so replies follow the order of the requests even when some of
    // them wait.
    Replique r = modele_.suivante();
    if (r.attendre) {
        // The bare this stays valid because rendre, captured beside it, holds a shared_ptr to the
        // session.
        modele_.enAttente.emplace_back(annulation, [this, rendre](const Replique& x) {
            // x is copied into the job because the reply passed by terminer is a local that is
            // gone when the job runs.
            modele_.plan.principal([rendre, x] { rendre(x); });
        });
        return;
    }
    modele_.plan.principal([rendre, r] { rendre(r); });
}

inline void FausseSession::repondre(std::string prompt, const ia::Schema& schema, ia::Options options,
                                    ia::Annulation annulation, std::function<void(ia::Issue<ia::Contenu>)> fin) {
    appels.push_back({"repondre", prompt, nomSchema(schema), options.jetonsMax, annulation});
    occupee = true;
    auto soi = shared_from_this();
    auto rendre = [soi, fin](const Replique& r) {
        // Freed before the callback, which may then start another request on the same session.
        soi->occupee = false;
        if (r.echec) fin(*r.echec);
        else fin(r.contenu);
    };
    livrer(annulation, std::move(rendre));
}

inline void FausseSession::flux(std::string prompt, const ia::Schema& schema, ia::Options options,
                                ia::Annulation annulation, std::function<bool(const ia::Contenu&)> instantane,
                                std::function<void(std::optional<ia::Echec>)> fin) {
    appels.push_back({"flux", prompt, nomSchema(schema), options.jetonsMax, annulation});
    occupee = true;
    auto soi = shared_from_this();
    auto rendre = [soi, instantane, fin](const Replique& r) {
        for (const auto& c : r.instantanes) {
            // A snapshot callback that returns false ends the stream there: the session is free
            // again, the remaining snapshots are skipped and fin is not called.
            if (!instantane(c)) {
                soi->occupee = false;
                return;
            }
        }
        soi->occupee = false;
        fin(r.echec);
    };
    livrer(annulation, std::move(rendre));
}

// Text requests draw on the same script as the others, so one list orders the replies of both
// kinds. This one reads texte and ignores contenu.
inline void FausseSession::repondreTexte(std::string prompt, ia::Options options, ia::Annulation annulation,
                                         std::function<void(ia::Issue<std::string>)> fin) {
    appels.push_back({"texte", prompt, "", options.jetonsMax, annulation});
    occupee = true;
    auto soi = shared_from_this();
    Replique r = modele_.suivante();
    modele_.plan.principal([soi, fin, r] {
        soi->occupee = false;
        if (r.echec) fin(*r.echec);
        else fin(r.texte);
    });
}

} // namespace kavelo::test
