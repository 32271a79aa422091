/*
 * Runs the client side of the WebSocket opening handshake over a net::Conn with Beast's
 * synchronous HTTP calls. BeastStream adapts the Conn to Beast's stream concepts and remembers the
 * Conn's own error, which runUpgrade reports in place of Beast's translated code. runUpgrade
 * merges the caller's headers under canonical names, sets the handshake fields, writes the GET and
 * reads only the response head. It then either turns a non-101 answer into an HTTPError message or
 * checks the upgrade fields and returns the bytes buffered past the head. upgrade turns any
 * exception into an Error.
 */
#include "relayws/upgrade.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <exception>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "crypto/digest.hpp"

namespace wendlo::relayws {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

constexpr const char kUserAgent[] = "Wendlo";
constexpr const char kAcceptGUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kMaxErrorBody = 4096;
// A relay's answer head is a few hundred bytes; more is not a relay.
constexpr uint32_t kMaxResponseHead = 16 * 1024;

constexpr const char kInvalidHeader[] = "invalid relay header";
constexpr const char kInvalidUpgrade[] = "relay did not complete a valid WebSocket upgrade";

// A Conn as Beast's synchronous stream. The Conn's own error is kept, so that callers see
// it (a time-out stays a time-out) rather than a translated code.
class BeastStream {
 public:
  explicit BeastStream(net::Conn& conn) : conn_(conn) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    // Fills only the first non-empty buffer with one Conn read, and Beast calls again for more.
    // End of stream becomes eof, and any other Conn failure becomes connection_aborted, with the
    // Conn's Error stored for failure(). A sequence of only empty buffers returns 0 with no error.
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      auto n = conn_.read({static_cast<uint8_t*>(buffer.data()), buffer.size()});
      if (n) return *n;
      failure_ = n.error();
      ec = n.error().is(ErrorKind::EndOfStream) ? error_code(boost::asio::error::eof)
                                                : error_code(boost::asio::error::connection_aborted);
      return 0;
    }
    return 0;
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    // Makes one Conn write per call, for the first non-empty buffer. When it returns no error the
    // whole buffer counts as written, and http::write keeps calling until the message is out.
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      if (Error e = conn_.write({static_cast<const uint8_t*>(buffer.data()), buffer.size()})) {
        failure_ = e;
        ec = boost::asio::error::connection_aborted;
        return 0;
      }
      return buffer.size();
    }
    return 0;
  }

  // The throwing forms complete the stream concepts; nothing here calls them.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The Conn's error behind a failed Beast call, or Beast's own.
  Error failure(const error_code& ec) const { return failure_ ? failure_ : Error(ec.message()); }

 private:
  net::Conn& conn_;
  Error failure_;
};

