// lumasift_bench_engine <command> [options]
//   generate --dir D [--scenes N]   the photo set and its ground truth (D/photos, D/ground-truth.json)
//   limit    --dir D [--only EXT]   read once + SHA-256 + 1/8-scale decode on all cores
//   hash     --dir D [--out G] [--only EXT]   read once + SHA-256 + perceptual hash on all cores; stand-in groups
//   engine   --dir D --engine E [--out G]   the engine's index session over the set
//   evaluate --dir D --groups G [--format json|lines] [--oracle S]   precision, recall, exact check
//   formats  --dir D                single-thread cost per format and the preview-path comparison
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "bench/engine/Bench.h"

int main(int argc, char** argv) {
    using namespace lumasift::bench;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s generate|limit|hash|engine|evaluate|formats [options]\n", argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it happens when piped
    Options options;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--dir") options.directory = value;
        else if (key == "--scenes") options.scenes = std::stoi(value);
        else if (key == "--engine") options.engine = value;
        else if (key == "--groups") options.groups = value;
        else if (key == "--format") options.format = value;
        else if (key == "--oracle") options.oracle = value;
        else if (key == "--out") options.output = value;
        else if (key == "--only") options.only = value;
        else if (key == "--threads") options.threads = static_cast<unsigned>(std::stoul(value));
        else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    try {
        const std::string command = argv[1];
        if (command == "generate") return generate(options);
        if (command == "limit") return limit(options);
        if (command == "hash") return hashPool(options);
        if (command == "engine") return driveEngine(options);
        if (command == "evaluate") return evaluate(options);
        if (command == "formats") return formats(options);
        std::fprintf(stderr, "unknown command %s\n", command.c_str());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench: %s\n", e.what());
        return 1;
    }
}
