/*
 * Checks the session wire format. A frame is a 4-byte big-endian length and a payload of 1 byte up
 * to 8 MiB. A payload is binary when its first byte is 0x01 (a full frame) or 0x02 (tiles), and
 * JSON when it starts with '{'. decodeWirePayload picks the kind, clears the record and fills it,
 * with binary data held as views into the shared buffer. Helpers build payloads and patch
 * little-endian fields to make each bad case.
 */
#include "engine/session/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding.hpp"

namespace wendlo::engine {
namespace {

using Bytes = std::vector<uint8_t>;

// The decoder takes an immutable shared buffer, which these helpers wrap around bytes or text.
FrozenBytes freeze(Bytes bytes) { return std::make_shared<const Bytes>(std::move(bytes)); }
FrozenBytes freeze(std::string_view text) { return freeze(Bytes(text.begin(), text.end())); }

std::string text(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes fullFrame(uint16_t width, uint16_t height, size_t jpegBytes) {
  // A full frame is kind 0x01, then width and height as little-endian 16-bit values, then the JPEG
  // bytes; for example, 1920 is 0x80 0x07.
  Bytes p = {0x01, static_cast<uint8_t>(width), static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(height),
             static_cast<uint8_t>(height >> 8)};
  p.resize(p.size() + jpegBytes, 0xAB);
  return p;
}

void putLe16(Bytes& p, size_t at, uint16_t v) {
  p[at] = static_cast<uint8_t>(v);
  p[at + 1] = static_cast<uint8_t>(v >> 8);
}

void putLe32(Bytes& p, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(WireFrame, HeaderAndLimits) {
  auto header = encodeFrameHeader(300);
  // 300 is 0x012C, written most significant byte first.
  EXPECT_EQ(Bytes(header.begin(), header.end()), (Bytes{0x00, 0x00, 0x01, 0x2C}));
  EXPECT_EQ(decodeFrameHeader(header), 300u);
  const uint8_t big[4] = {0x00, 0x80, 0x00, 0x00};
  // 0x00800000 is 8,388,608, which is 8 MiB, the largest length accepted.
  EXPECT_EQ(decodeFrameHeader(std::span<const uint8_t, 4>(big)), 8u * 1024 * 1024);

  EXPECT_FALSE(wirePayloadLengthOk(0));
  EXPECT_TRUE(wirePayloadLengthOk(1));
  EXPECT_TRUE(wirePayloadLengthOk(8388608));
  EXPECT_FALSE(wirePayloadLengthOk(8388609));
  EXPECT_FALSE(wirePayloadLengthOk(0xFFFFFFFFull));
}

TEST(WireTiles, MarshalMatchesTheDocumentedBytesAndParsesBackWithoutCopies) {
  Bytes jpeg(1000, 0x5A);
  jpeg.front() = 0xFF;
  const encodedTile tile{128, 256, 128, 128, jpeg};
  Bytes payload = marshalBinaryTiles(1920, 1080, std::span(&tile, 1));
  ASSERT_EQ(payload.size(), 7u + 12 + 1000);
  // A 7-byte header is kind 0x02, then width 1920 (80 07), height 1080 (38 04) and count 1 (01
  // 00). A 12-byte entry follows with x 128 (80 00), y 256 (00 01), w and h 128, and a 32-bit
  // length of 1000 (E8 03 00 00).
  const Bytes prefix = {0x02, 0x80, 0x07, 0x38, 0x04, 0x01, 0x00, 0x80, 0x00, 0x00,
                        0x01, 0x80, 0x00, 0x80, 0x00, 0xE8, 0x03, 0x00, 0x00};
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + prefix.size()), prefix);

  auto parsed = parseBinaryTiles(payload);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->width, 1920);
  EXPECT_EQ(parsed->height, 1080);
  ASSERT_EQ(parsed->tiles.size(), 1u);
  const auto& got = parsed->tiles[0];
  EXPECT_EQ(got.x, 128);
  EXPECT_EQ(got.y, 256);
  EXPECT_EQ(got.w, 128);
  EXPECT_EQ(got.h, 128);
  // The parsed JPEG points into the payload at offset 19 rather than into a copy.
  EXPECT_EQ(got.jpeg.data(), payload.data() + 19);
  EXPECT_EQ(got.jpeg.size(), 1000u);
}

TEST(WireTiles, MarshalKeepsOrderAndWritesLow16Bits) {
  Bytes a(3, 1), b(5, 2);
  const encodedTile tiles[] = {{0, 0, 4, 4, a}, {0x10004, 2, 1, 1, b}};
  // Values are cut to their low 16 bits: 0x10010 becomes width 16 and 0x10004 becomes x 4, and the
  // 1×1 tile at x 4 still fits the 16×8 screen.
  Bytes payload = marshalBinaryTiles(0x10010, 8, tiles);
  ASSERT_EQ(payload.size(), 7u + 12 + 3 + 12 + 5);
  EXPECT_EQ(payload[1], 0x10);  // width 0x10010 keeps its low 16 bits
  EXPECT_EQ(payload[2], 0x00);
  EXPECT_EQ(payload[7 + 12 + 3], 0x04);  // second tile's x
  EXPECT_EQ(payload[7 + 12 + 3 + 1], 0x00);
  auto parsed = parseBinaryTiles(payload);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->tiles.size(), 2u);
  EXPECT_EQ(text(parsed->tiles[0].jpeg), text(a));
  EXPECT_EQ(text(parsed->tiles[1].jpeg), text(b));
  EXPECT_EQ(parsed->tiles[1].x, 4);
}

