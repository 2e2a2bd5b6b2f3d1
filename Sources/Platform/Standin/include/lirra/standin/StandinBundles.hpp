#pragma once
// Bundles read from a real directory tree: `<bundle>/Contents/Info.plist`
// (XML or binary, through libplist) gives the identifier and the executable
// name, the executable sits in `<bundle>/Contents/MacOS/`.

#include <cstddef>
#include <optional>
#include <string>

#include "lirra/platform/Bundles.hpp"

namespace lirra::standin {

// What the stand-in reads from an Info.plist. A file that libplist cannot
// parse, that is not a dictionary, or that holds a string with a NUL inside
// (no bundle could use it) gives neither value: the bundle is unreadable.
struct InfoPlist {
    std::optional<std::string> identifier;      // CFBundleIdentifier
    std::optional<std::string> executableName;  // CFBundleExecutable
};

// Real Info.plists are a few kilobytes; anything past this is not read.
constexpr std::size_t kMaxInfoPlistBytes = 1u << 20;

InfoPlist readInfoPlist(const std::string& bytes);

class StandinBundles : public platform::Bundles {
public:
    // `mainBundlePath`: the directory the program's main bundle is read from.
    explicit StandinBundles(std::string mainBundlePath);

    // The main bundle of an executable at `executablePath`: the `X.app` of
    // `.../X.app/Contents/MacOS/exe`, otherwise the executable's directory.
    static std::string mainBundlePathForExecutable(const std::string& executablePath);

    std::shared_ptr<platform::Bundle> mainBundle() override;
    std::shared_ptr<platform::Bundle> bundleAt(const std::string& path) override;
    std::string resolvingSymlinksInPath(const std::string& path) override;
    std::string deletingLastPathComponent(const std::string& path) override;
    std::string lastPathComponent(const std::string& path) override;
    std::string pathExtension(const std::string& path) override;
    bool isExecutableFileAtPath(const std::string& path) override;

private:
    std::string mainBundlePath;
};

}  // namespace lirra::standin
