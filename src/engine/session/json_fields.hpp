#pragma once
// JSON objects bound to record fields, decoded by the ordinary rules of an object decoder:
// keys match without regard to ASCII case, a later duplicate overwrites an earlier one,
// unknown keys are skipped, a value of the wrong JSON type is an error (the other fields
// are still filled), null leaves a field as it is, and the text must hold exactly one
// JSON value. The JSON library throws; nothing here does (core/guarded.hpp).

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace wendlo::engine::json {

// The prefix of an exception's text when the JSON library throws.
inline constexpr const char kJsonFailure[] = "json: ";

struct Field;
using Fields = std::vector<Field>;

// Standard padded base64 text decoded to bytes; null gives no bytes.
struct BytesTarget {
  std::function<void(std::vector<uint8_t>)> set;
};

// A nested object: open() creates the target when needed and gives its fields; null runs clear().
struct ObjectTarget {
  std::function<Fields()> open;
  std::function<void()> clear;
};

struct Field {
  std::string_view key;  // the canonical spelling, also used in error texts
  std::variant<std::string*, int64_t*, bool*, BytesTarget, ObjectTarget> target;
};

// Fills fields from one JSON object. On error the fields keep what was decoded.
Error decodeObject(std::span<const uint8_t> text, const Fields& fields);

// Builds a compact JSON object with keys in the order they are added. Keys are written as
// given (callers pass fixed ASCII names); text values are escaped, invalid UTF-8 replaced.
class ObjectWriter {
 public:
  ObjectWriter& text(std::string_view key, std::string_view value);
  ObjectWriter& integer(std::string_view key, int64_t value);
  ObjectWriter& boolean(std::string_view key, bool value);
  // value is already JSON.
  ObjectWriter& raw(std::string_view key, std::string_view value);
  std::string finish() &&;

 private:
  void beginMember(std::string_view key);
  std::string out_ = "{";
};

}  // namespace wendlo::engine::json