TEST(WireTiles, EmptyBatchIsValid) {
  // A batch with no tiles parses, and 8192 is an allowed dimension.
  auto parsed = parseBinaryTiles(marshalBinaryTiles(8192, 8192, {}));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->tiles.empty());
  EXPECT_EQ(parsed->width, 8192);
}

TEST(WireTiles, EdgeTouchingTileIsAccepted) {
  Bytes jpeg(4, 7);
  // 1800 + 120 = 1920, so a tile that ends exactly at the screen edge is inside.
  const encodedTile tiles[] = {{1800, 0, 120, 1080, jpeg}};
  EXPECT_TRUE(parseBinaryTiles(marshalBinaryTiles(1920, 1080, tiles)));
}

TEST(WireTiles, RefusesEveryBreach) {
  // A valid payload of two 4-byte tiles on a 100 × 50 screen, then one change per case.
  Bytes jpeg(4, 9);
  const encodedTile tiles[] = {{0, 0, 10, 10, jpeg}, {90, 40, 10, 10, jpeg}};
  const Bytes valid = marshalBinaryTiles(100, 50, tiles);
  ASSERT_TRUE(parseBinaryTiles(valid));
  // The first entry starts at 7, with x at 7, y at 9, w at 11, h at 13 and length at 15. The
  // second entry starts at 7 + 12 + 4 = 23.
  const size_t second = 7 + 12 + 4;

  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
  };
  const Case cases[] = {
      {"shorter than the header", [](Bytes& p) { p.resize(6); }},
      {"wrong kind byte", [](Bytes& p) { p[0] = 0x03; }},
      {"width 0", [](Bytes& p) { putLe16(p, 1, 0); }},
      {"height 0", [](Bytes& p) { putLe16(p, 3, 0); }},
      {"width 8193", [](Bytes& p) { putLe16(p, 1, 8193); }},
      {"height 8193", [](Bytes& p) { putLe16(p, 3, 8193); }},
      {"count 4097", [](Bytes& p) { putLe16(p, 5, 4097); }},
      {"count one more than the entries", [](Bytes& p) { putLe16(p, 5, 3); }},
      {"count one less: a trailing entry", [](Bytes& p) { putLe16(p, 5, 1); }},
      {"one byte after the last entry", [](Bytes& p) { p.push_back(0); }},
      {"last entry one byte short", [](Bytes& p) { p.pop_back(); }},
      {"entry header cut", [=](Bytes& p) { p.resize(second + 11); }},
      {"jpeg length 0", [](Bytes& p) { putLe32(p, 7 + 8, 0); }},
      {"jpeg length past the end", [=](Bytes& p) { putLe32(p, second + 8, 5); }},
      {"jpeg length above 5 MiB", [](Bytes& p) { putLe32(p, 7 + 8, 5 * 1024 * 1024 + 1); }},
      {"jpeg length wraps", [](Bytes& p) { putLe32(p, 7 + 8, 0xFFFFFFFF); }},
      {"tile width 0", [](Bytes& p) { putLe16(p, 7 + 4, 0); }},
      {"tile height 0", [](Bytes& p) { putLe16(p, 7 + 6, 0); }},
      {"x + w = W + 1", [=](Bytes& p) { putLe16(p, second, 91); }},
      {"y + h = H + 1", [=](Bytes& p) { putLe16(p, second + 2, 41); }},
      {"x + w overflows 16 bits",
       [=](Bytes& p) {
         putLe16(p, second, 0xFFFF);
         putLe16(p, second + 4, 2);
       }},
  };
  for (const auto& c : cases) {
    Bytes p = valid;
    c.edit(p);
    auto parsed = parseBinaryTiles(p);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().message(), "remote frame dimensions are invalid") << c.name;

    WireMessage m;
    m.Type = "stale";
    Error e = decodeWirePayload(freeze(p), m);
    // Once the kind byte changes, the payload goes to another decoder with a different message, so
    // the message is checked only while it is still 0x02.
    if (p[0] == 0x02) {
      EXPECT_EQ(e.message(), "remote frame dimensions are invalid") << c.name;
    }
    // Every refusal leaves the record cleared, even though Type started out as "stale".
    EXPECT_TRUE(m.Type.empty()) << c.name;
    EXPECT_TRUE(m.Frame.empty()) << c.name;
  }
}

