#pragma once
// Joins between instances of a cluster: the instance holding a host accepts a peer's
// signed request on its cluster port; the instance holding the controller dials it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "relay/connection_slot.hpp"
#include "relay/refusal.hpp"
#include "relay/tunnel_end.hpp"

namespace wendlo::relay {

class Server;

// Accepting side: reads the request line and joins the held registration.
void servePeer(Server& server, boost::asio::ip::tcp::socket socket, ConnectionSlot slot);

// Dialling side: the end to the host through the instance at address, already past
// its ready line, or the refusal to give the controller. done runs on executor.
using PeerJoined = std::function<void(std::shared_ptr<TunnelEnd> end, std::optional<Refusal> refusal)>;
void joinThroughPeer(Server& server, boost::asio::any_io_executor executor, const std::string& address,
                     const std::string& target, PeerJoined done);

}  // namespace wendlo::relay
