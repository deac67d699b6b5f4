#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavelo {

// A new message for the user's own mail program, left open, visible and unsent.
struct Brouillon {
    std::string a;      // one address; no recipient when empty
    std::string objet;  // the subject
    std::string corps;  // the body, exactly as the message must show it
    std::vector<std::filesystem::path> pieces; // attachments in order, the PDF first; never empty
};

// Opens a draft in the user's mail program. The work runs off the main thread; `fin` runs
// exactly once, on the main thread, with nothing when the mail program took the draft, or
// a description of what failed (the program missing, refusing, exiting with an error, or
// not done within its time limit).
class LanceurMail {
public:
    virtual ~LanceurMail() = default;
    virtual void ouvrir(const Brouillon& brouillon, std::function<void(std::optional<std::string> erreur)> fin) = 0;
};

} // namespace kavelo
