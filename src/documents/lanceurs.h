#pragma once

// How a draft reaches the user's mail program: the exact arguments each mail program is
// started with, the files it is handed, and the choice of the program. No GTK here: the
// programs themselves are reached through VoieMail, which the shell implements.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brouillon.h"
#include "ports.h"

namespace kavelo {

namespace fs = std::filesystem;

// Every byte percent-encoded except the unreserved characters (letters, digits, "-", ".",
// "_", "~"), as g_uri_escape_string(value, NULL, FALSE) does.
std::string pourcentEncode(std::string_view valeur);

// The file URI of an absolute path: its bytes percent-encoded except "/" and the unreserved
// characters.
std::string uriFichier(const fs::path& chemin);

// Thunderbird's -compose argument: "to=…,subject=…,message=<body file>,format=text,
// attachment=<list>", one argument of its own (never through a shell). Every value is
// percent-encoded, so that no comma, quote or equals sign of the page's texts can end a
// value and start another: Thunderbird splits the argument at the commas first and decodes
// each value afterwards. The attachments are file URIs joined with commas, and that list is
// encoded once more as one value. The body travels in a file (`message`), which also lifts
// the limit of 128 KiB that one argument has. No "to=" when the recipient is empty, no
// "subject=" when the subject is.
std::string argumentCompose(const Brouillon& brouillon, const fs::path& message);

// Thunderbird's command from the Exec line of its desktop entry, without the entry's field
// codes (%u, %U…), followed by "-compose" and the argument. A Flatpak or Snap entry thus
// starts Thunderbird through its own launcher.
std::vector<std::string> commandeThunderbird(std::string_view exec, const std::string& argument);

// Whether the default mailto handler is Thunderbird (or Debian's former Icedove), from its
// desktop entry's id and executable.
bool estThunderbird(std::string_view idApplication, std::string_view executable);

// The mailto URL of a draft (RFC 6068): "mailto:" and the recipient, then "subject=",
// "body=" (line breaks as CR LF) and one "attach=" per attachment path, in order, each value
// percent-encoded except the unreserved characters ("@" is kept in the recipient). No
// subject or body part when empty, no recipient when there is none.
std::string urlMailto(const Brouillon& brouillon);

// The argument vector of xdg-email: "xdg-email", "--utf8" and the draft's whole mailto URL.
// xdg-email's own options (--subject, --body, --attach, an address) go through `echo` in
// its shell script, whose escapes under dash eat backslashes ("\c" even ends the text), leave
// backslashes unencoded in the URL for a third echo, and take an address beginning with
// "mailto:" for a whole URL of the page's making. A URL given whole is only echoed once, and
// holds nothing but unreserved characters, "%", and the URL's own separators: no echo or
// shell reads anything in it.
std::vector<std::string> argumentsXdgEmail(const Brouillon& brouillon);

// Whether the desktop's Email portal takes this draft: it refuses a subject with a line
// break or over 200 characters and a recipient that is not a bare address ("Nom <a@b>").
// The length is counted in bytes, the stricter reading: a draft refused here goes to
// xdg-email, which takes it, rather than to a portal error.
bool portailAccepte(const Brouillon& brouillon);

// The mail programs, for the characters each one cannot take in an attachment's path.
enum class ClientMail { thunderbird, portail, xdgEmail };

// Whether a client takes an attachment under this path as it is. Control characters are
// refused by all. The portal hands paths over unescaped in a mailto URL ("&", "#", "%",
// "?", "+" break it). Thunderbird's and xdg-email's paths travel percent-encoded.
bool cheminAccepte(ClientMail client, std::string_view chemin);

// The name of a safe copy: each character of the name the client refuses replaced by "_".
std::string nomNettoye(ClientMail client, std::string_view nom);

// The private folder of the files handed to mail programs: "kavelo/mail" in the user's
// cache folder ($XDG_CACHE_HOME, else ~/.cache).
fs::path dossierCopiesMail();

// What a mail program gets: the draft with the paths it can take, and the private folder
// made for this draft, which holds the safe copies and the body file.
struct EnvoiMail {
    Brouillon brouillon;
    fs::path dossier;
    fs::path fichierCorps; // empty unless asked for
};

// The first attachment that is not a readable regular file, as a description of the
// failure; nothing when all are there. Checked before any mail program is started.
std::optional<std::string> piecesManquantes(const Brouillon& brouillon);

// Makes a private folder of its own under `base` (mode 0700) and, for each attachment the
// client cannot take, a copy there under a cleaned name (in a numbered subfolder, so that
// two cleaned names never meet); with `corpsEnFichier`, writes the body there as
// "message.txt" in UTF-8. Mail programs read attachments only when the draft is saved or
// sent, so these files are never removed with the compose window: balayerCopiesMail takes
// them days later. Runs off the main thread (it copies files). On failure, the description.
struct PreparationMail {
    std::optional<EnvoiMail> envoi;
    std::string erreur;
};
PreparationMail preparerEnvoi(const Brouillon& brouillon, ClientMail client, bool corpsEnFichier,
                              const fs::path& base);

// Removes the private folders of drafts under `base` older than `age`, to be called at start.
// Each draft has days to be saved or sent before its copies go.
void balayerCopiesMail(const fs::path& base, Instant maintenant,
                       std::chrono::hours age = std::chrono::hours(24 * 3));

// One way to hand a draft to a mail program. Both calls answer exactly once, on the main
// thread, at once or later.
class VoieMail {
public:
    virtual ~VoieMail() = default;
    virtual ClientMail client() const = 0;
    // Whether the body must come as a file (EnvoiMail::fichierCorps).
    virtual bool corpsEnFichier() const { return false; }
    // Whether this way applies to this draft on this desktop.
    virtual void sonder(const Brouillon& brouillon, std::function<void(bool)> reponse) = 0;
    // Opens the draft; nothing when the mail program took it, else what failed.
    virtual void ouvrir(const EnvoiMail& envoi, std::function<void(std::optional<std::string>)> fin) = 0;
};

// Runs `travail` off the main thread, then `ensuite` on the main thread.
using ArrierePlan = std::function<void(std::function<void()> travail, std::function<void()> ensuite)>;

// The mail launcher: the attachments are checked, then the ways are asked in order and the
// first that applies opens the draft, with the copies its program needs. Its outcome is the
// launcher's: a way that fails is never followed by another, which could leave the user with
// two drafts. When no way applies, that is the failure.
class ChaineMail final : public LanceurMail {
public:
    ChaineMail(std::vector<std::unique_ptr<VoieMail>> voies, fs::path base, ArrierePlan arrierePlan);
    void ouvrir(const Brouillon& brouillon, std::function<void(std::optional<std::string> erreur)> fin) override;

private:
    std::shared_ptr<std::vector<std::unique_ptr<VoieMail>>> voies_;
    fs::path base_;
    ArrierePlan arrierePlan_;
};

} // namespace kavelo
