// Waiting for the uevent listeners of this process (see UeventListeners.hpp).
#include "UeventListeners.hpp"

#include <glob.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace lirra::usbemu::detail {

void waitForUeventListeners(const std::string& root)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    glob_t found{};
    const std::string pattern = root + "/event[0-9]*";
    if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) != 0) {
        globfree(&found);
        return;
    }
    for (std::size_t i = 0; i < found.gl_pathc; ++i) {
        const std::string path = found.gl_pathv[i];
        const int fd = std::atoi(path.c_str() + root.size() + std::strlen("/event"));
        // The file names the descriptor it was bound from; a closed monitor
        // leaves its file behind and the number may since be something else.
        sockaddr_un address{};
        socklen_t length = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_family != AF_UNIX ||
            path != address.sun_path)
            continue;
        for (;;) {
            int pending = 0;
            if (ioctl(fd, SIOCINQ, &pending) != 0 || pending == 0 || Clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    globfree(&found);
}

}  // namespace lirra::usbemu::detail
