// Replays a fuzz target's corpus without libFuzzer: every file of the folders (or the
// files) given, once each, through the same entry point. The test suite runs this, so the
// corpus in the repository stays a regression test for every build, sanitizers included.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

static void rejouer(const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    const std::vector<char> octets{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(octets.data()), octets.size());
}

int main(int argc, char** argv) {
    size_t n = 0;
    for (int i = 1; i < argc; ++i) {
        const fs::path p = argv[i];
        if (fs::is_directory(p)) {
            for (const auto& e : fs::recursive_directory_iterator(p))
                if (e.is_regular_file()) rejouer(e.path()), ++n;
        } else {
            rejouer(p), ++n;
        }
    }
    std::printf("%zu entrées rejouées\n", n);
    return n > 0 ? 0 : 1;
}
