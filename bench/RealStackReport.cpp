/*
 * Turns the samples collected from the child runs into printed rows, taking them as const structs
 * and keeping no results between calls. Session figures are looked up by name in each repetition's
 * samples and reduced to a median, while close and open times are pooled and reduced to
 * percentiles. The sample names built here must match what the child runs write, because a name
 * that is not found simply yields no values. The two print functions do not depend on each other,
 * and each ends by flushing standard output.
 */
#include "RealStackReport.hpp"

#include "Measuring.hpp"
#include "Rows.hpp"

#include <cmath>
#include <cstdio>
#include <set>

namespace {

// The leading space belongs to the suffix, so stripping it from a sample name leaves the thread
// name without a trailing blank.
const char* const kWake = " wake per s";
const char* const kCpu = " cpu pct";

// The parts of the process, as the child runs report them, and their labels.
const std::pair<const char*, const char*> kParts[] = {
    {"library", ": library"},
    {"depthai", ": depthai-core"},
    {"emulator", ": emulator"},
};

// The median over the repetitions of a figure each reported once.
double over(const std::vector<Samples>& runs, const std::string& name) {
    std::vector<double> v;
    for (const Samples& s : runs) {
        const auto it = s.find(name);
        // A repetition that lacks the figure is left out and not counted as zero, so the median
        // may rest on fewer values than there are runs.
        if (it != s.end() && !it->second.empty()) v.push_back(it->second.front());
    }
    return median(v);
}

// The selector is a plain function pointer, so a lambda passed here must capture nothing.
double overBaseline(const std::vector<Figures>& runs, double (*figure)(const Figures&)) {
    std::vector<double> v;
    for (const Figures& f : runs) v.push_back(figure(f));
    return median(v);
}

// Returns a reference into the samples, which must outlive it. A missing name gives the shared
// empty vector, so callers can treat it like a figure with no samples.
const std::vector<double>& values(const Samples& s, const std::string& name) {
    static const std::vector<double> none;
    const auto it = s.find(name);
    return it == s.end() ? none : it->second;
}

// The thread names the runs saw, from their "thread <name> wake per s" samples.
std::set<std::string> threadNames(const std::vector<Samples>& runs) {
    // The set merges names seen in several runs and gives the rows a stable alphabetical order.
    // With the 7 characters of "thread " and the 11 of the suffix, "thread pump wake per s" (22
    // characters) yields the 4 characters "pump". The length test demands at least one character
    // between the two and keeps the subtraction from wrapping around.
    std::set<std::string> names;
    const std::string suffix = kWake;
    for (const Samples& s : runs)
        for (const auto& [name, v] : s)
            if (name.rfind("thread ", 0) == 0 && name.size() > 7 + suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.insert(name.substr(7, name.size() - 7 - suffix.size()));
    return names;
}

void threadRows(const std::vector<Samples>& runs, const std::string& when) {
    for (const std::string& name : threadNames(runs)) {
        const double count = over(runs, "thread " + name + " count");
        // The count only changes the label: 4 threads sharing a name print as "name (x4)", a
        // single one as the bare name.
        const std::string label = count > 1 ? name + " (x" + std::to_string(std::lround(count)) + ")" : name;
        row("thread " + label + ", " + when + ": wake-ups", "/s", over(runs, "thread " + name + kWake));
        row("thread " + label + ", " + when + ": CPU", "% core", over(runs, "thread " + name + kCpu));
    }
}

// Total, the camera's own delays, the rest and the first frame's
// sensor-to-host latency of a set of opens.
void pictureRows(const std::string& name, const Samples& s) {
    const std::vector<double>& total = values(s, "total ms");
    const std::vector<double>& camera = values(s, "camera ms");
    std::vector<double> rest;
    double cameraSum = 0;
    // Samples are paired by position, so both vectors must list the opens in the same order. An
    // open of 2500 ms with 2100 ms of camera delays leaves 400 ms. The row below is the median of
    // these differences, not the difference of two medians.
    for (std::size_t i = 0; i < total.size() && i < camera.size(); ++i) {
        rest.push_back(total[i] - camera[i]);
        cameraSum += camera[i];
    }
    row(name + " p50", "ms", percentile(total, 50));
    // The p99 row appears only from five samples on, so a script reading the report must accept
    // its absence.
    if (total.size() >= 5) row(name + " p99", "ms", percentile(total, 99));
    // This row is a mean, unlike the p50 rows around it, and NAN when there are no camera samples.
    row(name + ": the camera's own delays", "ms", camera.empty() ? NAN : cameraSum / camera.size());
    row(name + ": the rest p50", "ms", percentile(rest, 50));
    row(name + ": first frame latency p50", "ms", percentile(values(s, "first frame latency ms"), 50));
}

}  // namespace

void printSessionRows(const SessionRuns& runs, double seconds, bool threads) {
    // The two baseline medians feed the ratio column of the pump CPU and session wake-up rows; the
    // other rows print without one.
    const double baseCpu = overBaseline(runs.baseline, [](const Figures& f) { return f.cpuPerFrameUs; });
    // The baseline's consumer wakes once per frame at 30 Hz.
    const double baseWake = overBaseline(runs.baseline, [](const Figures& f) { return f.wakeUpsPerSecond / 30; });
    std::printf(
        "Session benchmark on the real depthai-core through the emulated USB camera: %zu repetition(s) of %.1f s "
        "windows, medians\n",
        runs.idle.size(), seconds);
    std::printf(
        "baseline: condition-variable hand-off at 30 Hz in the same run; the process's threads are the library's, "
        "depthai-core's (with XLink's and libusb's) and the emulator's (the camera's firmware and bus, umockdev)\n\n");
    for (const int width : kStreamWidths) {
        // Rows follow the order of kStreamWidths, not the map's ascending keys, and a width that
        // was not run gets none.
        const auto found = runs.streaming.find(width);
        if (found == runs.streaming.end()) continue;
        const std::vector<Samples>* size = &found->second;
        // Heights assume 16:9 frames: 1920 gives 1080, 3840 gives 2160 and 480 gives 270.
        const std::string at = " " + std::to_string(width) + "x" + std::to_string(width * 9 / 16);
        row("frame delay beyond latency p50" + at, "us", over(*size, "beyond latency p50 us"));
        row("frame delay beyond latency p99" + at, "us", over(*size, "beyond latency p99 us"));
        row("frames reaching the host" + at, "/s", over(*size, "frames per s"));
        row("pump CPU per frame" + at, "us", over(*size, "pump cpu per frame us"), baseCpu);
        row("session wake-ups per frame" + at, "", over(*size, "session wake per frame"), baseWake);
        row("session CPU" + at, "% core", over(*size, "session cpu pct"));
        row("process CPU" + at, "% core", over(*size, "process cpu pct"));
        row("process wake-ups per frame" + at, "", over(*size, "process wake per frame"));
        // The first half of each pair builds the sample name and the second the printed label, so
        // "part depthai wake per frame" is printed under ": depthai-core".
        for (const auto& [part, label] : kParts)
            row("process wake-ups per frame" + at + label, "",
                over(*size, std::string("part ") + part + " wake per frame"));
        row("process CPU per frame" + at, "us", over(*size, "process cpu per frame us"));
        for (const auto& [part, label] : kParts)
            row("process CPU per frame" + at + label, "us",
                over(*size, std::string("part ") + part + " cpu per frame us"));
    }
    // Without frames there is nothing to divide by, so wake-ups are given per second here.
    row("session wake-ups, no frames", "/s", over(runs.idle, "session wake per s"));
    row("session CPU, no frames", "% core", over(runs.idle, "session cpu pct"));
    row("process wake-ups, no frames", "/s", over(runs.idle, "process wake per s"));
    for (const auto& [part, label] : kParts)
        row(std::string("process wake-ups, no frames") + label, "/s",
            over(runs.idle, std::string("part ") + part + " wake per s"));
    row("process CPU, no frames", "% core", over(runs.idle, "process cpu pct"));
    for (const auto& [part, label] : kParts)
        row(std::string("process CPU, no frames") + label, "% core",
            over(runs.idle, std::string("part ") + part + " cpu pct"));
    if (threads) {
        // The check comes first because at() throws for a width that was not streamed.
        if (runs.streaming.count(1920) != 0) threadRows(runs.streaming.at(1920), "1920x1080");
        threadRows(runs.idle, "no frames");
    }
    // Close times from all runs sit in one pool, so the percentiles span every close instead of
    // being medians of per-run figures.
    row("lirra_close p50", "ms", percentile(values(runs.close, "close ms"), 50));
    row("lirra_close p99", "ms", percentile(values(runs.close, "close ms"), 99));
    row("session measurements that failed", "", runs.failed);
    std::fflush(stdout);
}

void printPictureRows(const PictureRuns& runs) {
    std::printf(
        "\nTime to picture, real depthai-core on the emulated USB camera (re-enumeration 1000 ms, boot 1000 ms, "
        "sensor latency 35 ms; the firmware upload as long as the emulated wire takes; warm: "
        "LIRRA_KEEP_WARM_MS=10000)\n");
    for (const auto& [state, samples] : runs.cold) {
        pictureRows("cold open, " + state, samples);
        // A state without an entry counts as zero failures. The loop walks the cold samples, so a
        // state needs an entry there for its failures to be printed.
        const auto failed = runs.failedCold.find(state);
        row("cold open, " + state + ": failed opens", "", failed == runs.failedCold.end() ? 0 : failed->second);
    }
    pictureRows("close -> reopen cold, camera-mode", runs.reopenCold);
    row("close -> reopen cold: failed runs", "", runs.failedReopenCold);
    pictureRows("close -> reopen warm", runs.reopenWarm);
    row("close -> reopen warm: failed runs", "", runs.failedWarm);
    const auto first = [&](const char* name) {
        const std::vector<double>& v = values(runs.reopenWarm, name);
        // A missing figure prints as -1, which cannot be mistaken for a real count of zero.
        return v.empty() ? -1L : std::lround(v.front());
    };
    // The soak figures are stored among the warm reopen samples under names of their own, one
    // value each.
    const std::string soak = std::to_string(runs.soak) + " warm toggles: ";
    pairRow(soak + "threads after 20 / at the end", first("soak threads before"), first("soak threads after"));
    pairRow(soak + "descriptors after 20 / at the end", first("soak descriptors before"),
            first("soak descriptors after"));
    pairRow(soak + "resident KiB after 20 / at the end", first("soak rss before"), first("soak rss after"));
    std::fflush(stdout);
}
