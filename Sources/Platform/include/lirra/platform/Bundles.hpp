#pragma once
// Bundles, file URL path operations and the file manager's executability test.
// File URLs are carried as their POSIX paths.

#include <memory>
#include <optional>
#include <string>

namespace lirra::platform {

class Bundle {
public:
    virtual ~Bundle() = default;
    // Path of `bundleURL`.
    virtual std::string bundlePath() const = 0;
    // `bundleIdentifier`, absent when the bundle names none.
    virtual std::optional<std::string> bundleIdentifier() const = 0;
    // Path of `executableURL`, absent when the bundle names no executable.
    virtual std::optional<std::string> executablePath() const = 0;
};

class Bundles {
public:
    virtual ~Bundles() = default;
    // The program's main bundle.
    virtual std::shared_ptr<Bundle> mainBundle() = 0;
    // A bundle opened from a directory URL; null when it does not open.
    virtual std::shared_ptr<Bundle> bundleAt(const std::string& path) = 0;

    // URL path operations.
    virtual std::string resolvingSymlinksInPath(const std::string& path) = 0;
    virtual std::string deletingLastPathComponent(const std::string& path) = 0;
    virtual std::string lastPathComponent(const std::string& path) = 0;
    virtual std::string pathExtension(const std::string& path) = 0;

    // The default file manager's `isExecutableFileAtPath:`.
    virtual bool isExecutableFileAtPath(const std::string& path) = 0;
};

}  // namespace lirra::platform
