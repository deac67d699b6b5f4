#pragma once

#include "mises_a_jour_gtk.h"

namespace kavelo {

// This executable's update settings: the feed and the key of the build (config_maj.h) and
// its build number. The only file of the program built once more for the update's
// end-to-end test, with KAVELO_ESSAI_MAJ (see its definition).
ParametresMiseAJour parametresMiseAJour();

} // namespace kavelo
