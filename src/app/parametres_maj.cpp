#include "parametres_maj.h"

#include "kavelo/config.h"
#include "kavelo/config_maj.h"

#ifdef KAVELO_ESSAI_MAJ
#include <cstdlib>
#endif

namespace kavelo {

#ifndef KAVELO_ESSAI_MAJ

ParametresMiseAJour parametresMiseAJour() { return {KAVELO_FLUX_MAJ, KAVELO_CLE_MAJ, KAVELO_VERSION_BUILD}; }

#else

// The test builds of the program (kavelo-essai-maj-N, never installed): a test key and a
// build number of their own, and the feed of the test's loopback server, whose port is
// only known when the test runs.
ParametresMiseAJour parametresMiseAJour() {
    const char* flux = std::getenv("KAVELO_ESSAI_FLUX_MAJ");
    return {flux ? flux : "", KAVELO_ESSAI_CLE, KAVELO_ESSAI_BUILD};
}

#endif

} // namespace kavelo
