// Recognises a camera that runs its stock UVC firmware from its USB
// descriptors, without talking XLink to it.
#pragma once

#include <string>

namespace lirra {

// True when a USB device with vendor id 0x03E7 whose serial-number string
// equals `mxid` exactly (same length, same bytes, case-sensitive) exposes both
// an audio-class (0x01) and a video-class (0x0E) interface in the first
// alternate settings of its active configuration. Every failure reads as
// false. Keeps no state: each call uses its own libusb context. Safe from any
// thread; calls made at the same time run one after the other (a
// process-wide lock, see StockFirmwareProbe.cpp). Never throws, never
// records an error and never logs.
bool looksLikeStockR5(const std::string& mxid) noexcept;

}  // namespace lirra