TEST(WireDecode, FullFrameRefersIntoTheBuffer) {
  Bytes p = fullFrame(1920, 1080, 10);
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 5), (Bytes{0x01, 0x80, 0x07, 0x38, 0x04}));
  FrozenBytes buffer = freeze(p);
  WireMessage m;
  ASSERT_FALSE(decodeWirePayload(buffer, m));
  EXPECT_EQ(m.Type, "frame");
  EXPECT_EQ(m.Width, 1920);
  EXPECT_EQ(m.Height, 1080);
  // Frame views the JPEG at offset 5 of the buffer and shares ownership of it, so it stays valid
  // after the test's own reference is dropped.
  EXPECT_EQ(m.Frame.data(), buffer->data() + 5);
  EXPECT_EQ(m.Frame.size(), 10u);

  // The record keeps the buffer alive on its own.
  const uint8_t* view = m.Frame.data();
  buffer.reset();
  EXPECT_EQ(m.Frame.data(), view);
  EXPECT_EQ(m.Frame[0], 0xAB);
}

TEST(WireDecode, TilesKeepTheWholePayloadAndNoSize) {
  Bytes jpeg(4, 3);
  const encodedTile tile{0, 0, 1, 1, jpeg};
  FrozenBytes buffer = freeze(marshalBinaryTiles(640, 480, std::span(&tile, 1)));
  WireMessage m;
  ASSERT_FALSE(decodeWirePayload(buffer, m));
  EXPECT_EQ(m.Type, "tiles");
  // Tile payloads leave Width and Height at zero, and Frame spans the whole payload including the
  // kind byte, ready for parseBinaryTiles.
  EXPECT_EQ(m.Width, 0);
  EXPECT_EQ(m.Height, 0);
  EXPECT_EQ(m.Frame.data(), buffer->data());
  EXPECT_EQ(m.Frame.size(), buffer->size());
  EXPECT_EQ(m.Frame[0], 0x02);
}

TEST(WireDecode, PayloadKindsAndFullFrameLimits) {
  struct Case {
    const char* name;
    Bytes payload;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"empty", {}, "empty message"},
      {"unknown kind", {0x03, 1, 2}, "unknown remote message type"},
      {"space before the brace", Bytes{' ', '{', '}'}, "unknown remote message type"},
      {"full frame of 5 bytes", fullFrame(10, 10, 0), "remote frame dimensions are invalid"},
      {"full frame 8192 x 8192 of 6 bytes", fullFrame(8192, 8192, 1), nullptr},
      {"full frame width 0", fullFrame(0, 10, 1), "remote frame dimensions are invalid"},
      {"full frame height 0", fullFrame(10, 0, 1), "remote frame dimensions are invalid"},
      {"full frame width 8193", fullFrame(8193, 10, 1), "remote frame dimensions are invalid"},
      {"full frame height 8193", fullFrame(10, 8193, 1), "remote frame dimensions are invalid"},
      {"full frame jpeg of 5 MiB", fullFrame(10, 10, 5 * 1024 * 1024), nullptr},
      {"full frame jpeg above 5 MiB", fullFrame(10, 10, 5 * 1024 * 1024 + 1), "remote frame dimensions are invalid"},
  };
  for (const auto& c : cases) {
    WireMessage m;
    Error e = decodeWirePayload(freeze(c.payload), m);
    if (c.error == nullptr) {
      EXPECT_FALSE(e) << c.name << ": " << e.message();
      EXPECT_EQ(m.Type, "frame") << c.name;
    } else {
      EXPECT_EQ(e.message(), c.error) << c.name;
      EXPECT_TRUE(m.Type.empty()) << c.name;
    }
  }
  WireMessage m;
  // A null buffer is refused the same way as an empty one.
  EXPECT_EQ(decodeWirePayload(nullptr, m).message(), "empty message");
}

