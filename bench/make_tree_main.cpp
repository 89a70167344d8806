// bench_make_tree DIR [N]: writes a benchmark tree of N files (default 100,000) below DIR.
#include <cstdio>
#include <cstdlib>

#include "tree_gen.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR [N]\n", argv[0]);
        return 2;
    }
    const std::uint64_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    const std::uint64_t bytes = make_tree(argv[1], count);
    std::printf("%llu files, %llu bytes in %s\n", static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(bytes), argv[1]);
    return 0;
}
