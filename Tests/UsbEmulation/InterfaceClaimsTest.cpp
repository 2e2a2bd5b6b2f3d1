// Interface claims on the emulated usbdevfs, as the kernel keeps them
// (drivers/usb/core/devio.c): one open file holds an interface, another
// file's claim (libusb's DISCONNECT_CLAIM or CLAIMINTERFACE) and its bulk
// transfers fail with EBUSY, and the claim goes with the file that held it,
// also when its process is killed (ClaimHolder, a process of its own).
#include "lirra/usbemu/EmulatedCameras.hpp"

#include <gtest/gtest.h>
#include <libusb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using lirra::usbemu::CameraState;
using lirra::usbemu::EmulatedCamera;
using lirra::usbemu::EmulatedCameras;

EmulatedCamera bootloader() {
    EmulatedCamera c;
    c.mxid = "14442C10D13EABCE00";
    c.port = "6";
    c.state = CameraState::Bootloader;
    return c;
}

// One libusb context with the camera open in it: a file of its own.
class OpenFile {
public:
    OpenFile() {
        if (libusb_init(&context_) != 0) return;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(context_, &list);
        for (ssize_t i = 0; i < n && handle_ == nullptr; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(list[i], &d);
            if (d.idVendor == 0x03E7 && libusb_get_port_number(list[i]) == 6) libusb_open(list[i], &handle_);
        }
        libusb_free_device_list(list, 1);
    }
    ~OpenFile() {
        if (handle_ != nullptr) libusb_close(handle_);
        if (context_ != nullptr) libusb_exit(context_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    libusb_device_handle* handle() const { return handle_; }
    int claim(bool autoDetach) {
        libusb_set_auto_detach_kernel_driver(handle_, autoDetach ? 1 : 0);
        return libusb_claim_interface(handle_, 0);
    }

private:
    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
};

bool eventually(int expected, OpenFile& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (file.claim(false) == expected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(InterfaceClaims, OneFileHoldsAnInterfaceUntilItLetsGo) {
    EmulatedCameras bus({bootloader()});
    OpenFile first;
    OpenFile second;
    ASSERT_NE(first.handle(), nullptr);
    ASSERT_NE(second.handle(), nullptr);
    ASSERT_EQ(first.claim(true), 0);
    EXPECT_EQ(first.claim(true), 0) << "a claim the file holds, again";
    // Both ways libusb claims: DISCONNECT_CLAIM (auto-detach, as XLink
    // does) and CLAIMINTERFACE.
    EXPECT_EQ(second.claim(true), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(second.claim(false), LIBUSB_ERROR_BUSY);
    unsigned char byte = 0;
    int transferred = 0;
    EXPECT_NE(libusb_bulk_transfer(second.handle(), 0x01, &byte, 1, &transferred, 500), 0)
        << "a transfer on an interface another file holds";
    // No interface 1: DISCONNECT_CLAIM answers EINVAL, CLAIMINTERFACE ENOENT.
    EXPECT_EQ(libusb_claim_interface(first.handle(), 1), LIBUSB_ERROR_INVALID_PARAM);
    libusb_set_auto_detach_kernel_driver(first.handle(), 0);
    EXPECT_EQ(libusb_claim_interface(first.handle(), 1), LIBUSB_ERROR_NOT_FOUND);

    ASSERT_EQ(libusb_release_interface(first.handle(), 0), 0);
    EXPECT_EQ(second.claim(false), 0);
    EXPECT_EQ(first.claim(false), LIBUSB_ERROR_BUSY);
}

TEST(InterfaceClaims, AKilledProcessLetsGo) {
    EmulatedCameras bus({bootloader()});
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The holder is a program of its own: this process has threads (the
    // testbed's worker, libusb's), and only an exec is safe after a fork.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(ready[1], STDOUT_FILENO);
        execl(LIRRA_CLAIM_HOLDER, LIRRA_CLAIM_HOLDER, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    // Killed and reaped however the test ends.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{child};
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    ASSERT_EQ(answer, 'y');
    OpenFile mine;
    ASSERT_NE(mine.handle(), nullptr);
    EXPECT_EQ(mine.claim(true), LIBUSB_ERROR_BUSY) << "held by the live process";
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    reaper.pid = -1;
    // The kernel frees it with the dead process's files; the emulation
    // once its worker has seen the connection go.
    EXPECT_TRUE(eventually(0, mine));
}

}  // namespace
