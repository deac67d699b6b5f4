// The assistant's front and engine: availability, the guarded requests, understanding a
// question and answering it, over the model interface of modele.h.

#include "ia.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include <glib.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "texte.h"

namespace kavelo::ia {

namespace {

std::string texteOu(const Valeur& d, std::string_view cle, const char* defaut) {
    const std::string* t = d.texteDe(cle);
    return t ? *t : std::string(defaut);
}

// A list of texts, or nothing when it is not one.
std::optional<std::vector<std::string>> textes(const Valeur* v) {
    const Valeur::Tableau* t = v ? v->tableau() : nullptr;
    if (!t) return std::nullopt;
    std::vector<std::string> r;
    for (const Valeur& e : *t) {
        if (!e.texte()) return std::nullopt;
        r.push_back(*e.texte());
    }
    return r;
}

// `intentions`: a list whose every element is a list of texts; empty otherwise.
std::vector<std::vector<std::string>> lireIntentions(const Valeur& d) {
    std::vector<std::vector<std::string>> r;
    const Valeur* v = d.entree("intentions");
    const Valeur::Tableau* t = v ? v->tableau() : nullptr;
    if (!t) return r;
    for (const Valeur& e : *t) {
        auto interne = textes(&e);
        if (!interne) return {};
        r.push_back(std::move(*interne));
    }
    return r;
}

// `clients`: a list of texts; empty otherwise.
std::vector<std::string> lireClients(const Valeur& d) {
    return textes(d.entree("clients")).value_or(std::vector<std::string>{});
}

// One character iterator per thread, made once: making one loads ICU's rules, and the
// repetition check counts the characters of every sentence of the answer at each piece.
icu::BreakIterator* iterateurCaracteres() {
    thread_local const std::unique_ptr<icu::BreakIterator> bi = [] {
        UErrorCode statut = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> fait(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), statut));
        if (U_FAILURE(statut)) fait.reset();
        return fait;
    }();
    return bi.get();
}

// The offsets of the user-perceived characters' boundaries (0 and the length included).
std::vector<int32_t> bornesCaracteres(const icu::UnicodeString& u) {
    std::vector<int32_t> bornes;
    icu::BreakIterator* bi = iterateurCaracteres();
    if (!bi) {
        for (int32_t i = 0; i <= u.length(); ++i) bornes.push_back(i);
        return bornes;
    }
    bi->setText(u);
    for (int32_t p = bi->first(); p != icu::BreakIterator::DONE; p = bi->next()) bornes.push_back(p);
    if (bornes.empty()) bornes.push_back(0);
    return bornes;
}

std::size_t nombreCaracteres(const icu::UnicodeString& u) {
    icu::BreakIterator* bi = iterateurCaracteres();
    if (!bi) return static_cast<std::size_t>(u.length());
    bi->setText(u);
    std::size_t n = 0;
    for (int32_t p = bi->next(); p != icu::BreakIterator::DONE; p = bi->next()) ++n;
    return n;
}

Resultat echecResultat(const Echec& e) {
    return {{"erreur", Valeur{MoteurLocal::nomErreur(e)}}, {"detail", Valeur{premiersCaracteres(e.description, 200)}}};
}

const char* const periodes[] = {"aucune", "ce mois", "mois dernier", "cette année", "année dernière",
                                "janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août",
                                "septembre", "octobre", "novembre", "décembre"};

const char* const conversationEntete = "\n\nDébut de la conversation :\n";

} // namespace

// --- Texts -----------------------------------------------------------------------------

