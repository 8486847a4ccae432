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

// The kinds treated as frames of a burst. evaluate uses this to keep bursts apart from the other
// files in the visual scenes, the missed-pair list and the totals, so a new burst kind has to be
// added here.
bool isBurstKind(const std::string& kind) {
    return kind == "burstReference" || kind == "pan" || kind == "zoom" || kind == "tilt" || kind == "panPan" ||
           kind == "panZoom" || kind == "panTilt" || kind == "zoomTilt";
}

// Reduces a path to the name used in the ground truth: "photos/a.jpg" becomes "a.jpg", and a name
// without a slash is returned as it is.
std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Turns the truth and the reported groups into two sets of file pairs and compares them. Groups
// are scored by their pairs, so one group of 4 files counts as 6 pairs, less any that are
// byte-identical. Results are printed and, if an output path is given, also written as JSON.
int evaluate(const Options& options) {
    const auto truth = loadTruth(options.directory);
    const Json header = readJson(options.directory + "/ground-truth.json");
    const std::int64_t window = header.at("windowSeconds").get<std::int64_t>();
    // The pointers refer to elements of truth, which must therefore not be resized or reordered
    // from here on.
    std::map<std::string, const TruthFile*> byName;
    for (const auto& f : truth) byName[f.name] = &f;

    // The oracle: "digest  path" lines.
    std::map<std::string, std::string> digestOf;
    std::map<std::string, std::set<std::string>> namesByDigest;
    {
        std::ifstream in(options.oracle);
        std::string digest, path;
        // Extraction splits at white space, so this relies on paths that contain none. Both maps
        // are keyed on the digest text and the base name, which lets the oracle be made from any
        // folder.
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
            // A line with a single name holds no pair and is not counted as a group.
            if (group.size() > 1) similar.push_back(group);
        }
    } else {
        const Json groups = readJson(options.groups);
        for (const auto& g : groups.at("similarGroups")) similar.push_back(g.get<std::vector<std::string>>());
        // exactGroups is optional. When it is absent, exact stays empty and is compared with the
        // oracle as such.
        if (groups.contains("exactGroups"))
            for (const auto& g : groups.at("exactGroups")) exact.push_back(g.get<std::vector<std::string>>());
    }

    using Pair = std::pair<std::string, std::string>;
    // Puts the smaller name first, so that (a, b) and (b, a) are one entry in the sets below.
    auto ordered = [](const std::string& a, const std::string& b) { return a < b ? Pair{a, b} : Pair{b, a}; };
    // A pair is expected when both files share a non-empty cluster and their digests differ. Being
    // sets, both hold a pair once, even if two reported groups contain it.
    std::set<Pair> expected, predicted;
    for (std::size_t i = 0; i < truth.size(); ++i)
        for (std::size_t j = i + 1; j < truth.size(); ++j)
            if (!truth[i].cluster.empty() && truth[i].cluster == truth[j].cluster &&
                digestOf[truth[i].name] != digestOf[truth[j].name])
                expected.insert(ordered(truth[i].name, truth[j].name));
    int outsideWindowPairs = 0, lateMembers = 0, unknownNames = 0;
    for (const auto& g : similar) {
        for (const auto& name : g) {
            // A name the truth does not know is counted here and left out of the pairs below.
            if (!byName.count(name)) ++unknownNames;
            else if (byName[name]->kind.rfind("late", 0) == 0) ++lateMembers;
        }
        for (std::size_t i = 0; i < g.size(); ++i) {
            for (std::size_t j = i + 1; j < g.size(); ++j) {
                if (!byName.count(g[i]) || !byName.count(g[j])) continue;
                if (digestOf[g[i]] == digestOf[g[j]]) continue;
                predicted.insert(ordered(g[i], g[j]));
                // The difference is tested in both directions because either file may be the
                // earlier one. With a window of 180, a gap of exactly 180 seconds is inside and
                // 181 is outside.
                const auto dt = byName[g[i]]->captureSeconds - byName[g[j]]->captureSeconds;
                if (dt > window || -dt > window) ++outsideWindowPairs;
            }
        }
    }
    std::size_t truePositives = 0;
    // count() on a set is 0 or 1, so the sum is the size of the intersection.
    for (const auto& p : predicted) truePositives += expected.count(p);
    // The visual question alone, for a peer without a time rule: any two different files of one scene
    // (its hard negatives apart) should be grouped, whenever they were taken. A scene's burst shows
    // another scene than its original.
    auto visualScene = [](const TruthFile& f) -> std::string {
        if (f.kind == "otherScene" || f.kind == "samePlace") return "";
        return (isBurstKind(f.kind) ? "burst-" : "scene-") + std::to_string(f.scene);
    };
    std::set<Pair> sameScene;
    for (std::size_t i = 0; i < truth.size(); ++i)
        for (std::size_t j = i + 1; j < truth.size(); ++j)
            if (!visualScene(truth[i]).empty() && visualScene(truth[i]) == visualScene(truth[j]) &&
                digestOf[truth[i].name] != digestOf[truth[j].name])
                sameScene.insert(ordered(truth[i].name, truth[j].name));
    std::size_t visualTrue = 0;
    for (const auto& p : predicted) visualTrue += sameScene.count(p);
    // With nothing predicted there is no wrong pair, so precision is 1; with nothing to find,
    // recall is 1. This also avoids dividing by zero.
    const double visualPrecision = predicted.empty() ? 1.0 : static_cast<double>(visualTrue) / predicted.size();
    const double visualRecall = sameScene.empty() ? 1.0 : static_cast<double>(visualTrue) / sameScene.size();
    const double precision = predicted.empty() ? 1.0 : static_cast<double>(truePositives) / predicted.size();
    const double recall = expected.empty() ? 1.0 : static_cast<double>(truePositives) / expected.size();
    // Missed expected pairs, by kind, to show which edits fall outside the threshold.
    std::map<std::string, int> missedByKind;
    for (const auto& p : expected) {
        if (predicted.count(p) || isBurstKind(byName[p.first]->kind)) continue;  // burst misses: the table below
        // The label follows the order of the file names, so the same two kinds can show up both as
        // "x~y" and as "y~x".
        ++missedByKind[byName[p.first]->kind + "~" + byName[p.second]->kind];
    }

    std::printf("similar groups: %zu; pairs predicted %zu, expected %zu, true %zu: precision %.4f, recall %.4f\n",
                similar.size(), predicted.size(), expected.size(), truePositives, precision, recall);
    std::printf("outside the window: %d grouped pairs; %d late near-duplicates grouped; %d unknown names\n",
                outsideWindowPairs, lateMembers, unknownNames);
    for (const auto& [kinds, count] : missedByKind) std::printf("  missed %s: %d\n", kinds.c_str(), count);

    // Per kind of file, over the pairs inside the window that hold one: what was expected, what was
    // grouped. The existing set is the pairs of two files of the original kinds.
    struct Tally {
        std::size_t expected = 0, predicted = 0, truePairs = 0;
        std::size_t referenceExpected = 0, referenceTrue = 0;  // pairs with the burst's reference frame
    };
    std::map<std::string, Tally> byKind;
    Tally burst, existing;
    auto isNew = [](const std::string& kind) { return isBurstKind(kind) || kind == "samePlace"; };
    // Adds one pair to the row of each kind it holds and to at most one of the two totals. The
    // flags are added as 0 or 1, and a true pair is one that is both expected and predicted.
    auto tally = [&](const Pair& p, bool isExpected, bool isPredicted) {
        const TruthFile& a = *byName[p.first];
        const TruthFile& b = *byName[p.second];
        // A set, so that a pair of two files of the same kind is counted once in that kind's row.
        std::set<std::string> kinds{a.kind, b.kind};
        // True when exactly one of the two is the reference frame. The recall against it is then
        // credited to the other file's kind, not to burstReference itself.
        const bool withReference = (a.kind == "burstReference") != (b.kind == "burstReference");
        for (const auto& k : kinds) {
            Tally& t = byKind[k];
            t.expected += isExpected;
            t.predicted += isPredicted;
            t.truePairs += isExpected && isPredicted;
            if (withReference && k != "burstReference") {
                t.referenceExpected += isExpected;
                t.referenceTrue += isExpected && isPredicted;
            }
        }
        // A pair of two original kinds goes to the existing set and one with a burst frame to the
        // burst total. What remains involves samePlace without a burst frame and enters neither,
        // only the rows by kind.
        Tally* whole = !isNew(a.kind) && !isNew(b.kind)               ? &existing
                       : (isBurstKind(a.kind) || isBurstKind(b.kind)) ? &burst
                                                                      : nullptr;
        if (whole) {
            whole->expected += isExpected;
            whole->predicted += isPredicted;
            whole->truePairs += isExpected && isPredicted;
        }
    };
    // The first loop covers every expected pair, found or missed; the second adds only predictions
    // that were not expected. Each pair is thus tallied once.
    for (const auto& p : expected) tally(p, true, predicted.count(p) > 0);
    for (const auto& p : predicted)
        if (!expected.count(p)) tally(p, false, true);
    // An empty denominator gives 1, the same convention as for the overall precision and recall.
    auto ratio = [](std::size_t a, std::size_t b) { return b == 0 ? 1.0 : static_cast<double>(a) / b; };
    Json perKind = Json::object();
    std::printf("  %-16s %9s %9s %9s %9s %9s %14s\n", "kind", "expected", "grouped", "true", "precision", "recall",
                "recall vs ref");
    // Prints one table line and stores the same figures in perKind. The last column appears only
    // for kinds that were expected together with a reference frame.
    auto row = [&](const std::string& name, const Tally& t) {
        std::printf("  %-16s %9zu %9zu %9zu %9.4f %9.4f", name.c_str(), t.expected, t.predicted, t.truePairs,
                    ratio(t.truePairs, t.predicted), ratio(t.truePairs, t.expected));
        if (t.referenceExpected > 0) std::printf(" %6zu/%-6zu", t.referenceTrue, t.referenceExpected);
        std::printf("\n");
        perKind[name] = {{"expected", t.expected},
                         {"grouped", t.predicted},
                         {"true", t.truePairs},
                         {"precision", ratio(t.truePairs, t.predicted)},
                         {"recall", ratio(t.truePairs, t.expected)}};
    };
    for (const auto& [kind, t] : byKind) row(kind, t);
    row("(existing set)", existing);
    row("(burst pairs)", burst);
    // The burst frames the engine left apart from their reference frame, by frame.
    std::map<std::string, int> missedFrames;
    for (const auto& p : expected) {
        if (predicted.count(p)) continue;
        const TruthFile& a = *byName[p.first];
        const TruthFile& b = *byName[p.second];
        if (a.kind == "burstReference" || b.kind == "burstReference") {
            const std::string& other = a.kind == "burstReference" ? b.name : a.name;
            // The frame's label is what follows "burst-" in the file name, 6 being the length of
            // that prefix. Equal labels from different scenes add up in one count.
            ++missedFrames[other.substr(other.find("burst-") + 6)];
        }
    }
    if (!missedFrames.empty()) {
        std::printf("  left apart from the reference frame:");
        for (const auto& [frame, count] : missedFrames) std::printf(" %s×%d", frame.c_str(), count);
        std::printf("\n");
    }
    std::printf("visual only (time ignored): precision %.4f, recall %.4f\n", visualPrecision, visualRecall);

    // The lines format carries no exact groups, so the comparison is skipped for it and this value
    // stays true.
    bool exactOk = true;
    if (options.format != "lines") {
        // Sets of sets make the comparison independent of the order of groups and of the names
        // within them. Digests listed for a single file are left out, as they form no group.
        std::set<std::set<std::string>> oracleGroups, reported;
        for (const auto& [digest, names] : namesByDigest)
            if (names.size() > 1) oracleGroups.insert(names);
        for (const auto& g : exact) reported.insert(std::set<std::string>(g.begin(), g.end()));
        exactOk = oracleGroups == reported;
        std::printf("exact groups: %zu reported, %zu by sha256sum: %s\n", reported.size(), oracleGroups.size(),
                    exactOk ? "identical" : "DIFFERENT");
    }
    const Json figures = {{"precision", precision},
                          {"recall", recall},
                          {"outsideWindowPairs", outsideWindowPairs},
                          {"lateMembers", lateMembers},
                          {"exactGroupsMatchOracle", exactOk},
                          {"visualPrecision", visualPrecision},
                          {"visualRecall", visualRecall},
                          {"similarGroups", similar.size()},
                          {"perKind", perKind}};
    // Without an output path the figures are only printed. The return value is 0 even when groups
    // differ from the oracle; the outcome is in the figures.
    if (!options.output.empty()) writeFile(options.output, asBytes(figures.dump()));
    return 0;
}

}  // namespace lumasift::bench
