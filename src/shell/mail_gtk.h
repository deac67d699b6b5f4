#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include <gtk/gtk.h>

#include "brouillon.h"

namespace kavelo {

// The user's mail program, tried in this order: Thunderbird when it is the default mailto
// handler (started with -compose and an argument vector), else the desktop's Email portal
// when the session bus offers one (Evolution, KDE), else xdg-email. Nothing blocks the main
// loop; a spawn error, a portal error, a non-zero exit or the time limit is a failure. The
// window is borrowed (may be null): the portal's dialogs are made transient for it.
std::unique_ptr<LanceurMail> lanceurMailGtk(GtkWindow* parent);

// The time limit of one mail program run: 20 seconds; KAVELO_DELAI_MAIL (in seconds)
// replaces it, for the tests of a mail program that never answers.
std::chrono::milliseconds delaiMail();

// Shows a file selected in the file manager (org.freedesktop.FileManager1.ShowItems), or,
// when no file manager answers that, opens its folder with the default handler. Returns at
// once; a failure is only logged by GLib.
void revelerFichier(const std::filesystem::path& fichier);

} // namespace kavelo
