// Holds one runtime cache until standard input closes or the process is killed.
// Usage: storecore_cache_holder PARENT NAME [external-work]
// Prints "ready" once the cache exists (and its external work is marked, when asked).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "StoreCore/Cache/OwnedCacheDirectory.h"

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    try {
        auto cache = lumasift::OwnedCacheDirectory::create(argv[1], argv[2], true);
        if (argc > 3 && std::strcmp(argv[3], "external-work") == 0) cache->beginExternalWork();
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        char byte;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        cache->close();
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "holder: %s\n", error.what());
        return 2;
    }
}
