// Fuzz target: the launcher's bundle reading (Info.plist through libplist)
// and host-app location. Input: the launcher bundle's path, the host's
// Info.plist and the launcher's Info.plist, separated by "\n@@@@\n". The
// path walk uses the stand-in's own path operations; the file system is not
// touched. Whatever the input, nothing stops the program, and a host is
// only ever found where every rule holds.
#include "LauncherEntry.hpp"
#include "lirra/standin/StandinBundles.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

class MemoryBundle : public lirra::platform::Bundle {
public:
    MemoryBundle(std::string path, const lirra::standin::InfoPlist& info) : path_(std::move(path)), info_(info) {}
    std::string bundlePath() const override { return path_; }
    std::optional<std::string> bundleIdentifier() const override { return info_.identifier; }
    std::optional<std::string> executablePath() const override {
        if (!info_.executableName || info_.executableName->empty()) return std::nullopt;
        return path_ + "/Contents/MacOS/" + *info_.executableName;
    }

private:
    std::string path_;
    lirra::standin::InfoPlist info_;
};

// The stand-in's path operations; bundles come from memory.
class MemoryBundles : public lirra::standin::StandinBundles {
public:
    MemoryBundles(std::string hostPlist) : StandinBundles("/"), hostPlist_(std::move(hostPlist)) {}
    std::shared_ptr<lirra::platform::Bundle> bundleAt(const std::string& path) override {
        return std::make_shared<MemoryBundle>(path, lirra::standin::readInfoPlist(hostPlist_));
    }
    std::string resolvingSymlinksInPath(const std::string& path) override { return path; }
    bool isExecutableFileAtPath(const std::string& path) override { return !path.empty(); }

private:
    std::string hostPlist_;
};

std::vector<std::string> parts(const std::string& text) {
    static const std::string separator = "\n@@@@\n";
    std::vector<std::string> out;
    std::string::size_type start = 0;
    while (out.size() < 2) {
        const auto at = text.find(separator, start);
        if (at == std::string::npos) break;
        out.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    out.push_back(text.substr(start));
    while (out.size() < 3) out.emplace_back();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = parts(std::string(reinterpret_cast<const char*>(data), size));
    MemoryBundles bundles(input[1]);
    const MemoryBundle launcher(input[0], lirra::standin::readInfoPlist(input[2]));
    const auto host = lirra::hostApplication(launcher, bundles);
    if (host) {
        std::string expected = input[0];
        for (int i = 0; i < 4; ++i) expected = bundles.deletingLastPathComponent(expected);
        check(*host == expected);
        check(bundles.pathExtension(*host) == "app");
        check(bundles.pathExtension(input[0]) == "app");
        const auto hostId = bundles.bundleAt(*host)->bundleIdentifier();
        check(hostId && !hostId->empty());
        check(launcher.bundleIdentifier() == *hostId + ".launcher");
    }
    return 0;
}
