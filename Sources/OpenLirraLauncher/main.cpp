// OpenLirraLauncher: the background login item that opens the host
// application when the virtual camera comes into demand.

#include "LauncherEntry.hpp"

int main() {
    // The platform outlives everything the launcher makes from it.
    const lirra::platform::Platform platform = lirra::platform::makeProcessPlatform();
    return lirra::runLauncher(platform);
}
