#include "camera/FirmwareImage.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace lirra::sim::detail {

namespace {

// The firmware image: a preboot header with the board configuration
// followed by the firmware body (deterministic filler of a realistic size).
const std::vector<std::uint8_t>& firmwareBody() {
    // Never destroyed, as the real library's embedded firmware is static
    // data: asking for the image stays valid during the process's exit.
    static const std::vector<std::uint8_t>& body = *new std::vector<std::uint8_t>([] {
        std::vector<std::uint8_t> b(12u * 1024u * 1024u + 345678u);
        std::uint64_t x = 0x9E3779B97F4A7C15ULL;
        for(auto& byte : b) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            byte = static_cast<std::uint8_t>(x >> 24);
        }
        return b;
    }());
    return body;
}

}  // namespace

std::vector<std::uint8_t> firmwareImage(const dai::DeviceBase::Config& config, bool embedded) {
    // A build without bundled firmware: only the preboot header.
    if(!embedded) {
        // This branch returns before DEPTHAI_DEVICE_BINARY is looked at, so a caller that wants
        // that file must pass true.
        char header[256];
        const int n = std::snprintf(header, sizeof header, "BoardConfig{usb:{maxSpeed:%d}}", static_cast<int>(config.board.usb.maxSpeed));
        return std::vector<std::uint8_t>(header, header + n);
    }
    char header[256];
    // n leaves out the terminating zero, so the body starts right after the closing brace.
    const int n = std::snprintf(header, sizeof header, "BoardConfig{usb:{vid:0x%04x,pid:0x%04x,flashBootedVid:0x%04x,flashBootedPid:0x%04x,maxSpeed:%d}}",
                                config.board.usb.vid, config.board.usb.pid, config.board.usb.flashBootedVid, config.board.usb.flashBootedPid,
                                static_cast<int>(config.board.usb.maxSpeed));
    std::vector<std::uint8_t> out;
    // A variable set to an empty value still counts as set and does not fall back to the filler.
    if(const char* path = std::getenv("DEPTHAI_DEVICE_BINARY")) {
        FILE* f = std::fopen(path, "rb");
        if(!f) throw std::runtime_error(std::string("File at path ") + path + " doesn't exist.");
        std::vector<std::uint8_t> body;
        std::uint8_t buf[65536];
        std::size_t got;
        while((got = std::fread(buf, 1, sizeof buf, f)) > 0) body.insert(body.end(), buf, buf + got);
        std::fclose(f);
        out.reserve(static_cast<std::size_t>(n) + body.size());
        out.insert(out.end(), header, header + n);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
    const auto& body = firmwareBody();
    out.reserve(static_cast<std::size_t>(n) + body.size());
    out.insert(out.end(), header, header + n);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace lirra::sim::detail
