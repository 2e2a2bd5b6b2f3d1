// The camera-control record as the host writes it: the metadata of a
// control message on an input stream, and the initial control inside a
// colour camera's properties. A structure of 32 members in the host's
// member-list order (which puts the two lock flags after the anti-banding
// mode, not where the host's struct declares them).
#pragma once

#include "NopReader.hpp"
#include "NopWriter.hpp"

#include <lirra/camera/ControlMessage.hpp>

namespace lirra::usbemu::firmware {

constexpr std::uint64_t kCameraControlMembers = 32;

// Reads one record into `message`; false (and the reader failed) when a
// member is missing or of the wrong family.
bool readCameraControl(NopReader& reader, lirra::camera::ControlMessage& message);

// Appends the record in the smallest forms, as the host writes it.
void writeCameraControl(NopWriter& writer, const lirra::camera::ControlMessage& message);

}  // namespace lirra::usbemu::firmware
