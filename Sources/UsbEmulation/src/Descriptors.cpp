// Descriptors of an emulated device, in the form sysfs and GET_DESCRIPTOR
// give them.
#include "Descriptors.hpp"

#include <stdexcept>

namespace lirra::usbemu::detail {
namespace {

// Low byte first, the order USB descriptors use for 16-bit fields: 0x0210 goes out as 10 02.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

// Appends everything in one pass, so the order of the pushes is the layout. The counts are
// narrowed to bytes unchecked, which relies on the limits validate() enforces; add() calls that
// first.
std::vector<std::uint8_t> buildDescriptors(const UsbDeviceDescription& description)
{
    // Every speed other than High takes the SuperSpeed form: exponent packet size, 1024-byte bulk
    // packets and companion descriptors.
    const bool super = description.speed != lirra::scenario::UsbSpeed::High;
    // On a High speed link a SuperSpeed-capable device reports 2.10 instead of 2.00; a faster link
    // overrides both with 3.20.
    std::uint16_t bcdUsb = description.superSpeedCapable ? 0x0210 : 0x0200;
    if (super) bcdUsb = 0x0320;
    std::vector<std::uint8_t> d;
    d.push_back(18);
    d.push_back(kDescDevice);
    put16(d, bcdUsb);
    d.push_back(0xEF);  // bDeviceClass: miscellaneous (IAD)
    d.push_back(0x02);
    d.push_back(0x01);
    d.push_back(super ? 9 : 64);  // bMaxPacketSize0: an exponent at SuperSpeed
    put16(d, description.vendorId);
    put16(d, description.productId);
    put16(d, 0x0100);  // bcdDevice
    d.push_back(0);    // iManufacturer
    d.push_back(0);    // iProduct
    d.push_back(description.serialNumber ? kSerialIndex : 0);
    d.push_back(1);  // bNumConfigurations

    std::size_t altCount = 0;
    for (const auto& alts : description.interfaces)
        altCount += alts.size();
    const std::size_t endpointSize = super ? 7 + kCompanionSize : 7;
    // The configuration's length precedes its contents, so it is computed up front and must change
    // together with the loop below. One interface with bulk endpoints gives 9 + 9 + 2·7 = 32 bytes
    // at High speed and 9 + 9 + 2·13 = 44 at SuperSpeed.
    const std::size_t total = 9 + 9 * altCount + (description.bulkEndpoints ? 2 * endpointSize : 0);
    d.push_back(9);
    d.push_back(kDescConfig);
    put16(d, static_cast<std::uint16_t>(total));
    d.push_back(static_cast<std::uint8_t>(description.interfaces.size()));
    d.push_back(1);     // bConfigurationValue
    d.push_back(0);     // iConfiguration
    d.push_back(0x80);  // bmAttributes: bus powered
    d.push_back(0xFA);  // bMaxPower: 500 mA
    for (std::size_t i = 0; i < description.interfaces.size(); ++i) {
        for (std::size_t alt = 0; alt < description.interfaces[i].size(); ++alt) {
            d.push_back(9);
            d.push_back(kDescInterface);
            d.push_back(static_cast<std::uint8_t>(i));
            d.push_back(static_cast<std::uint8_t>(alt));
            // Only the first setting of the first interface carries the endpoint pair, which is
            // why the total counts it once.
            const bool bulk = description.bulkEndpoints && i == 0 && alt == 0;
            d.push_back(bulk ? 2 : 0);  // bNumEndpoints
            d.push_back(description.interfaces[i][alt]);
            d.push_back(0);  // bInterfaceSubClass
            d.push_back(0);  // bInterfaceProtocol
            d.push_back(0);  // iInterface
            if (!bulk) continue;
            for (std::uint8_t address : {kBulkOut, kBulkIn}) {
                d.push_back(7);
                d.push_back(kDescEndpoint);
                d.push_back(address);
                d.push_back(0x02);  // bmAttributes: bulk
                put16(d, super ? kSuperBulkPacketSize : kBulkPacketSize);
                d.push_back(0);  // bInterval
                if (!super) continue;
                d.push_back(kCompanionSize);
                d.push_back(kDescSsEndpointCompanion);
                d.push_back(kSuperBulkMaxBurst);
                d.push_back(0);  // bmAttributes: no streams
                put16(d, 0);     // wBytesPerInterval: not for bulk
            }
        }
    }
    return d;
}

// High nibble first, always two digits a byte, so 0x0A becomes "0A".
std::string hex(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

void validate(const UsbDeviceDescription& description)
{
    const std::string& port = description.port;
    // Emptiness is tested first because front() and back() need a character. Refusing a leading
    // dot also keeps port[i - 1] below in range.
    bool ok = !port.empty() && port.front() != '.' && port.back() != '.';
    for (std::size_t i = 0; ok && i < port.size(); ++i) {
        const char c = port[i];
        // A dot must follow a digit: "1.3" passes, "1..3" fails at its second dot.
        if (c == '.')
            ok = port[i - 1] != '.';
        else
            ok = c >= '0' && c <= '9';
    }
    if (!ok) throw std::invalid_argument("usbemu: bad port path '" + port + "'");
    // A string descriptor's one-byte length covers two header bytes and two per UTF-16 unit: 126
    // characters give 254, 127 would need 256.
    if (description.serialNumber && (description.serialNumber->empty() || description.serialNumber->size() > 126))
        throw std::invalid_argument("usbemu: serial number must have 1 to 126 characters");
    std::size_t altCount = 0;
    for (const auto& alts : description.interfaces) {
        // An empty list would be counted in the configuration's interface number yet produce no
        // descriptor.
        if (alts.empty()) throw std::invalid_argument("usbemu: an interface needs at least one alternate setting");
        altCount += alts.size();
    }
    // With at most 255 settings in total, each setting's index fits its byte and the total length
    // its 16 bits.
    if (description.interfaces.size() > 32 || altCount > 255)
        throw std::invalid_argument("usbemu: too many interfaces");
}

}  // namespace lirra::usbemu::detail
