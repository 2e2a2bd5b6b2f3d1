/*
 * Locates the host application around the launcher's own bundle, then connects the demand watcher
 * to the host launcher for as long as the main loop runs. If the surroundings do not match, it
 * logs an error and ends without starting the watcher.
 */
#include "LauncherEntry.hpp"

#include <cstdlib>
#include <memory>

#include "CameraDemandWatcher.hpp"
#include "HostLauncher.hpp"
#include "LirraConstants.hpp"

namespace lirra {

std::optional<std::string> hostApplication(const platform::Bundle& bundle, platform::Bundles& bundles) {
    // Links are resolved first, because the parents of a link would be the directories holding the
    // link. Four steps up from Host.app/Contents/Library/LoginItems/Launcher.app then give
    // Host.app.
    const std::string launcherURL = bundles.resolvingSymlinksInPath(bundle.bundlePath());
    const std::string loginItemsURL = bundles.deletingLastPathComponent(launcherURL);
    const std::string libraryURL = bundles.deletingLastPathComponent(loginItemsURL);
    const std::string contentsURL = bundles.deletingLastPathComponent(libraryURL);
    const std::string hostURL = bundles.deletingLastPathComponent(contentsURL);

    if (bundles.pathExtension(launcherURL) != "app") return std::nullopt;
    if (bundles.lastPathComponent(loginItemsURL) != "LoginItems") return std::nullopt;
    if (bundles.lastPathComponent(libraryURL) != "Library") return std::nullopt;
    if (bundles.lastPathComponent(contentsURL) != "Contents") return std::nullopt;
    if (bundles.pathExtension(hostURL) != "app") return std::nullopt;

    const auto host = bundles.bundleAt(hostURL);
    if (!host) return std::nullopt;
    const auto hostIdentifier = host->bundleIdentifier();
    if (!hostIdentifier || hostIdentifier->empty()) return std::nullopt;
    const auto launcherIdentifier = bundle.bundleIdentifier();
    // The identifiers must pair up exactly: a host named a.b accepts only a launcher named
    // a.b.launcher.
    if (!launcherIdentifier || *launcherIdentifier != *hostIdentifier + ".launcher") return std::nullopt;
    const auto executable = host->executablePath();
    if (!executable || !bundles.isExecutableFileAtPath(*executable)) return std::nullopt;
    return hostURL;
}

int runLauncher(const platform::Platform& platform) {
    const auto logger = platform.logging->makeLogger(std::string(hostBundleIdentifier) + ".launcher", "lifecycle");

    const auto hostURL = hostApplication(*platform.bundles->mainBundle(), *platform.bundles);
    if (!hostURL) {
        platform::log(*logger, platform::LogLevel::error,
                      "Launcher must be embedded in its matching host app's Contents/Library/LoginItems directory.");
        return 0;
    }

    auto launcher = std::make_shared<HostLauncher>(platform, *hostURL);
    // The watcher's callback holds the launcher strongly.
    auto watcher =
        std::make_shared<CameraDemandWatcher>(platform, [launcher](bool demand) { launcher->demandChanged(demand); });
    // Opens triggered from here on are queued to the main thread and wait for the main loop below.
    watcher->start();

    // HostLauncher issues its opens through asyncOnMain, so this loop has to serve the main
    // thread.
    if (!platform.dispatch->isMainThread()) std::abort();
    platform.dispatch->runMainLoop();

    // Shutdown order: the watcher first (its callback holds the launcher), then the launcher.
    watcher.reset();
    launcher.reset();
    return 0;
}

}  // namespace lirra
