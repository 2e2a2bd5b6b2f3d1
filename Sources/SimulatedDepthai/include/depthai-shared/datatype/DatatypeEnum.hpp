#pragma once

#include <cstdint>

namespace dai {

// Message types that travel between nodes and streams. Buffer is the base of
// the other two.
enum class DatatypeEnum : std::int32_t { Buffer, ImgFrame, CameraControl };

// True when 'child' is 'parent' or derives from it.
bool isDatatypeSubclassOf(DatatypeEnum parent, DatatypeEnum child);

}  // namespace dai
