// The standard codec, byte for byte: each row a value and the exact bytes
// the engine puts on the wire for it, checked both ways; then method calls,
// the two reply envelopes, and messages that must not decode.
#include <gtest/gtest.h>

#include <flutter/standard_method_codec.h>

#include <cstring>
#include <string>
#include <vector>

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes DoubleBytes(double d) {
  Bytes b(8);
  std::memcpy(b.data(), &d, 8);
  return b;
}

std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  return out;
}

const flutter::StandardMethodCodec& Codec() { return flutter::StandardMethodCodec::GetInstance(); }

// A value alone is the success envelope without its leading 0.
Bytes EncodeValue(const EncodableValue& v) {
  Bytes out = *Codec().EncodeSuccessEnvelope(&v);
  out.erase(out.begin());
  return out;
}

class Capture : public flutter::MethodResult<EncodableValue> {
 public:
  std::string kind;
  EncodableValue value;
  std::string code, message;

 protected:
  void SuccessInternal(const EncodableValue* v) override {
    kind = "success";
    value = v ? *v : EncodableValue();
  }
  void ErrorInternal(const std::string& c, const std::string& m, const EncodableValue* d) override {
    kind = "error";
    code = c;
    message = m;
    value = d ? *d : EncodableValue();
  }
  void NotImplementedInternal() override { kind = "notimplemented"; }
};

// A value after the envelope byte sits at offset 1 of the message; alignment
// counts from the message start, so the rows are written as the envelope
// holds them (offset 1), and the table strips the 0 in front.
struct Row {
  const char* label;
  EncodableValue value;
  Bytes bytes;  // the value's bytes at offset 1 of the message
  bool both_ways = true;  // false: what the writer writes, not read back from these bytes
};

std::vector<Row> Rows() {
  std::string s254(254, 'x'), s65536(65536, 'y');
  std::vector<Row> rows = {
      {"null", EncodableValue(), {0x00}},
      {"true", EncodableValue(true), {0x01}},
      {"false", EncodableValue(false), {0x02}},
      {"int32 1", EncodableValue(int32_t{1}), {0x03, 1, 0, 0, 0}},
      {"int32 -2", EncodableValue(int32_t{-2}), {0x03, 0xfe, 0xff, 0xff, 0xff}},
      {"int64 2^32", EncodableValue(int64_t{1} << 32), {0x04, 0, 0, 0, 0, 1, 0, 0, 0}},
      // tag at offset 1, padding to offset 8
      {"double 1.5", EncodableValue(1.5), Cat({{0x06, 0, 0, 0, 0, 0, 0}, DoubleBytes(1.5)})},
      {"empty string", EncodableValue(std::string()), {0x07, 0x00}},
      {"string", EncodableValue("hello"), Cat({{0x07, 5}, Text("hello")})},
      {"UTF-8 string", EncodableValue("\xe2\x80\x94"), {0x07, 3, 0xe2, 0x80, 0x94}},
      {"string of 253", EncodableValue(std::string(253, 'a')), Cat({{0x07, 253}, Text(std::string(253, 'a'))})},
      {"string of 254: 254 and two bytes", EncodableValue(s254), Cat({{0x07, 254, 254, 0}, Text(s254)})},
      {"string of 65535", EncodableValue(std::string(65535, 'z')),
       Cat({{0x07, 254, 0xff, 0xff}, Text(std::string(65535, 'z'))})},
      {"string of 65536: 255 and four bytes", EncodableValue(s65536),
       Cat({{0x07, 255, 0, 0, 1, 0}, Text(s65536)})},
      {"uint8 list", EncodableValue(std::vector<uint8_t>{1, 2, 3}), {0x08, 3, 1, 2, 3}},
      // tag at 1, size at 2, padding to 4
      {"int32 list", EncodableValue(std::vector<int32_t>{7}), {0x09, 1, 0, 7, 0, 0, 0}},
      {"int64 list", EncodableValue(std::vector<int64_t>{-1}),
       {0x0a, 1, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"float64 list", EncodableValue(std::vector<double>{2.0}), Cat({{0x0b, 1, 0, 0, 0, 0, 0}, DoubleBytes(2.0)})},
      {"float32 list", EncodableValue(std::vector<float>{1.0f}), {0x0e, 1, 0, 0x00, 0x00, 0x80, 0x3f}},
      // Flutter's C++ writer pads nothing before an empty numeric list.
      {"empty int32 list", EncodableValue(std::vector<int32_t>{}), {0x09, 0}, false},
      {"empty int64 list", EncodableValue(std::vector<int64_t>{}), {0x0a, 0}, false},
      {"empty float32 list", EncodableValue(std::vector<float>{}), {0x0e, 0}, false},
      {"empty float64 list", EncodableValue(std::vector<double>{}), {0x0b, 0}, false},
      {"empty list", EncodableValue(EncodableList{}), {0x0c, 0}},
      {"list", EncodableValue(EncodableList{EncodableValue(int32_t{1}), EncodableValue("a")}),
       {0x0c, 2, 0x03, 1, 0, 0, 0, 0x07, 1, 'a'}},
      // the double's tag at offset 3, padding to 8
      {"double inside a list aligns to the message", EncodableValue(EncodableList{EncodableValue(0.5)}),
       Cat({{0x0c, 1, 0x06, 0, 0, 0, 0}, DoubleBytes(0.5)})},
      {"map", EncodableValue(EncodableMap{{EncodableValue("a"), EncodableValue(true)}}), {0x0d, 1, 0x07, 1, 'a', 0x01}},
      {"status list",
       EncodableValue(EncodableList{EncodableValue("0"), EncodableValue("0"), EncodableValue("0"), EncodableValue("0"),
                                    EncodableValue("0"), EncodableValue("CONNECTING")}),
       Cat({{0x0c, 6, 7, 1, '0', 7, 1, '0', 7, 1, '0', 7, 1, '0', 7, 1, '0', 7, 10}, Text("CONNECTING")})},
  };
  return rows;
}

TEST(StandardCodec, ValuesAndTheirBytesBothWays) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.label);
    Bytes encoded = EncodeValue(row.value);
    if (row.bytes.size() < 64)
      EXPECT_EQ(Hex(encoded), Hex(row.bytes));
    else
      EXPECT_TRUE(encoded == row.bytes);
    if (!row.both_ways) continue;
    Bytes message = Cat({{0x00}, row.bytes});
    Capture got;
    ASSERT_TRUE(Codec().DecodeAndProcessResponseEnvelope(message.data(), message.size(), &got));
    EXPECT_EQ(got.kind, "success");
    EXPECT_TRUE(got.value == row.value);
  }
}

