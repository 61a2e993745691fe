// The standard message codec's byte format: a type byte per value, sizes in
// one byte below 254, else 254 and two bytes or 255 and four bytes (little
// endian), numeric arrays and doubles aligned to their element size from the
// start of the message (the writer pads nothing before an empty array). Method calls are two values (name, arguments);
// replies are 0 and the value, or 1, code, message and details.
#include <flutter/standard_codec_serializer.h>
#include <flutter/standard_method_codec.h>

#include <cstring>
#include <iostream>
#include <map>
#include <memory>

namespace flutter {

namespace {

enum class Tag : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kLargeInt = 5,
  kFloat64 = 6,
  kString = 7,
  kUInt8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

// Reads a whole message; reading past its end marks the reader failed.
class BufferReader : public ByteStreamReader {
 public:
  BufferReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t ReadByte() override {
    if (pos_ >= size_) {
      failed_ = true;
      return 0;
    }
    return data_[pos_++];
  }
  void ReadBytes(uint8_t* buffer, size_t length) override {
    if (length > size_ - pos_) {
      failed_ = true;
      std::memset(buffer, 0, length);
      pos_ = size_;
      return;
    }
    if (length) std::memcpy(buffer, data_ + pos_, length);
    pos_ += length;
  }
  void ReadAlignment(uint8_t alignment) override {
    size_t mod = pos_ % alignment;
    if (mod) {
      size_t skip = alignment - mod;
      if (skip > size_ - pos_) {
        failed_ = true;
        pos_ = size_;
      } else {
        pos_ += skip;
      }
    }
  }
  void Fail() {
    failed_ = true;
    pos_ = size_;
  }
  bool failed() const { return failed_; }
  bool AtEnd() const { return pos_ >= size_; }
  size_t Remaining() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool failed_ = false;
};

class BufferWriter : public ByteStreamWriter {
 public:
  explicit BufferWriter(std::vector<uint8_t>* out) : out_(out) {}
  void WriteByte(uint8_t byte) override { out_->push_back(byte); }
  void WriteBytes(const uint8_t* bytes, size_t length) override {
    out_->insert(out_->end(), bytes, bytes + length);
  }
  void WriteAlignment(uint8_t alignment) override {
    while (out_->size() % alignment) out_->push_back(0);
  }

