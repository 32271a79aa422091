/*
 * Decodes one JSON object into caller-supplied field bindings through the library's event (SAX)
 * parser, and builds compact JSON objects as text. Binder keeps a stack of bound levels: key()
 * picks a field in the innermost level and the next value event consumes it through take(). Values
 * under unknown keys or of the wrong type are skipped by counting nested containers in skipDepth_.
 * A type mismatch is recorded and parsing goes on, while a syntax error stops the parse and
 * outranks it in result().
 */
#include "engine/session/json_fields.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/encoding.hpp"
#include "core/guarded.hpp"

namespace wendlo::engine::json {
namespace {

// Only A to Z are folded, so non-ASCII bytes must match exactly; "DeviceID" matches "deviceId",
// and texts of different lengths never match.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The case numbers follow the order of Field::target's alternatives: string*, int64_t*, bool*,
// BytesTarget, ObjectTarget.
const char* targetTypeName(const Field& field) {
  switch (field.target.index()) {
    case 0:
      return "string";
    case 1:
      return "integer";
    case 2:
      return "boolean";
    case 3:
      return "base64 string";
    default:
      return "object";
  }
}

// Walks the parser's events in text order, so duplicates and key case are ours to decide.
class Binder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Binder(const Fields& root) : root_(root) {}

  Error result() const { return syntax_ ? syntax_ : mismatch_; }

  // Null fills no scalar: string, integer and boolean targets keep their value, a bytes target is
  // set empty and an object target is cleared. A top-level null records no error.
  bool null() override {
    const Field* f = take();
    if (f == nullptr) return true;
    if (auto* bytes = std::get_if<BytesTarget>(&f->target)) bytes->set({});
    if (auto* object = std::get_if<ObjectTarget>(&f->target)) object->clear();
    return true;
  }

  bool boolean(bool value) override {
    const Field* f = take("bool");
    if (f == nullptr) return true;
    if (auto* out = std::get_if<bool*>(&f->target)) {
      **out = value;
    } else {
      mismatch("bool", *f);
    }
    return true;
  }

  bool number_integer(number_integer_t value) override { return integer(value, "number"); }