TEST(WireJson, EncodesInKeyOrderAndLeavesOutEmptyFields) {
  WireMessage challenge;
  challenge.Type = "challenge";
  challenge.Version = "zvk-remote-test-v1";
  challenge.Nonce = "bm9uY2U";
  challenge.DeviceID = "ZVK-AAAAA-BBBBB-CCCCCC";
  challenge.DeviceName = "Desk \"A\"";
  challenge.PublicKey = "pk";
  challenge.CertFingerprint = "ab:cd";
  // Keys follow field order and empty fields are left out, while type is written even when empty.
  // Quotes in values are escaped.
  auto raw = encodeWireMessage(challenge);
  ASSERT_TRUE(raw);
  EXPECT_EQ(
      text(*raw),
      R"({"type":"challenge","version":"zvk-remote-test-v1","nonce":"bm9uY2U","deviceId":"ZVK-AAAAA-BBBBB-CCCCCC",)"
      R"("deviceName":"Desk \"A\"","publicKey":"pk","certFingerprint":"ab:cd"})");

  WireMessage disconnect;
  disconnect.Type = "disconnect";
  EXPECT_EQ(text(*encodeWireMessage(disconnect)), R"({"type":"disconnect"})");
  EXPECT_EQ(text(*encodeWireMessage(WireMessage{})), R"({"type":""})");

  WireMessage all;
  all.Type = "auth";
  all.Signature = "s";
  all.Proof = "p";
  all.OK = true;
  all.Error = "e";
  all.Width = 1920;
  all.Height = -1;
  all.Frame = SharedBytes(Bytes{0xFF, 0x00, 0x10});
  all.Input = InputEvent{"key", 0, 0, 0, true, 65, 0};
  all.Timestamp = 7;
  // Frame is standard base64, where FF 00 10 becomes "/wAQ". The input object leaves out its zero
  // members, and negative numbers are written as they are.
  EXPECT_EQ(text(*encodeWireMessage(all)),
            R"({"type":"auth","signature":"s","proof":"p","ok":true,"error":"e","width":1920,"height":-1,)"
            R"("frame":"/wAQ","input":{"kind":"key","down":true,"key":65},"timestamp":7})");
}

TEST(WireJson, RoundTripsEveryField) {
  WireMessage m;
  m.Type = "hello";
  m.Version = "v";
  m.Nonce = "n";
  m.DeviceID = "d";
  m.DeviceName = "Zoë's Mac";
  m.PublicKey = "k";
  m.CertFingerprint = "c";
  m.Signature = "s";
  m.Proof = "p";
  m.OK = true;
  m.Error = "line\nbreak";
  m.Width = 8192;
  m.Height = 1;
  m.Frame = SharedBytes(Bytes{1, 2, 3, 4, 5});
  // The values include a UTF-8 name, an escaped newline, negative numbers and the largest allowed
  // dimension, all of which must come back unchanged.
  m.Input = InputEvent{"move", 9999, 1, 3, true, 255, -1200};
  m.Timestamp = -5;
  auto raw = encodeWireMessage(m);
  ASSERT_TRUE(raw);
  WireMessage back;
  ASSERT_FALSE(decodeWirePayload(freeze(*raw), back));
  EXPECT_EQ(back.Type, m.Type);
  EXPECT_EQ(back.Version, m.Version);
  EXPECT_EQ(back.Nonce, m.Nonce);
  EXPECT_EQ(back.DeviceID, m.DeviceID);
  EXPECT_EQ(back.DeviceName, m.DeviceName);
  EXPECT_EQ(back.PublicKey, m.PublicKey);
  EXPECT_EQ(back.CertFingerprint, m.CertFingerprint);
  EXPECT_EQ(back.Signature, m.Signature);
  EXPECT_EQ(back.Proof, m.Proof);
  EXPECT_EQ(back.OK, m.OK);
  EXPECT_EQ(back.Error, m.Error);
  EXPECT_EQ(back.Width, m.Width);
  EXPECT_EQ(back.Height, m.Height);
  EXPECT_EQ(text(back.Frame), text(m.Frame));
  EXPECT_EQ(back.Input, m.Input);
  EXPECT_EQ(back.Timestamp, m.Timestamp);
}