 private:
  std::vector<uint8_t>* out_;
};

template <typename N>
void WriteNumber(N value, ByteStreamWriter* stream) {
  uint8_t bytes[sizeof(N)];
  std::memcpy(bytes, &value, sizeof(N));  // little-endian machines only, as the engine
  stream->WriteBytes(bytes, sizeof(N));
}

template <typename N>
N ReadNumber(ByteStreamReader* stream) {
  uint8_t bytes[sizeof(N)];
  stream->ReadBytes(bytes, sizeof(N));
  N value;
  std::memcpy(&value, bytes, sizeof(N));
  return value;
}

// A reader of a message that knows its length: sizes beyond the rest of the
// message fail at once instead of allocating.
size_t Left(ByteStreamReader* stream) {
  auto* reader = dynamic_cast<BufferReader*>(stream);
  return reader ? reader->Remaining() : static_cast<size_t>(-1);
}

void MarkFailed(ByteStreamReader* stream) {
  if (auto* reader = dynamic_cast<BufferReader*>(stream)) reader->Fail();
}

bool Failed(ByteStreamReader* stream) {
  auto* reader = dynamic_cast<BufferReader*>(stream);
  return reader && reader->failed();
}

template <typename N>
std::vector<N> ReadArray(size_t count, ByteStreamReader* stream) {
  if (count > Left(stream) / sizeof(N)) {
    MarkFailed(stream);
    return {};
  }
  if (sizeof(N) > 1) stream->ReadAlignment(static_cast<uint8_t>(sizeof(N)));
  std::vector<N> values(count);
  if (count) stream->ReadBytes(reinterpret_cast<uint8_t*>(values.data()), count * sizeof(N));
  return values;
}

}  // namespace

StandardCodecSerializer::StandardCodecSerializer() = default;
StandardCodecSerializer::~StandardCodecSerializer() = default;

const StandardCodecSerializer& StandardCodecSerializer::GetInstance() {
  static StandardCodecSerializer* instance = new StandardCodecSerializer();
  return *instance;
}

size_t StandardCodecSerializer::ReadSize(ByteStreamReader* stream) const {
  uint8_t first = stream->ReadByte();
  if (first < 254) return first;
  if (first == 254) return ReadNumber<uint16_t>(stream);
  return ReadNumber<uint32_t>(stream);
}

void StandardCodecSerializer::WriteSize(size_t size, ByteStreamWriter* stream) const {
  if (size < 254) {
    stream->WriteByte(static_cast<uint8_t>(size));
  } else if (size <= 0xffff) {
    stream->WriteByte(254);
    WriteNumber<uint16_t>(static_cast<uint16_t>(size), stream);
  } else {
    stream->WriteByte(255);
    WriteNumber<uint32_t>(static_cast<uint32_t>(size), stream);
  }
}

EncodableValue StandardCodecSerializer::ReadValue(ByteStreamReader* stream) const {
  uint8_t type = stream->ReadByte();
  if (Failed(stream)) return EncodableValue();
  return ReadValueOfType(type, stream);
}

EncodableValue StandardCodecSerializer::ReadValueOfType(uint8_t type, ByteStreamReader* stream) const {
  switch (static_cast<Tag>(type)) {
    case Tag::kNull:
      return EncodableValue();
    case Tag::kTrue:
      return EncodableValue(true);
    case Tag::kFalse:
      return EncodableValue(false);
    case Tag::kInt32:
      return EncodableValue(ReadNumber<int32_t>(stream));
    case Tag::kInt64:
      return EncodableValue(ReadNumber<int64_t>(stream));
    case Tag::kFloat64:
      stream->ReadAlignment(8);
      return EncodableValue(ReadNumber<double>(stream));
    case Tag::kLargeInt:
    case Tag::kString: {
      size_t size = ReadSize(stream);
      std::vector<uint8_t> bytes = ReadArray<uint8_t>(size, stream);
      return EncodableValue(std::string(bytes.begin(), bytes.end()));
    }
    case Tag::kUInt8List:
      return EncodableValue(ReadArray<uint8_t>(ReadSize(stream), stream));
    case Tag::kInt32List:
      return EncodableValue(ReadArray<int32_t>(ReadSize(stream), stream));
    case Tag::kInt64List:
      return EncodableValue(ReadArray<int64_t>(ReadSize(stream), stream));
    case Tag::kFloat64List:
      return EncodableValue(ReadArray<double>(ReadSize(stream), stream));
    case Tag::kFloat32List:
      return EncodableValue(ReadArray<float>(ReadSize(stream), stream));
    case Tag::kList: {
      size_t count = ReadSize(stream);
      EncodableList list;
      // Every element takes at least one byte.
      if (count > Left(stream)) {
        MarkFailed(stream);
        return EncodableValue(list);
      }
      list.reserve(count);
      for (size_t i = 0; i < count && !Failed(stream); ++i) list.push_back(ReadValue(stream));
      return EncodableValue(std::move(list));
    }
    case Tag::kMap: {
      size_t count = ReadSize(stream);
      EncodableMap map;
      if (count > Left(stream) / 2) {
        MarkFailed(stream);
        return EncodableValue(map);
      }
      for (size_t i = 0; i < count && !Failed(stream); ++i) {
        EncodableValue key = ReadValue(stream);
        EncodableValue value = ReadValue(stream);
        map[std::move(key)] = std::move(value);
      }
      return EncodableValue(std::move(map));
    }
  }
  std::cerr << "Unknown standard codec type " << static_cast<int>(type) << std::endl;
  MarkFailed(stream);
  return EncodableValue();
}

void StandardCodecSerializer::WriteValue(const EncodableValue& value, ByteStreamWriter* stream) const {
  auto writeTag = [stream](Tag tag) { stream->WriteByte(static_cast<uint8_t>(tag)); };
  auto writeList = [&](Tag tag, const auto& values, uint8_t alignment) {
    writeTag(tag);
    WriteSize(values.size(), stream);
    // No element, no padding: an empty list is its tag and size alone.
    if (alignment > 1 && !values.empty()) stream->WriteAlignment(alignment);
    if (!values.empty())
      stream->WriteBytes(reinterpret_cast<const uint8_t*>(values.data()),
                         values.size() * sizeof(values[0]));
  };
  if (std::holds_alternative<std::monostate>(value)) {
    writeTag(Tag::kNull);
  } else if (const bool* b = std::get_if<bool>(&value)) {
    writeTag(*b ? Tag::kTrue : Tag::kFalse);
  } else if (const int32_t* i32 = std::get_if<int32_t>(&value)) {
    writeTag(Tag::kInt32);
    WriteNumber(*i32, stream);
  } else if (const int64_t* i64 = std::get_if<int64_t>(&value)) {
    writeTag(Tag::kInt64);
    WriteNumber(*i64, stream);
  } else if (const double* d = std::get_if<double>(&value)) {
    writeTag(Tag::kFloat64);
    stream->WriteAlignment(8);
    WriteNumber(*d, stream);
  } else if (const std::string* s = std::get_if<std::string>(&value)) {
    writeTag(Tag::kString);
    WriteSize(s->size(), stream);
    stream->WriteBytes(reinterpret_cast<const uint8_t*>(s->data()), s->size());
  } else if (const auto* u8 = std::get_if<std::vector<uint8_t>>(&value)) {
    writeList(Tag::kUInt8List, *u8, 1);
  } else if (const auto* l32 = std::get_if<std::vector<int32_t>>(&value)) {
    writeList(Tag::kInt32List, *l32, 4);
  } else if (const auto* l64 = std::get_if<std::vector<int64_t>>(&value)) {
    writeList(Tag::kInt64List, *l64, 8);
  } else if (const auto* f64 = std::get_if<std::vector<double>>(&value)) {
    writeList(Tag::kFloat64List, *f64, 8);
  } else if (const auto* f32 = std::get_if<std::vector<float>>(&value)) {
    writeList(Tag::kFloat32List, *f32, 4);
  } else if (const auto* list = std::get_if<EncodableList>(&value)) {
    writeTag(Tag::kList);
    WriteSize(list->size(), stream);
    for (const EncodableValue& item : *list) WriteValue(item, stream);
  } else if (const auto* map = std::get_if<EncodableMap>(&value)) {
    writeTag(Tag::kMap);
    WriteSize(map->size(), stream);
    for (const auto& entry : *map) {
      WriteValue(entry.first, stream);
      WriteValue(entry.second, stream);
    }
  } else {
    std::cerr << "A custom value needs a custom serializer; written as null." << std::endl;
    writeTag(Tag::kNull);
  }
}

// Method codec.

const StandardMethodCodec& StandardMethodCodec::GetInstance(const StandardCodecSerializer* serializer) {
  if (!serializer) serializer = &StandardCodecSerializer::GetInstance();
  static auto* codecs = new std::map<const StandardCodecSerializer*, std::unique_ptr<StandardMethodCodec>>();
  auto it = codecs->find(serializer);
  if (it == codecs->end())
    it = codecs->emplace(serializer, std::unique_ptr<StandardMethodCodec>(new StandardMethodCodec(serializer))).first;
  return *it->second;
}

StandardMethodCodec::StandardMethodCodec(const StandardCodecSerializer* serializer)
    : serializer_(serializer) {}
StandardMethodCodec::~StandardMethodCodec() = default;

std::unique_ptr<MethodCall<EncodableValue>> StandardMethodCodec::DecodeMethodCallInternal(
    const uint8_t* message, size_t message_size) const {
  BufferReader reader(message, message_size);
  EncodableValue name = serializer_->ReadValue(&reader);
  const std::string* method = std::get_if<std::string>(&name);
  if (reader.failed() || !method) return nullptr;
  auto arguments = std::make_unique<EncodableValue>();
  if (!reader.AtEnd()) *arguments = serializer_->ReadValue(&reader);
  if (reader.failed()) return nullptr;
  return std::make_unique<MethodCall<EncodableValue>>(*method, std::move(arguments));
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeMethodCallInternal(
    const MethodCall<EncodableValue>& method_call) const {
  auto out = std::make_unique<std::vector<uint8_t>>();
  BufferWriter writer(out.get());
  serializer_->WriteValue(EncodableValue(method_call.method_name()), &writer);
  if (method_call.arguments())
    serializer_->WriteValue(*method_call.arguments(), &writer);
  else
    serializer_->WriteValue(EncodableValue(), &writer);
  return out;
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeSuccessEnvelopeInternal(
    const EncodableValue* result) const {
  auto out = std::make_unique<std::vector<uint8_t>>();
  BufferWriter writer(out.get());
  writer.WriteByte(0);
  serializer_->WriteValue(result ? *result : EncodableValue(), &writer);
  return out;
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeErrorEnvelopeInternal(
    const std::string& error_code, const std::string& error_message,
    const EncodableValue* error_details) const {
  auto out = std::make_unique<std::vector<uint8_t>>();
  BufferWriter writer(out.get());
  writer.WriteByte(1);
  serializer_->WriteValue(EncodableValue(error_code), &writer);
  serializer_->WriteValue(error_message.empty() ? EncodableValue() : EncodableValue(error_message),
                          &writer);
  serializer_->WriteValue(error_details ? *error_details : EncodableValue(), &writer);
  return out;
}

bool StandardMethodCodec::DecodeAndProcessResponseEnvelopeInternal(
    const uint8_t* response, size_t response_size, MethodResult<EncodableValue>* result) const {
  if (response_size == 0) {
    if (result) result->NotImplemented();
    return true;
  }
  BufferReader reader(response, response_size);
  uint8_t flag = reader.ReadByte();
  if (flag == 0) {
    EncodableValue value = serializer_->ReadValue(&reader);
    if (reader.failed() || !reader.AtEnd()) return false;
    if (result) {
      if (value.IsNull())
        result->Success();
      else
        result->Success(value);
    }
    return true;
  }
  if (flag == 1) {
    EncodableValue code = serializer_->ReadValue(&reader);
    EncodableValue message = serializer_->ReadValue(&reader);
    EncodableValue details = serializer_->ReadValue(&reader);
    const std::string* codeText = std::get_if<std::string>(&code);
    const std::string* messageText = std::get_if<std::string>(&message);
    if (reader.failed() || !reader.AtEnd() || !codeText || (!messageText && !message.IsNull()))
      return false;
    if (result) {
      if (details.IsNull())
        result->Error(*codeText, messageText ? *messageText : std::string());
      else
        result->Error(*codeText, messageText ? *messageText : std::string(), details);
    }
    return true;
  }
  return false;
}

}  // namespace flutter
