#pragma once

#include <memory>

#include "depthai-shared/datatype/RawBuffer.hpp"

namespace dai {

// Base of every message. A message wraps its wire form ('raw').
class ADatatype {
 protected:
    std::shared_ptr<RawBuffer> raw;

 public:
    explicit ADatatype(std::shared_ptr<RawBuffer> r) : raw(std::move(r)) {}
    virtual ~ADatatype();
    virtual std::shared_ptr<RawBuffer> serialize() const = 0;
    std::shared_ptr<RawBuffer> getRaw() { return raw; }
};

}  // namespace dai