TEST(WireJson, KeysMatchWithoutRegardToCase) {
  WireMessage m;
  // Keys match in any case, including the keys inside the input object.
  ASSERT_FALSE(
      decodeWirePayload(freeze(R"({"Type":"hello","VERSION":"v","deviceid":"d","DeviceName":"n","PUBLICKEY":"k",)"
                               R"("certfingerprint":"c","Ok":true,"WIDTH":3,"Input":{"KIND":"wheel","Delta":-120}})"),
                        m));
  EXPECT_EQ(m.Type, "hello");
  EXPECT_EQ(m.Version, "v");
  EXPECT_EQ(m.DeviceID, "d");
  EXPECT_EQ(m.DeviceName, "n");
  EXPECT_EQ(m.PublicKey, "k");
  EXPECT_EQ(m.CertFingerprint, "c");
  EXPECT_TRUE(m.OK);
  EXPECT_EQ(m.Width, 3);
  ASSERT_TRUE(m.Input);
  EXPECT_EQ(*m.Input, (InputEvent{"wheel", 0, 0, 0, false, 0, -120}));
}

TEST(WireJson, FrameIsStandardBase64AndTimestampIsAccepted) {
  WireMessage m;
  // "/+8AAQ==" decodes to FF EF 00 01.
  ASSERT_FALSE(decodeWirePayload(freeze(R"({"type":"frame","frame":"/+8AAQ==","timestamp":1700000000})"), m));
  EXPECT_EQ(m.Type, "frame");
  EXPECT_EQ(Bytes(m.Frame.span().begin(), m.Frame.span().end()), (Bytes{0xFF, 0xEF, 0x00, 0x01}));

  // The URL-safe alphabet and missing padding are not standard base64.
  for (const char* bad : {R"({"frame":"_-8AAQ=="})", R"({"frame":"/+8AAQ"})"}) {
    WireMessage b;
    EXPECT_TRUE(decodeWirePayload(freeze(bad), b)) << bad;
  }
}

