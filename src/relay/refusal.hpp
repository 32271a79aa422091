/*
 * Describes each way the relay turns a request away as a Refusal value: an HTTP status, the text
 * shown to the user, a metric label and an optional Retry-After. The factories in refusals build
 * fixed values. Only tooManyUpgrades takes its delay from the caller, and tooManyRegistrations
 * always asks for 60 seconds.
 */
#pragma once
// Why an upgrade or query was refused: the HTTP status, the short plain-text body the
// program shows its user, and the metric label.

#include <string>

namespace wendlo::relay {

struct Refusal {
  int status;
  std::string body;
  std::string reason;  // metric label, lower case with underscores
  int retryAfter = 0;  // seconds; sent as Retry-After when non-zero
};

namespace refusals {
inline Refusal tokenRequired() { return {403, "relay access token required", "token_missing"}; }
inline Refusal tokenRejected() { return {403, "relay access token rejected", "token_wrong"}; }
inline Refusal tooManyUpgrades(int retryAfter) {
  return {429, "too many relay requests from this address: try again later", "rate_limited", retryAfter};
}
// 426 tells the client that this address needs a protocol upgrade.
inline Refusal notWebSocket() { return {426, "this relay address accepts WebSocket upgrades only", "not_websocket"}; }
inline Refusal wrongSubprotocol() { return {400, "relay protocol zvk-relay-v1 was not offered", "wrong_subprotocol"}; }
inline Refusal missingHeaders() { return {400, "relay request is missing signed headers", "missing_headers"}; }
inline Refusal badRole() { return {400, "relay role must be host or controller", "bad_role"}; }
inline Refusal badTarget() {
  return {400, "controller relay request requires a valid target computer ID", "bad_target"};
}
// Shares the bad_target label with badTarget, so both are counted together in metrics.
inline Refusal unexpectedTarget() { return {400, "host relay request must not name a target", "bad_target"}; }
inline Refusal badPublicKey() { return {400, "relay public key is invalid", "bad_public_key"}; }
inline Refusal deviceIDMismatch() {
  return {401, "relay device ID does not match its public key", "device_id_mismatch"};
}
inline Refusal badTimestamp() { return {400, "relay request timestamp is invalid", "bad_timestamp"}; }
inline Refusal expired() { return {401, "relay request expired: check this computer's clock", "expired"}; }
inline Refusal badSignature() { return {401, "relay signature rejected", "bad_signature"}; }
inline Refusal nonceReused() { return {401, "relay request was already used", "nonce_reused"}; }
// The dialling side of a peer join also returns this when the peer answers kPeerNotHere.
inline Refusal targetOffline() { return {404, "target computer is not online", "target_offline"}; }
inline Refusal tooManyRegistrations() {
  return {429, "too many computers registered from this address", "registrations_per_source", 60};
}
// Peer joins return this for every failure other than the not-here answer, including timeouts,
// connection errors and no free connection slot.
inline Refusal clusterUnavailable() {
  return {503, "relay cannot reach the instance holding the target computer: try again", "cluster_unavailable"};
}
// Same status as clusterUnavailable; only the body and the label tell them apart.
inline Refusal shuttingDown() { return {503, "relay is restarting: try again shortly", "shutting_down"}; }
inline Refusal notFound() { return {404, "not found", "not_found"}; }
inline Refusal methodNotAllowed() { return {405, "only GET is served here", "method"}; }
// 403 rather than 404, so a remote caller learns the path exists but is served only locally.
inline Refusal metricsLoopbackOnly() { return {403, "metrics are served to this machine only", "metrics_remote"}; }
}  // namespace refusals

}  // namespace wendlo::relay