const std::string_view MoteurLocal::consigneComprendre =
    "Tu es le module de compréhension de Kavelo, une application de gestion pour graphistes indépendants "
    "(clients, devis, factures, planning, objectifs). On te donne une question tapée vite, souvent avec des "
    "fautes, en style texto ou avec des abréviations (fact = facture, dev = devis, cb = combien, g = j'ai, "
    "tt = tout, qd = quand), et les intentions les plus proches trouvées par l'application.\n"
    "Choisis l'intention qui répond à toute la question, et relève le client et la période.\n"
    "- Choisis « libre » pour un mail ou un texte que les intentions ne prévoient pas, un conseil, un avis, "
    "une idée, une question fiscale ou juridique, une question qui combine deux demandes, ou une question hors "
    "de l'application.\n"
    "- Une question de suite (« et lui ? », « et pour Dupont ? », « et le mois dernier ? ») reprend "
    "l'intention de l'échange précédent en changeant seulement ce qui est nouveau.\n"
    "- Client : un nom exact de la liste seulement si la question le nomme (même mal écrit ou en partie) ou le "
    "désigne par « lui », « elle », « ce client » ; sinon « aucun ».\n"
    "- Période : seulement si la question parle d'un mois ou d'une année ; sinon « aucune ».\n"
    "Exemples de questions libres :\n"
    "« écris a marie pour décaler notre rdv » (un mail particulier)\n"
    "« il me doit combien et je livre quand ? » (deux demandes)\n"
    "« tu me conseilles quoi pour fixer mes prix » (un conseil)\n"
    "« je peux déduire mes frais de voiture ? » (fiscal)\n"
    "« fais le point sur mon mois et dis moi quoi améliorer » (un avis)\n"
    "« c'est qui le meilleur joueur du monde » (hors sujet)";

std::string MoteurLocal::consigneRepondre(std::string_view langue, std::string_view resume) {
    std::string s =
        "Tu es Kavelo, l'assistant intégré d'une application de gestion pour graphistes indépendants. Tu parles "
        "à l'utilisateur de l'app, un ou une graphiste, et tu le vouvoies. C'est lui qui réalise les projets ; "
        "ses clients les commandent, signent les devis et paient les factures.\n\nDonnées de l'utilisateur :\n";
    s += resume;
    s += "\n\nRègles pour répondre :\n- Réponds en ";
    s += langue;
    s += ". Vouvoie toujours l'utilisateur, même s'il te tutoie : « vous avez », « votre », jamais « tu ».\n"
         "- Sois court : deux à cinq phrases, sans titre, sans markdown. Pas de formule de politesse ni de "
         "signature, sauf dans un mail.\n"
         "- Réponds à chaque partie de la question.\n"
         "- Appuie-toi uniquement sur les données ci-dessus. N'écris jamais un montant, une date, une heure, une "
         "durée ou un nombre qui n'y figure pas. Ne fais aucun calcul : recopie les chiffres tels quels.\n"
         "- Si l'information n'est pas dans les données, dites-le simplement.\n"
         "- Pour un conseil, reste concret et général, sans prix ni pourcentage inventé.\n"
         "- Pour les impôts, la TVA, les assurances ou le droit : donne une piste générale et précise que c'est à "
         "vérifier avec une fiduciaire ou un spécialiste.\n"
         "- N'écris un mail que si l'utilisateur le demande ; un conseil n'est pas un mail. Le mail est écrit "
         "dans la langue de la réponse et commence par sa salutation simple (« Bonjour », « Hello », « Guten "
         "Tag »), vouvoie le destinataire, reste simple et se termine par le prénom de l'utilisateur. Une date ou "
         "une heure absente des données et de la question s'écrit [date] ou [heure].\n"
         "- Phrases directes, pas de tiret pour une incise, jamais le verbe dessiner.\n"
         "Exemple de ton, à ne pas recopier : « Vous avez raison d'y penser maintenant. Voici ce que je vois "
         "dans vos dossiers. »";
    return s;
}