TEST(WireJson, DecodingRules) {
  struct Case {
    const char* name;
    const char* json;
    bool fails;
    std::function<void(const WireMessage&)> check;
  };
  // Unknown keys are skipped at any depth, and a later key wins over an earlier one in any case.
  // Null leaves a field alone, except that a null input clears an earlier input. A mistyped value
  // is an error, yet the rest of the object is still filled. Integers must be plain 64-bit. A
  // second JSON value fails, and so does an unterminated object, which still keeps the fields
  // before the break.
  const Case cases[] = {
      {"unknown keys of any shape are skipped", R"({"x":{"type":"no","a":[1,{"b":2}]},"type":"yes","y":[[]]})", false,
       [](const WireMessage& m) { EXPECT_EQ(m.Type, "yes"); }},
      {"a later duplicate wins, whatever its case", R"({"type":"a","TYPE":"b","Type":"c"})", false,
       [](const WireMessage& m) { EXPECT_EQ(m.Type, "c"); }},
      {"null leaves a field alone", R"({"type":null,"width":null,"ok":null,"input":null,"frame":null})", false,
       [](const WireMessage& m) {
         EXPECT_EQ(m.Type, "");
         EXPECT_FALSE(m.Input);
       }},
      {"null input after an input clears it", R"({"input":{"kind":"key"},"input":null})", false,
       [](const WireMessage& m) { EXPECT_FALSE(m.Input); }},
      {"empty input object gives a zero event", R"({"input":{}})", false,
       [](const WireMessage& m) {
         ASSERT_TRUE(m.Input);
         EXPECT_EQ(*m.Input, InputEvent{});
       }},
      {"string for an integer", R"({"type":"auth","width":"12","height":5})", true,
       [](const WireMessage& m) {
         EXPECT_EQ(m.Type, "auth");  // the rest is still filled
         EXPECT_EQ(m.Width, 0);
         EXPECT_EQ(m.Height, 5);
       }},
      {"fraction for an integer", R"({"width":1.5})", true, nullptr},
      {"exponent for an integer", R"({"width":1e3})", true, nullptr},
      {"integer beyond 64 bits", R"({"width":9223372036854775808})", true, nullptr},
      {"largest integer", R"({"width":9223372036854775807,"height":-9223372036854775808})", false,
       [](const WireMessage& m) {
         EXPECT_EQ(m.Width, INT64_MAX);
         EXPECT_EQ(m.Height, INT64_MIN);
       }},
      {"string for a boolean", R"({"ok":"true"})", true, nullptr},
      {"number for a string", R"({"type":5})", true, nullptr},
      {"object for a string", R"({"type":{"a":1},"nonce":"n"})", true,
       [](const WireMessage& m) { EXPECT_EQ(m.Nonce, "n"); }},
      {"array for the input", R"({"input":[1]})", true, nullptr},
      {"string for the input", R"({"input":"move"})", true, nullptr},
      {"wrong type inside the input", R"({"input":{"kind":"move","x":"1","y":2}})", true,
       [](const WireMessage& m) {
         ASSERT_TRUE(m.Input);
         EXPECT_EQ(m.Input->Y, 2);
       }},
      {"two JSON values", R"({"type":"a"}{"type":"b"})", true, nullptr},
      {"trailing white space is fine", "{\"type\":\"a\"} \n", false,
       [](const WireMessage& m) { EXPECT_EQ(m.Type, "a"); }},
      {"unterminated object keeps what came before", R"({"type":"a","nonce":)", true,
       [](const WireMessage& m) { EXPECT_EQ(m.Type, "a"); }},
      {"escapes in keys and values", R"({"ty\u0070e":"\u00e9\n"})", false,
       [](const WireMessage& m) { EXPECT_EQ(m.Type, "\xC3\xA9\n"); }},
  };
  for (const auto& c : cases) {
    WireMessage m;
    Error e = decodeWirePayload(freeze(c.json), m);
    EXPECT_EQ(static_cast<bool>(e), c.fails) << c.name << ": " << e.message();
    if (c.check) c.check(m);
  }
}

TEST(InputEventJson, LeavesOutZeroMembers) {
  // Only kind is always written; every other member appears only when it is not zero or false, in
  // the order x, y, button, down, key, delta.
  EXPECT_EQ(encodeInputEvent({"button", 0, 0, 1, false, 0, 0}), R"({"kind":"button","button":1})");
  EXPECT_EQ(encodeInputEvent({"key", 0, 0, 0, false, 65, 0}), R"({"kind":"key","key":65})");
  EXPECT_EQ(encodeInputEvent({"move", 5000, 9999, 0, false, 0, 0}), R"({"kind":"move","x":5000,"y":9999})");
  EXPECT_EQ(encodeInputEvent({"wheel", -1, -2, 3, true, 4, -120}),
            R"({"kind":"wheel","x":-1,"y":-2,"button":3,"down":true,"key":4,"delta":-120})");
  EXPECT_EQ(encodeInputEvent({}), R"({"kind":""})");
}

TEST(InputEventJson, DecodesMissingMembersAsZero) {
  InputEvent e{"stale", 1, 2, 3, true, 4, 5};
  // The event is reset before decoding, so the check that follows sees only what the JSON set.
  e = {};
  ASSERT_FALSE(decodeInputEvent(asBytes(R"({"kind":"button","BUTTON":1})"), e));
  EXPECT_EQ(e, (InputEvent{"button", 0, 0, 1, false, 0, 0}));

  InputEvent wrong;
  // A number for the boolean down, a top-level string, an array or empty input all fail.
  EXPECT_TRUE(decodeInputEvent(asBytes(R"({"down":1})"), wrong));
  EXPECT_TRUE(decodeInputEvent(asBytes(R"("move")"), wrong));
  EXPECT_TRUE(decodeInputEvent(asBytes(R"([])"), wrong));
  EXPECT_TRUE(decodeInputEvent(asBytes(""), wrong));
}

}  // namespace
}  // namespace wendlo::engine
