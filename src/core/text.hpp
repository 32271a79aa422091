#pragma once
// Text helpers shared by every layer.

#include <cstddef>
#include <string>
#include <string_view>

namespace wendlo {

// Removes ASCII white space (space, tab, CR, LF, VT, FF) at both ends.
std::string_view trimSpace(std::string_view text);

// The longest prefix of at most maxBytes bytes that does not split a UTF-8 character.
std::string_view cutUtf8(std::string_view text, size_t maxBytes);

// The first maxPoints Unicode code points of a UTF-8 text.
std::string_view firstCodePoints(std::string_view text, size_t maxPoints);

// The text with every control character written as an escape ("\\n", "\\x00", "\\u202e"),
// so that text from another computer shows on one line and cannot forge another. Controls
// are C0, DEL, C1, the line and paragraph separators and the bidirectional overrides and
// isolates; bytes that are not UTF-8 become "\\xNN". Printable Unicode stays as it is.
std::string escapeControls(std::string_view text);

}  // namespace wendlo
