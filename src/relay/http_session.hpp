#pragma once
// One accepted client connection: optional TLS, HTTP requests with a deadline, the
// three HTTP endpoints, and the checked WebSocket upgrade that becomes a registration
// or joins a tunnel.

#include <boost/asio/ip/tcp.hpp>

#include "relay/connection_slot.hpp"

namespace wendlo::relay {

class Server;

void serveClient(Server& server, boost::asio::ip::tcp::socket socket, ConnectionSlot slot);

}  // namespace wendlo::relay
