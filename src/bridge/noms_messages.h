#pragma once

// The names under which the page may post a message: window.webkit.messageHandlers.<name>.
// The web process extension defines exactly these in every frame, in this order, and the
// bridge's routing table has one row for each of them; a name that is only on one side
// could never arrive, or would arrive and be dropped. The extension is built apart, into
// WebKit's own process, so this header depends on nothing.

namespace kavelo {

inline constexpr const char* nomsMessages[] = {"sauver", "copie",   "enregistrer", "pdf",    "mail",  "ouvrir",
                                               "ia",     "journal", "plein",       "agenda", "icone", "matiere"};

} // namespace kavelo
