// Byte streams that the standard codec reads from and writes to (stand-in).
#pragma once

#include <cstddef>
#include <cstdint>

namespace flutter {

class ByteStreamReader {
 public:
  virtual ~ByteStreamReader() = default;
  virtual uint8_t ReadByte() = 0;
  virtual void ReadBytes(uint8_t* buffer, size_t length) = 0;
  // Skips padding until the read position is a multiple of `alignment`.
  virtual void ReadAlignment(uint8_t alignment) = 0;
};

class ByteStreamWriter {
 public:
  virtual ~ByteStreamWriter() = default;
  virtual void WriteByte(uint8_t byte) = 0;
  virtual void WriteBytes(const uint8_t* bytes, size_t length) = 0;
  // Writes zero padding until the write position is a multiple of `alignment`.
  virtual void WriteAlignment(uint8_t alignment) = 0;
};

}  // namespace flutter