std::string MoteurLocal::promptComprendre(const Valeur& d) {
    const auto intentions = lireIntentions(d);
    const auto clients = lireClients(d);
    const std::string historique = texteOu(d, "historique", "");
    const std::string dossier = texteOu(d, "dossier", "");
    const std::string aujourdhui = texteOu(d, "aujourdhui", "");
    std::string p = "Intentions proches (clé : ce qu'elle fait) :\n";
    for (const auto& i : intentions) {
        if (i.size() < 2) continue;
        p += "- " + i[0] + " :";
        for (std::size_t k = 1; k < i.size(); ++k) p += " " + i[k];
        p += "\n";
    }
    p += "- libre : toute autre demande (conseil, texte particulier, question ouverte ou composée, hors sujet)\n";
    p += "\nClients : ";
    if (clients.empty()) {
        p += "aucun";
    } else {
        for (std::size_t k = 0; k < clients.size(); ++k) p += (k ? " ; " : "") + clients[k];
    }
    p += "\n";
    if (!aujourdhui.empty()) p += "Aujourd'hui : " + aujourdhui + "\n";
    p += "Écran : " + (dossier.empty() ? std::string("tout le bureau") : "le dossier de " + dossier + " est ouvert") + "\n";
    if (!historique.empty()) p += "\nÉchanges précédents :\n" + historique + "\n";
    p += "\nQuestion : " + texteOu(d, "question", "");
    return p;
}

Schema MoteurLocal::schemaComprehension(const Valeur& d) {
    ProprieteSchema intention{"intention", "La clé de l'intention choisie, ou libre", "Intention", {}, false};
    for (const auto& i : lireIntentions(d))
        if (!i.empty()) intention.choix.push_back(i[0]);
    intention.choix.emplace_back("libre");
    ProprieteSchema client{"client", "Le client dont parle la question, ou aucun", "Client", lireClients(d), false};
    client.choix.emplace_back("aucun");
    ProprieteSchema periode{"periode", "La période demandée, ou aucune", "Periode", {}, false};
    for (const char* p : periodes) periode.choix.emplace_back(p);
    return Schema{"Comprehension", {std::move(intention), std::move(client), std::move(periode)}};
}

Schema MoteurLocal::schemaReponse() {
    return Schema{"Reponse",
                  {ProprieteSchema{"texte", "La réponse à l'utilisateur, en vouvoyant, ou le mail demandé", "", {}, true}}};
}

bool MoteurLocal::boucle(std::string_view texte) {
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(texte.data(), static_cast<int32_t>(texte.size())));
    const std::vector<int32_t> bornes = bornesCaracteres(u);
    const std::size_t n = bornes.size() - 1;
    if (n > 160) {
        const int32_t coupe = bornes[n - 50];
        if (u.tempSubString(0, coupe).indexOf(u.tempSubString(coupe)) >= 0) return true;
    }
    std::vector<icu::UnicodeString> morceaux;
    int32_t debut = 0;
    for (int32_t i = 0; i <= u.length(); ++i) {
        if (i < u.length()) {
            const char16_t c = u.charAt(i);
            if (c != u'.' && c != u'!' && c != u'?' && c != u'\n') continue;
        }
        icu::UnicodeString m = u.tempSubString(debut, i - debut);
        int32_t a = 0;
        int32_t b = m.length();
        while (a < b && u_isblank(m.char32At(a))) a = m.moveIndex32(a, 1);
        while (b > a && u_isblank(m.char32At(m.moveIndex32(b, -1)))) b = m.moveIndex32(b, -1);
        icu::UnicodeString net = m.tempSubString(a, b - a);
        net.toLower(icu::Locale::getRoot());
        morceaux.push_back(std::move(net));
        debut = i + 1;
    }
    if (morceaux.size() < 3) return false;
    morceaux.pop_back();
    std::vector<const icu::UnicodeString*> gardes;
    for (const auto& m : morceaux)
        if (nombreCaracteres(m) > 15) gardes.push_back(&m);
    if (gardes.empty()) return false;
    for (std::size_t k = 0; k + 1 < gardes.size(); ++k)
        if (*gardes[k] == *gardes.back()) return true;
    return false;
}

// --- Engine ----------------------------------------------------------------------------

