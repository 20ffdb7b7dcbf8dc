// Replays a target's seeds through its harness, built with the normal compiler instead of
// libFuzzer: every file of the folders named (or each file named) is one input. Fails when a
// harness aborts on a seed, and when no seed reached the code the target names (fuzz::Reached).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/reached.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// The seed being run, for the abort handler (which may only write).
char g_current[4096];

void OnAbort(int) {
    static const char head[] = "replay: the harness aborted on seed ";
    (void)!::write(2, head, sizeof head - 1);
    (void)!::write(2, g_current, std::strlen(g_current));
    (void)!::write(2, "\n", 1);
    ::signal(SIGABRT, SIG_DFL);
    ::raise(SIGABRT);
}

std::vector<std::filesystem::path> Seeds(int argc, char** argv) {
    std::vector<std::filesystem::path> seeds;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        if (!std::filesystem::is_directory(arg)) {
            seeds.push_back(arg);
            continue;
        }
        for (const auto& entry : std::filesystem::directory_iterator(arg))
            if (entry.is_regular_file()) seeds.push_back(entry.path());
    }
    std::sort(seeds.begin(), seeds.end());
    return seeds;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    const std::vector<std::filesystem::path> seeds = Seeds(argc, argv);
    if (seeds.empty()) {
        std::fprintf(stderr, "replay: no seeds (a target keeps a few in its corpus folder)\n");
        return 1;
    }
    ::signal(SIGABRT, OnAbort);
    size_t reached = 0;
    for (const std::filesystem::path& seed : seeds) {
        std::snprintf(g_current, sizeof g_current, "%s", seed.c_str());
        std::ifstream in(seed, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "replay: cannot read %s\n", seed.c_str());
            return 1;
        }
        // A buffer of the input's own size, as libFuzzer hands it over, so that a sanitizer
        // build sees a read past its end.
        const auto data = std::make_unique<uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), data.get());
        const unsigned long before = fuzz::reachedCount;
        LLVMFuzzerTestOneInput(data.get(), bytes.size());
        const bool got = fuzz::reachedCount != before;
        if (got) ++reached;
        std::printf("%s %s\n", got ? "reached" : "not reached", seed.c_str());
    }
    std::printf("replay: %zu seeds, %zu reached the target's code\n", seeds.size(), reached);
    if (reached == 0) {
        std::fprintf(stderr, "replay: no seed reached the code the target names: the harness is blind\n");
        return 1;
    }
    return 0;
}
