#pragma once

// Fault injection with libfiu in a helper process: the preload library and whether it is here.

#include <link.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kavelo::test {

// The preload library, after the sanitizer runtime when this build uses one. The runtime
// must come first: libfiu also wraps malloc, and its wrapper cannot work yet when the
// runtime, starting before it, allocates. With the runtime first, its functions call
// libfiu's wrappers, which call the C library's.
inline std::string bibliothequesPrechargees() {
    std::string asan;
    ::dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* donnees) {
            std::string_view nom = info->dlpi_name ? info->dlpi_name : "";
            if (nom.find("/libasan.so") == std::string_view::npos) return 0;
            *static_cast<std::string*>(donnees) = std::string(nom);
            return 1;
        },
        &asan);
    return asan.empty() ? std::string(FIU_PRELOAD) : asan + " " + FIU_PRELOAD;
}

inline bool fiuDisponible() { return KAVELO_FIU && std::filesystem::exists(FIU_PRELOAD); }

} // namespace kavelo::test