MoteurLocal::MoteurLocal(Modele& modele, Planificateur& planificateur)
    : modele_(modele), planificateur_(planificateur) {}

MoteurLocal::~MoteurLocal() { *vivant_ = false; }

std::string MoteurLocal::nomErreur(const Echec& e) {
    switch (e.genre) {
    case GenreEchec::annulation: return "delai";
    case GenreEchec::autre: return "modele";
    case GenreEchec::contexte: return "contexte";
    case GenreEchec::ressources: return "indisponible";
    case GenreEchec::gardeFou: return "garde-fou";
    case GenreEchec::langue: return "langue";
    case GenreEchec::limite:
    case GenreEchec::concurrence: return "occupe";
    case GenreEchec::refus: return "garde-fou";
    case GenreEchec::decodage: return "modele";
    }
    return "modele";
}

Resultat MoteurLocal::etat() {
    const Disponibilite dispo = modele_.disponibilite();
    if (dispo == Disponibilite::prete)
        return {{"dispo", Valeur{true}}, {"francais", Valeur{modele_.prendEnCharge("fr_CH")}}};
    const char* raison = "autre";
    switch (dispo) {
    case Disponibilite::appareil: raison = "appareil"; break;
    case Disponibilite::desactive: raison = "desactive"; break;
    case Disponibilite::telechargement: raison = "telechargement"; break;
    default: break;
    }
    return {{"dispo", Valeur{false}}, {"raison", Valeur{std::string(raison)}}};
}

void MoteurLocal::traiter(const std::string& type, const Valeur& d, Fin fin) {
    if (type == "etat") {
        fin(etat());
        return;
    }
    if (type == "oublier") {
        if (const std::string* conv = d.texteDe("conv")) sessions_.erase(*conv);
        else sessions_.clear();
        fin({{"ok", Valeur{true}}});
        return;
    }
    if (const Disponibilite dispo = modele_.disponibilite(); dispo != Disponibilite::prete) {
        if (type == "prechauffer" && dispo == Disponibilite::telechargement && surModeleAbsent_) surModeleAbsent_();
        fin({{"erreur", Valeur{std::string("indisponible")}}});
        return;
    }
    if (type == "prechauffer") {
        // The session evaluates the instructions and goes; the model keeps what it evaluated.
        modele_.session(Garde::defaut, std::string(consigneComprendre))->prechauffer();
        fin({{"ok", Valeur{true}}});
        return;
    }
    requeteGardee(type, d, std::move(fin));
}

void MoteurLocal::requeteGardee(const std::string& type, const Valeur& d, Fin fin) {
    auto livre = std::make_shared<bool>(false);
    Planificateur& plan = planificateur_;
    auto livrer = [&plan, livre, fin = std::move(fin)](Resultat r) {
        plan.principal([livre, fin, r = std::move(r)]() mutable {
            if (*livre) return;
            *livre = true;
            fin(std::move(r));
        });
    };

    // The request's own limit when it gives a number; a negative or non-finite one counts as
    // none left, and a limit is never longer than a day.
    double secondes = type == "comprendre" ? 12.0 : 30.0;
    if (const Valeur* v = d.entree("delai"); v && v->nombre()) {
        secondes = *v->nombre();
        if (std::isnan(secondes) || secondes < 0) secondes = 0;
        else if (secondes > 86400) secondes = 86400;
    }
    auto annulation = std::make_shared<std::atomic<bool>>(false);

    std::weak_ptr<bool> vivant = vivant_;
    planificateur_.principal([this, vivant, type, d, annulation, livrer]() {
        if (vivant.expired() || !*vivant.lock()) return;
        const auto debut = std::chrono::steady_clock::now();
        auto suite = [this, vivant, type, d, livrer, debut](Issue<Resultat> issue) {
            if (auto* r = std::get_if<Resultat>(&issue)) {
                const auto duree = std::chrono::steady_clock::now() - debut;
                const double ms = std::trunc(std::chrono::duration<double, std::milli>(duree).count());
                r->insert_or_assign("ms", Valeur{ms});
                livrer(std::move(*r));
                return;
            }
            const Echec& e = std::get<Echec>(issue);
            if (type == "repondre" && !vivant.expired() && *vivant.lock())
                if (const std::string* conv = d.texteDe("conv")) sessions_.erase(*conv);
            livrer(echecResultat(e));
        };
        if (annulation->load()) {
            suite(Echec{GenreEchec::annulation, "La requête a été annulée."});
        } else if (type == "comprendre") {
            comprendre(d, annulation, std::move(suite));
        } else if (type == "repondre") {
            repondre(d, annulation, std::move(suite));
        } else {
            suite(Resultat{{"erreur", Valeur{std::string("inconnu")}}});
        }
    });

    const auto limite = std::chrono::milliseconds(static_cast<long long>(secondes * 1000.0));
    planificateur_.apres(limite, [livre, annulation, livrer]() {
        if (*livre) return;
        annulation->store(true);
        livrer({{"erreur", Valeur{std::string("delai")}}});
    });
}