bool tokenMark(char c) { return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Bytes go through unsigned char because std::tolower on a negative char is undefined.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Whether any value of the field, split at commas, holds the token (letter case ignored).
bool fieldHasToken(const http::response_parser<http::buffer_body>::value_type& response, http::field field,
                   std::string_view token) {
  // Each comma piece is trimmed before comparing, so "keep-alive, Upgrade" yields "keep-alive" and
  // "Upgrade", and the second matches "upgrade". The last piece has no comma, so substr takes the
  // rest and value becomes empty, ending the loop.
  for (auto [it, end] = response.equal_range(field); it != end; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    while (!value.empty()) {
      const size_t comma = value.find(',');
      if (equalsIgnoringCase(trimSpace(value.substr(0, comma)), token)) return true;
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  return false;
}

// Repeated lines are not joined, so only the first line counts in the accept and sub-protocol
// checks.
std::string_view fieldText(const http::response_parser<http::buffer_body>::value_type& response, http::field field) {
  const auto value = response[field];  // the first of its lines
  return {value.data(), value.size()};
}

// A CR or LF in a name or value would end its request line early and start another, so such input
// is refused before anything is written.
bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

Result<std::vector<uint8_t>> runUpgrade(net::Conn& conn, const UpgradeRequest& request) {
  Headers headers;
  for (const auto& [name, values] : request.headers) {
    if (hasLineBreak(name)) return Error(kInvalidHeader);
    // Names that differ only in letter case land in one map entry, and their values add up in the
    // order given.
    std::vector<std::string>& into = headers[canonicalHeaderName(name)];
    for (const std::string& value : values) {
      if (hasLineBreak(value)) return Error(kInvalidHeader);
      into.push_back(value);
    }
  }
  // These are set after the caller's headers, so these five always carry the handshake values and
  // replace any the caller gave under the same canonical name.
  headers[canonicalHeaderName("Upgrade")] = {"websocket"};
  headers[canonicalHeaderName("Connection")] = {"Upgrade"};
  headers[canonicalHeaderName("Sec-WebSocket-Key")] = {request.key};
  headers[canonicalHeaderName("Sec-WebSocket-Version")] = {"13"};
  headers[canonicalHeaderName("Sec-WebSocket-Protocol")] = {std::string(kSubprotocol)};

  http::request<http::empty_body> out{http::verb::get, request.path, 11};
  out.set(http::field::host, request.host);
  out.set(http::field::user_agent, kUserAgent);
  for (const auto& [name, values] : headers) {  // ascending order of name
    for (const std::string& value : values) out.insert(name, value);
  }

  BeastStream stream(conn);
  error_code ec;
  http::write(stream, out, ec);
  if (ec) return Error::wrap("relay handshake failed: ", stream.failure(ec));

  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(kMaxResponseHead);
  // Beast may read past the head into buffer; those bytes stay there and are returned at the end
  // as the tunnel's first bytes.
  http::read_header(stream, buffer, parser, ec);
  // A head larger than kMaxResponseHead fails inside Beast with no Conn error stored, so failure
  // gives Beast's message. A Conn read deadline comes back as the Conn's own error.
  if (ec) return Error::wrap("invalid relay handshake response: ", stream.failure(ec));
  const auto& response = parser.get();

  if (response.result_int() != 101) {
    HTTPError refused;
    refused.StatusCode = static_cast<int>(response.result_int());
    const std::string_view reason(response.reason().data(), response.reason().size());
    refused.Status = std::to_string(refused.StatusCode) + (reason.empty() ? "" : " " + std::string(reason));
    char body[kMaxErrorBody];
    size_t got = 0;
    // Whatever arrives before the body ends, fails or fills the limit; its errors do not matter.
    // A chunked body is left unread: this Boost's chunk parser asserts on malformed chunk
    // headers, and the status alone says what went wrong.
    while (!parser.chunked() && !parser.is_done() && got < sizeof body) {
      // buffer_body writes the body into the given window, which starts after what was already
      // read. After the read, size holds the space left, so got is the capacity minus it.
      // need_buffer means the window filled, and the loop test then stops at 4096 bytes. A read
      // that hits eof after 1000 bytes leaves got at 1000 and breaks.
      parser.get().body().data = body + got;
      parser.get().body().size = sizeof body - got;
      http::read(stream, buffer, parser, ec);
      got = sizeof body - parser.get().body().size;
      if (ec && ec != http::error::need_buffer) break;
    }
    refused.Body = std::string(trimSpace(std::string_view(body, got)));
    (void)conn.close();
    return Error(refused.message());
  }

  // Upgrade and Connection are matched as tokens with letter case ignored. The accept value and
  // sub-protocol must exactly equal the expected text in the field's first line, so an absent
  // field fails.
  if (!fieldHasToken(response, http::field::upgrade, "websocket") ||
      !fieldHasToken(response, http::field::connection, "upgrade") ||
      fieldText(response, http::field::sec_websocket_accept) != acceptValue(request.key) ||
      fieldText(response, http::field::sec_websocket_protocol) != kSubprotocol) {
    return Error(kInvalidUpgrade);
  }
  const auto rest = buffer.data();
  const auto* first = static_cast<const uint8_t*>(rest.data());
  return std::vector<uint8_t>(first, first + rest.size());
}

}  // namespace

std::string HTTPError::message() const {
  if (Body.empty()) return "relay handshake failed: " + Status;
  return "relay handshake failed: " + Status + ": " + Body;
}

// All characters are checked before any is changed, so a name with a space, such as "x foo", comes
// back as given. Otherwise the first letter and each letter after a hyphen are raised and the rest
// lowered: "sec-websocket-key" and "SEC-WEBSOCKET-KEY" both give "Sec-Websocket-Key".
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && !tokenMark(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(byte) : std::tolower(byte));
    upper = c == '-';
  }
  return out;
}

std::string acceptValue(std::string_view key) {
  // The key is joined to the GUID as text, hashed to 20 bytes and encoded as 28 base64 characters.
  return base64Encode(crypto::sha1(asBytes(std::string(key) + kAcceptGUID)));
}

Result<std::vector<uint8_t>> upgrade(net::Conn& conn, const UpgradeRequest& request) {
  // Beast and the standard library may throw (memory); nothing escapes past here.
  try {
    return runUpgrade(conn, request);
  } catch (const std::exception& e) {
    return Error(std::string("relay handshake failed: ") + e.what());
  }
}

}  // namespace wendlo::relayws