TEST(StandardCodec, MethodCallsAndEnvelopes) {
  // A call: the name, then the arguments (null when there are none).
  flutter::MethodCall<EncodableValue> listen("listen", nullptr);
  EXPECT_EQ(Hex(*Codec().EncodeMethodCall(listen)), Hex(Cat({{0x07, 6}, Text("listen"), {0x00}})));

  auto args = std::make_unique<EncodableValue>(EncodableMap{{EncodableValue("url"), EncodableValue("u")}});
  flutter::MethodCall<EncodableValue> call("getConnectedServerDelay", std::move(args));
  Bytes wire = Cat({{0x07, 23}, Text("getConnectedServerDelay"), {0x0d, 1, 0x07, 3}, Text("url"), {0x07, 1, 'u'}});
  EXPECT_EQ(Hex(*Codec().EncodeMethodCall(call)), Hex(wire));
  std::unique_ptr<flutter::MethodCall<EncodableValue>> decoded = Codec().DecodeMethodCall(wire);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->method_name(), "getConnectedServerDelay");
  ASSERT_TRUE(decoded->arguments());
  EXPECT_TRUE(*decoded->arguments() == *call.arguments());

  // Replies: 0 and the value; 1, code, message (null when empty), details.
  EXPECT_EQ(Hex(*Codec().EncodeSuccessEnvelope()), "00 00 ");
  EncodableValue no(false);
  EXPECT_EQ(Hex(*Codec().EncodeSuccessEnvelope(&no)), "00 02 ");
  EXPECT_EQ(Hex(*Codec().EncodeErrorEnvelope("ABORTED", "VPN start cancelled")),
            Hex(Cat({{0x01, 0x07, 7}, Text("ABORTED"), {0x07, 19}, Text("VPN start cancelled"), {0x00}})));
  EXPECT_EQ(Hex(*Codec().EncodeErrorEnvelope("E")), "01 07 01 45 00 00 ");
  EncodableValue details(int32_t{5});
  Bytes error = *Codec().EncodeErrorEnvelope("E", "m", &details);
  EXPECT_EQ(Hex(error), "01 07 01 45 07 01 6d 03 05 00 00 00 ");
  Capture got;
  ASSERT_TRUE(Codec().DecodeAndProcessResponseEnvelope(error.data(), error.size(), &got));
  EXPECT_EQ(got.kind, "error");
  EXPECT_EQ(got.code, "E");
  EXPECT_EQ(got.message, "m");
  EXPECT_TRUE(got.value == details);

  // An empty reply: not implemented.
  Capture none;
  ASSERT_TRUE(Codec().DecodeAndProcessResponseEnvelope(nullptr, 0, &none));
  EXPECT_EQ(none.kind, "notimplemented");
}

TEST(StandardCodec, MalformedMessagesDoNotDecode) {
  struct Bad {
    const char* label;
    Bytes bytes;
  };
  std::vector<Bad> calls = {
      {"empty", {}},
      {"name not a string", {0x03, 1, 0, 0, 0}},
      {"name longer than the message", {0x07, 9, 'a'}},
      {"truncated int32 argument", Cat({{0x07, 1, 'm', 0x03, 1, 0}})},
      {"list claims more elements than bytes", Cat({{0x07, 1, 'm', 0x0c, 200, 0x00}})},
      {"map size beyond the message", Cat({{0x07, 1, 'm', 0x0d, 255, 0xff, 0xff, 0xff, 0x7f}})},
      {"unknown type", Cat({{0x07, 1, 'm', 0x2a}})},
  };
  for (const Bad& bad : calls) {
    SCOPED_TRACE(bad.label);
    EXPECT_FALSE(Codec().DecodeMethodCall(bad.bytes.data(), bad.bytes.size()));
  }
  std::vector<Bad> replies = {
      {"unknown envelope", {0x02, 0x00}},
      {"error without a code", {0x01}},
      {"error code not a string", {0x01, 0x03, 1, 0, 0, 0, 0x00, 0x00}},
      {"trailing bytes", {0x00, 0x01, 0x01}},
  };
  for (const Bad& bad : replies) {
    SCOPED_TRACE(bad.label);
    Capture got;
    EXPECT_FALSE(Codec().DecodeAndProcessResponseEnvelope(bad.bytes.data(), bad.bytes.size(), &got));
    EXPECT_EQ(got.kind, "");
  }
}

}  // namespace
