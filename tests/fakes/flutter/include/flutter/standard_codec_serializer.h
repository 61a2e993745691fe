// The standard codec's value encoding (stand-in).
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_streams.h"
#include "encodable_value.h"

namespace flutter {

class StandardCodecSerializer {
 public:
  virtual ~StandardCodecSerializer();
  StandardCodecSerializer(const StandardCodecSerializer&) = delete;
  StandardCodecSerializer& operator=(const StandardCodecSerializer&) = delete;

  static const StandardCodecSerializer& GetInstance();

  EncodableValue ReadValue(ByteStreamReader* stream) const;
  virtual void WriteValue(const EncodableValue& value, ByteStreamWriter* stream) const;

 protected:
  StandardCodecSerializer();

  virtual EncodableValue ReadValueOfType(uint8_t type, ByteStreamReader* stream) const;
  size_t ReadSize(ByteStreamReader* stream) const;
  void WriteSize(size_t size, ByteStreamWriter* stream) const;
};

}  // namespace flutter
