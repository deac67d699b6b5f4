#pragma once

// Real mounts for the reliability tests: a tiny tmpfs for a full disk, a read-only bind
// mount for a folder root cannot write to.

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "commun.h"

namespace kavelo::test {

// Mounts made by these tests happen in a mount namespace of this process alone, so that
// nothing is seen outside it and nothing outlives it, even after a crash.
class Montages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::unshare(CLONE_NEWNS) != 0) {
            raison_ = std::string("pas d'espace de montage privé (unshare : ") + std::strerror(errno) +
                      "), il faut être root ou avoir CAP_SYS_ADMIN";
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            raison_ = std::string("montages non privés : ") + std::strerror(errno);
    }

    void SetUp() override {
        if (!raison_.empty()) GTEST_SKIP() << raison_;
    }

    void TearDown() override {
        // The last mount first: a file mounted inside a mounted folder.
        for (auto it = montes_.rbegin(); it != montes_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }

    // Mounts, or skips the test when this system does not allow it.
    void monter(const char* source, const fs::path& cible, const char* type, unsigned long options,
                const char* donnees = nullptr) {
        if (::mount(source, cible.c_str(), type, options, donnees) != 0)
            GTEST_SKIP() << "montage de " << cible << " impossible : " << std::strerror(errno);
        if (!(options & MS_REMOUNT)) montes_.push_back(cible);
    }

    DossierTemporaire tmp_;
    HorlogeSysteme horloge_;
    PageFausse page_;

private:
    static inline std::string raison_;
    std::vector<fs::path> montes_;
};

} // namespace kavelo::test
