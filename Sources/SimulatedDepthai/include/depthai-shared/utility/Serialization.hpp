/*
 * Names the serialization formats and makes LIBNOP the compile-time default.
 */
#pragma once

namespace dai {

enum class SerializationType { LIBNOP, JSON, JSON_MSGPACK };
constexpr static auto DEFAULT_SERIALIZATION_TYPE = SerializationType::LIBNOP;

}  // namespace dai