void MoteurLocal::comprendre(const Valeur& d, Annulation annulation, Suite suite) {
    const Schema schema = schemaComprehension(d);
    if (auto refus = modele_.verifier(schema)) {
        suite(std::move(*refus));
        return;
    }
    auto session = modele_.session(Garde::defaut, std::string(consigneComprendre));
    session->repondre(promptComprendre(d), schema, Options{80}, std::move(annulation),
                      [session, schema, suite = std::move(suite)](Issue<Contenu> issue) {
                          if (auto* e = std::get_if<Echec>(&issue)) {
                              suite(std::move(*e));
                              return;
                          }
                          const Contenu& c = std::get<Contenu>(issue);
                          // Only an offered text is an answer: anything else the model may
                          // have written is its property's default.
                          auto lire = [&c, &schema](const char* cle, const char* defaut) {
                              auto it = c.find(cle);
                              if (it == c.end()) return Valeur{std::string(defaut)};
                              for (const auto& p : schema.proprietes)
                                  if (p.nom == cle && std::find(p.choix.begin(), p.choix.end(), it->second) == p.choix.end())
                                      return Valeur{std::string(defaut)};
                              return Valeur{it->second};
                          };
                          suite(Resultat{{"intention", lire("intention", "libre")},
                                         {"client", lire("client", "aucun")},
                                         {"periode", lire("periode", "aucune")}});
                      });
}

void MoteurLocal::lireFlux(const std::shared_ptr<Session>& session, std::string prompt, const std::string& conv,
                           const Annulation& annulation, std::function<void(Issue<Resultat>)> suite) {
    auto courant = std::make_shared<std::string>();
    std::weak_ptr<bool> vivant = vivant_;
    auto rendre = std::make_shared<std::function<void(Issue<Resultat>)>>(std::move(suite));
    session->flux(
        std::move(prompt), schemaReponse(), Options{380}, annulation,
        [this, vivant, courant, conv, rendre](const Contenu& c) {
            if (auto it = c.find("texte"); it != c.end()) *courant = it->second;
            if (!boucle(*courant)) return true;
            if (!vivant.expired() && *vivant.lock()) sessions_.erase(conv);
            (*rendre)(Resultat{{"texte", Valeur{*courant}}});
            return false;
        },
        [session, courant, rendre](std::optional<Echec> e) {
            if (e) (*rendre)(std::move(*e));
            else (*rendre)(Resultat{{"texte", Valeur{*courant}}});
        });
}

