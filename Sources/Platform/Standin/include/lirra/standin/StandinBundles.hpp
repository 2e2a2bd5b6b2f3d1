#pragma once
// Bundles read from a real directory tree: `<bundle>/Contents/Info.plist`
// (XML or binary, through libplist) gives the identifier and the executable
// name, the executable sits in `<bundle>/Contents/MacOS/`.

#include <string>

#include "lirra/platform/Bundles.hpp"

namespace lirra::standin {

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