  // The library reports non-negative integers here; one above the int64_t maximum cannot be
  // stored, so it is a mismatch that still consumes the pending field.
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      const Field* f = take("number");
      if (f != nullptr) mismatch("number " + std::to_string(value), *f);
      return true;
    }
    return integer(static_cast<int64_t>(value), "number");
  }

  bool number_float(number_float_t, const string_t& text) override {
    const Field* f = take("number");
    if (f != nullptr) mismatch("number " + text, *f);
    return true;
  }

  bool string(string_t& value) override {
    const Field* f = take("string");
    if (f == nullptr) return true;
    if (auto* out = std::get_if<std::string*>(&f->target)) {
      **out = std::move(value);
    } else if (auto* bytes = std::get_if<BytesTarget>(&f->target)) {
      // Bad base64 is recorded like a type mismatch and leaves the bytes target untouched, so the
      // remaining fields still decode.
      auto decoded = base64Decode(value);
      if (!decoded) {
        note(decoded.error());
      } else {
        bytes->set(std::move(decoded).value());
      }
    } else {
      mismatch("string", *f);
    }
    return true;
  }

  bool binary(binary_t&) override {
    take("binary");
    return true;
  }

  // The first object becomes the root level. A nested object opens its ObjectTarget's fields as a
  // new level; under an unknown key or a non-object field it is skipped, as is everything inside a
  // value already being skipped.
  bool start_object(std::size_t) override {
    if (!started_) {
      started_ = true;
      levels_.push_back(Level{root_, -1});
      return true;
    }
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    const Field* f = take();
    if (f != nullptr) {
      if (auto* object = std::get_if<ObjectTarget>(&f->target)) {
        levels_.push_back(Level{object->open(), -1});
        return true;
      }
      mismatch("object", *f);
    }
    // Example: for an unknown key "x" in {"x":{"a":{}}}, skipDepth_ goes to 1 and then 2, the two
    // end_object calls bring it back to 0, and key() ignores "a".
    ++skipDepth_;
    return true;
  }

  bool end_object() override {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else if (!levels_.empty()) {
      levels_.pop_back();
    }
    return true;
  }

  // No target takes an array, so every array is skipped whole.
  bool start_array(std::size_t) override {
    const Field* f = take("array");
    if (f != nullptr) mismatch("array", *f);
    ++skipDepth_;
    return true;
  }

  bool end_array() override {
    --skipDepth_;
    return true;
  }

  // current is reset first, so an unknown key leaves no field pending. The first case-insensitive
  // match wins, and a repeated key points at the same field again, so the later value overwrites
  // the earlier one.
  bool key(string_t& name) override {
    if (skipDepth_ > 0 || levels_.empty()) return true;
    Level& level = levels_.back();
    level.current = -1;
    for (size_t i = 0; i < level.fields.size(); ++i) {
      if (equalFoldAscii(level.fields[i].key, name)) {
        level.current = static_cast<int>(i);
        break;
      }
    }
    return true;
  }

  // Returning false stops the parse; fields already filled keep their values.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    syntax_ = Error(error.what());
    return false;
  }

 private:
  struct Level {
    Fields fields;
    int current;  // index of the field the next value fills, -1 for an unknown key
  };

  bool integer(int64_t value, const char* what) {
    const Field* f = take(what);
    if (f == nullptr) return true;
    if (auto* out = std::get_if<int64_t*>(&f->target)) {
      **out = value;
    } else {
      mismatch(what, *f);
    }
    return true;
  }

  // The field a value belongs to, or null when the value is skipped. A scalar at the top
  // level (rootKind names it) is a type error, except null.
  const Field* take(const char* rootKind = nullptr) {
    // The parse's first event is either the root object, which start_object handles, or a scalar
    // arriving here, which records that it cannot fill an object unless it is null.
    if (!started_) {
      started_ = true;
      if (rootKind != nullptr) note(Error(std::string("json: cannot decode ") + rootKind + " into an object"));
      return nullptr;
    }
    if (skipDepth_ > 0 || levels_.empty()) return nullptr;
    Level& level = levels_.back();
    int index = level.current;
    level.current = -1;
    return index < 0 ? nullptr : &level.fields[static_cast<size_t>(index)];
  }

  void mismatch(const std::string& got, const Field& field) {
    note(Error("json: cannot decode " + got + " into \"" + std::string(field.key) + "\" of type " +
               targetTypeName(field)));
  }

  void note(Error error) {
    if (!mismatch_) mismatch_ = std::move(error);
  }

  const Fields& root_;
  std::vector<Level> levels_;  // bound objects, outermost first
  size_t skipDepth_ = 0;       // containers entered inside a value that is skipped
  bool started_ = false;
  Error syntax_;
  Error mismatch_;
};

}  // namespace

// guarded turns anything the library throws into an Error carrying kJsonFailure. sax_parse's
// default strict mode makes text after the object a syntax error.
Error decodeObject(std::span<const uint8_t> text, const Fields& fields) {
  return guarded(kJsonFailure, [&]() -> Error {
    Binder binder(fields);
    nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &binder);
    return binder.result();
  });
}

void ObjectWriter::beginMember(std::string_view key) {
  // out_ holds only "{" until the first member, so every later member starts with a comma: after
  // text("a","x") out_ is {"a":"x".
  if (out_.size() > 1) out_ += ',';
  out_ += '"';
  out_ += key;
  out_ += "\":";
}

ObjectWriter& ObjectWriter::text(std::string_view key, std::string_view value) {
  beginMember(key);
  // A compact dump that keeps non-ASCII as UTF-8 and replaces invalid UTF-8 instead of throwing.
  out_ += nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return *this;
}

ObjectWriter& ObjectWriter::integer(std::string_view key, int64_t value) {
  beginMember(key);
  out_ += std::to_string(value);
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view key, bool value) {
  beginMember(key);
  out_ += value ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::raw(std::string_view key, std::string_view value) {
  beginMember(key);
  out_ += value;
  return *this;
}

std::string ObjectWriter::finish() && {
  out_ += '}';
  return std::move(out_);
}

}  // namespace wendlo::engine::json