void MoteurLocal::repondre(const Valeur& d, const Annulation& annulation, Suite suite) {
    const std::string question = texteOu(d, "question", "");
    const std::string contexte = texteOu(d, "contexte", "");
    const std::string historique = texteOu(d, "historique", "");
    const std::string indice = texteOu(d, "indice", "");
    const std::string langue = texteOu(d, "langue", "français");
    const std::string conv = texteOu(d, "conv", "defaut");

    const std::string prompt = (indice.empty() ? std::string() : indice + "\n") + "Question : " + question;
    if (auto refus = modele_.verifier(schemaReponse())) {
        suite(std::move(*refus));
        return;
    }
    const std::size_t empreinte = std::hash<std::string>{}(contexte + langue);
    const std::string consigne = consigneRepondre(langue, contexte);
    const std::string avecConversation = historique.empty() ? consigne : consigne + conversationEntete + historique;

    std::shared_ptr<Session> session;
    if (auto it = sessions_.find(conv);
        it != sessions_.end() && it->second.empreinte == empreinte && !it->second.session->enReponse()) {
        session = it->second.session;
    } else {
        session = modele_.session(Garde::defaut, avecConversation);
        sessions_.insert_or_assign(conv, Entree{session, empreinte});
    }

    std::weak_ptr<bool> vivant = vivant_;
    auto reprise = [this, vivant, prompt, conv, consigne, avecConversation, empreinte, annulation,
                    suite](Issue<Resultat> issue) mutable {
        if (std::holds_alternative<Resultat>(issue) || vivant.expired() || !*vivant.lock()) {
            suite(std::move(issue));
            return;
        }
        const Echec premier = std::get<Echec>(issue);
        auto nouvelle = [&](Garde garde, const std::string& instructions) {
            auto s = modele_.session(garde, instructions);
            sessions_.insert_or_assign(conv, Entree{s, empreinte});
            return s;
        };
        switch (premier.genre) {
        case GenreEchec::contexte:
            lireFlux(nouvelle(Garde::defaut, consigne), prompt, conv, annulation, std::move(suite));
            return;
        case GenreEchec::gardeFou: {
            auto s = nouvelle(Garde::permissive, avecConversation);
            s->repondreTexte(prompt + "\nVouvoie l'utilisateur.", Options{380}, annulation,
                             [s, suite = std::move(suite)](Issue<std::string> r) {
                                 if (auto* e = std::get_if<Echec>(&r)) suite(std::move(*e));
                                 else suite(Resultat{{"texte", Valeur{std::move(std::get<std::string>(r))}}});
                             });
            return;
        }
        case GenreEchec::decodage:
            lireFlux(nouvelle(Garde::defaut, avecConversation), prompt + "\nRéponds en trois phrases au plus.", conv,
                     annulation, std::move(suite));
            return;
        default: suite(std::move(issue));
        }
    };
    lireFlux(session, prompt, conv, annulation, std::move(reprise));
}

// --- Front -----------------------------------------------------------------------------

void IALocale::traiter(const Valeur& d, Fin fin) {
    const std::string type = texteOu(d, "type", "");
    if (moteur_) {
        moteur_->traiter(type, d, std::move(fin));
        return;
    }
    if (type == "etat") fin({{"dispo", Valeur{false}}, {"raison", Valeur{std::string("systeme")}}});
    else fin({{"erreur", Valeur{std::string("indisponible")}}});
}

// --- The GLib main context -------------------------------------------------------------

namespace {
gboolean lancerTache(gpointer p) {
    (*static_cast<std::function<void()>*>(p))();
    return G_SOURCE_REMOVE;
}
void liberer(gpointer p) { delete static_cast<std::function<void()>*>(p); }
} // namespace

void PlanificateurGlib::principal(std::function<void()> f) {
    g_idle_add_full(G_PRIORITY_DEFAULT, lancerTache, new std::function<void()>(std::move(f)), liberer);
}

void PlanificateurGlib::apres(std::chrono::milliseconds delai, std::function<void()> f) {
    const auto ms = static_cast<guint>(std::max<long long>(0, delai.count()));
    g_timeout_add_full(G_PRIORITY_DEFAULT, ms, lancerTache, new std::function<void()>(std::move(f)), liberer);
}

} // namespace kavelo::ia
