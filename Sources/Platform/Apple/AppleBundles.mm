// NSBundle, NSURL path operations and NSFileManager, one to one.

#import <Foundation/Foundation.h>

#include "ApplePlatform.hpp"

namespace lirra::platform {

namespace {

NSString* text(const std::string& value) {
    return [NSString stringWithUTF8String:value.c_str()];
}

std::optional<std::string> optionalText(NSString* value) {
    if (value == nil) return std::nullopt;
    return std::string(value.UTF8String);
}

NSURL* fileURL(const std::string& path) {
    return [NSURL fileURLWithPath:text(path)];
}

class AppleBundle : public Bundle {
public:
    explicit AppleBundle(NSBundle* bundle) : bundle(bundle) {}
    std::string bundlePath() const override { return bundle.bundleURL.path.UTF8String; }
    std::optional<std::string> bundleIdentifier() const override { return optionalText(bundle.bundleIdentifier); }
    std::optional<std::string> executablePath() const override { return optionalText(bundle.executableURL.path); }

private:
    NSBundle* bundle;
};

class AppleBundles : public Bundles {
public:
    std::shared_ptr<Bundle> mainBundle() override { return std::make_shared<AppleBundle>([NSBundle mainBundle]); }

    std::shared_ptr<Bundle> bundleAt(const std::string& path) override {
        NSBundle* bundle = [[NSBundle alloc] initWithURL:fileURL(path)];
        if (bundle == nil) return nullptr;
        return std::make_shared<AppleBundle>(bundle);
    }

    std::string resolvingSymlinksInPath(const std::string& path) override {
        return fileURL(path).URLByResolvingSymlinksInPath.path.UTF8String;
    }
    std::string deletingLastPathComponent(const std::string& path) override {
        return fileURL(path).URLByDeletingLastPathComponent.path.UTF8String;
    }
    std::string lastPathComponent(const std::string& path) override {
        return fileURL(path).lastPathComponent.UTF8String;
    }
    std::string pathExtension(const std::string& path) override { return fileURL(path).pathExtension.UTF8String; }

    bool isExecutableFileAtPath(const std::string& path) override {
        return [[NSFileManager defaultManager] isExecutableFileAtPath:text(path)];
    }
};

}  // namespace

std::shared_ptr<Bundles> makeAppleBundles() {
    return std::make_shared<AppleBundles>();
}

}  // namespace lirra::platform
