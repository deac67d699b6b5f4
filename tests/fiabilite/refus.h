#pragma once

// System calls that the kernel refuses to a test process, where libfiu cannot reach them.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace kavelo::test {

// Has the kernel fail the named system calls ("renameat2:22,linkat:1") through a seccomp
// filter; nothing else changes.
inline bool refuserAppels(const std::string& liste) {
#if defined(__x86_64__)
    constexpr unsigned architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned architecture = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    std::vector<sock_filter> filtre = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, architecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    std::istringstream elements(liste);
    for (std::string element; std::getline(elements, element, ',');) {
        std::string nom = element.substr(0, element.find(':'));
        unsigned erreur = static_cast<unsigned>(std::atoi(element.substr(element.find(':') + 1).c_str()));
        long numero = nom == "renameat2" ? SYS_renameat2 : nom == "linkat" ? SYS_linkat : -1;
        if (numero < 0) return false;
        filtre.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(numero), 0, 1));
        filtre.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (erreur & SECCOMP_RET_DATA)));
    }
    filtre.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog programme{static_cast<unsigned short>(filtre.size()), filtre.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &programme) == 0;
}

} // namespace kavelo::test
