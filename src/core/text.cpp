#include "core/text.hpp"

#include <cstdint>
#include <cstdio>

namespace wendlo {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The code point of the UTF-8 sequence at text[i] and its length, or length 0 when the
// bytes there are not well-formed UTF-8 (overlong forms and surrogates included).
struct DecodedPoint {
  uint32_t point = 0;
  size_t length = 0;
};
DecodedPoint decodeUtf8(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  size_t length;
  uint32_t point;
  uint32_t least;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, point = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, point = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, point = lead & 0x07, least = 0x10000;
  } else {
    return {};
  }
  if (i + length > text.size()) return {};
  for (size_t k = 1; k < length; ++k) {
    if (!isContinuation(text[i + k])) return {};
    point = (point << 6) | (byte(i + k) & 0x3F);
  }
  if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return {};
  return {point, length};
}

bool isControl(uint32_t point) {
  return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x2028 || point == 0x2029 ||
         (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

std::string hexEscape(const char* format, uint32_t value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned>(value));
  return buffer;
}

std::string escapeOf(uint32_t point) {
  switch (point) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return hexEscape(point < 0x100 ? "\\x%02x" : "\\u%04x", point);
  }
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const DecodedPoint d = decodeUtf8(text, i);
    if (d.length == 0) {
      out += hexEscape("\\x%02x", static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      if (isControl(d.point)) {
        out += escapeOf(d.point);
      } else {
        out.append(text.substr(i, d.length));
      }
      i += d.length;
    }
  }
  return out;
}

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view cutUtf8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  // Step back over continuation bytes so the cut lands before a character's first byte.
  while (end > 0 && isContinuation(text[end])) --end;
  return text.substr(0, end);
}

std::string_view firstCodePoints(std::string_view text, size_t maxPoints) {
  size_t points = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (isContinuation(text[i])) continue;
    if (points == maxPoints) return text.substr(0, i);
    ++points;
  }
  return text;
}

}  // namespace wendlo
