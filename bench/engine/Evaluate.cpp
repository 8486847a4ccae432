// Precision and recall of similar groups over pairs of files, against the ground truth; exact groups
// against a sha256sum oracle. Pairs of byte-identical files are left out of the similar figures: they
// belong to the exact groups.
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "bench/engine/Bench.h"

namespace lumasift::bench {
namespace {

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int evaluate(const Options& options) {
    const auto truth = loadTruth(options.directory);
    const Json header = readJson(options.directory + "/ground-truth.json");
    const std::int64_t window = header.at("windowSeconds").get<std::int64_t>();
    std::map<std::string, const TruthFile*> byName;
    for (const auto& f : truth) byName[f.name] = &f;

    // The oracle: "digest  path" lines.
    std::map<std::string, std::string> digestOf;
    std::map<std::string, std::set<std::string>> namesByDigest;
    {
        std::ifstream in(options.oracle);
        std::string digest, path;
        while (in >> digest >> path) {
            digestOf[baseName(path)] = digest;
            namesByDigest[digest].insert(baseName(path));
        }
    }
    if (digestOf.size() != truth.size()) throw std::runtime_error("the oracle does not list every file");

    std::vector<std::vector<std::string>> similar, exact;
    if (options.format == "lines") {
        std::ifstream in(options.groups);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::vector<std::string> group;
            for (std::string w; words >> w;) group.push_back(baseName(w));
            if (group.size() > 1) similar.push_back(group);
        }
    } else {
        const Json groups = readJson(options.groups);
        for (const auto& g : groups.at("similarGroups")) similar.push_back(g.get<std::vector<std::string>>());
        if (groups.contains("exactGroups"))
            for (const auto& g : groups.at("exactGroups")) exact.push_back(g.get<std::vector<std::string>>());
    }

    using Pair = std::pair<std::string, std::string>;
    auto ordered = [](const std::string& a, const std::string& b) { return a < b ? Pair{a, b} : Pair{b, a}; };
    std::set<Pair> expected, predicted;
    for (std::size_t i = 0; i < truth.size(); ++i)
        for (std::size_t j = i + 1; j < truth.size(); ++j)
            if (!truth[i].cluster.empty() && truth[i].cluster == truth[j].cluster &&
                digestOf[truth[i].name] != digestOf[truth[j].name])
                expected.insert(ordered(truth[i].name, truth[j].name));
    int outsideWindowPairs = 0, lateMembers = 0, unknownNames = 0;
    for (const auto& g : similar) {
        for (const auto& name : g) {
            if (!byName.count(name)) ++unknownNames;
            else if (byName[name]->kind.rfind("late", 0) == 0) ++lateMembers;
        }
        for (std::size_t i = 0; i < g.size(); ++i) {
            for (std::size_t j = i + 1; j < g.size(); ++j) {
                if (!byName.count(g[i]) || !byName.count(g[j])) continue;
                if (digestOf[g[i]] == digestOf[g[j]]) continue;
                predicted.insert(ordered(g[i], g[j]));
                const auto dt = byName[g[i]]->captureSeconds - byName[g[j]]->captureSeconds;
                if (dt > window || -dt > window) ++outsideWindowPairs;
            }
        }
    }
    std::size_t truePositives = 0;
    for (const auto& p : predicted) truePositives += expected.count(p);
    // The visual question alone, for a peer without a time rule: any two different files of one scene
    // (its other-scene hard negative apart) should be grouped, whenever they were taken.
    std::set<Pair> sameScene;
    for (std::size_t i = 0; i < truth.size(); ++i)
        for (std::size_t j = i + 1; j < truth.size(); ++j)
            if (truth[i].scene == truth[j].scene && truth[i].kind != "otherScene" && truth[j].kind != "otherScene" &&
                digestOf[truth[i].name] != digestOf[truth[j].name])
                sameScene.insert(ordered(truth[i].name, truth[j].name));
    std::size_t visualTrue = 0;
    for (const auto& p : predicted) visualTrue += sameScene.count(p);
    const double visualPrecision = predicted.empty() ? 1.0 : static_cast<double>(visualTrue) / predicted.size();
    const double visualRecall = sameScene.empty() ? 1.0 : static_cast<double>(visualTrue) / sameScene.size();
    const double precision = predicted.empty() ? 1.0 : static_cast<double>(truePositives) / predicted.size();
    const double recall = expected.empty() ? 1.0 : static_cast<double>(truePositives) / expected.size();
    // Missed expected pairs, by kind, to show which edits fall outside the threshold.
    std::map<std::string, int> missedByKind;
    for (const auto& p : expected) {
        if (predicted.count(p)) continue;
        ++missedByKind[byName[p.first]->kind + "~" + byName[p.second]->kind];
    }

    std::printf("similar groups: %zu; pairs predicted %zu, expected %zu, true %zu: precision %.4f, recall %.4f\n",
                similar.size(), predicted.size(), expected.size(), truePositives, precision, recall);
    std::printf("outside the window: %d grouped pairs; %d late near-duplicates grouped; %d unknown names\n",
                outsideWindowPairs, lateMembers, unknownNames);
    for (const auto& [kinds, count] : missedByKind) std::printf("  missed %s: %d\n", kinds.c_str(), count);
    std::printf("visual only (time ignored): precision %.4f, recall %.4f\n", visualPrecision, visualRecall);

    bool exactOk = true;
    if (options.format != "lines") {
        std::set<std::set<std::string>> oracleGroups, reported;
        for (const auto& [digest, names] : namesByDigest)
            if (names.size() > 1) oracleGroups.insert(names);
        for (const auto& g : exact) reported.insert(std::set<std::string>(g.begin(), g.end()));
        exactOk = oracleGroups == reported;
        std::printf("exact groups: %zu reported, %zu by sha256sum: %s\n", reported.size(), oracleGroups.size(),
                    exactOk ? "identical" : "DIFFERENT");
    }
    const Json figures = {{"precision", precision}, {"recall", recall}, {"outsideWindowPairs", outsideWindowPairs},
                          {"lateMembers", lateMembers}, {"exactGroupsMatchOracle", exactOk},
                          {"visualPrecision", visualPrecision}, {"visualRecall", visualRecall},
                          {"similarGroups", similar.size()}};
    if (!options.output.empty()) writeFile(options.output, asBytes(figures.dump()));
    return 0;
}

}  // namespace lumasift::bench
