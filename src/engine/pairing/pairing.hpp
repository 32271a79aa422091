#pragma once
// Pairing codes and the cryptographic pieces of the session handshake: the transcript
// both sides sign, and the proof by which each side shows it knows the code without
// sending it. All functions here are pure apart from the random draws and the
// pairingCodeValidUntil that reads the clock; the engine's own code operations live in
// engine/pair_codes.cpp.
//
// Every function may be called from any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "crypto/keys.hpp"

namespace wendlo::engine {

// Transcript roles: the controller signs as "client", the host as "server".
inline constexpr std::string_view kTranscriptRoleClient = "client";
inline constexpr std::string_view kTranscriptRoleServer = "server";

// now plus 100 calendar years: a code stays valid until it is replaced.
std::chrono::system_clock::time_point pairingCodeValidUntil(std::chrono::system_clock::time_point now);
std::chrono::system_clock::time_point pairingCodeValidUntil();

// 32 random bytes as base64url without padding (43 characters).
Result<std::string> randomNonce();

// Four bytes read as a big-endian number, modulo 1,000,000, as six zero-padded digits.
std::string pairCodeFromBytes(std::span<const uint8_t, 4> bytes);
// pairCodeFromBytes of four random bytes; the random source's error unchanged.
Result<std::string> randomPairCode();

// Trims white space at both ends, then drops every "-", space, tab, CR and LF.
std::string normalizePairCode(std::string_view text);
// The normalised text is exactly six ASCII digits.
bool validPairCode(std::string_view text);
// "123-456" for a code that normalises to six characters, otherwise the normalised text.
std::string displayPairCode(std::string_view code);

// "zvk-remote-test-v1|role|nonce|hostKey|controllerKey", keys as base64url without
// padding. The host's key comes first whichever side builds it.
std::vector<uint8_t> transcript(std::string_view role, std::string_view nonce, const crypto::PublicKey& hostKey,
                                const crypto::PublicKey& controllerKey);

// Ed25519 over the transcript, as base64url without padding (86 characters).
Result<std::string> signTranscript(const crypto::PrivateKey& privateKey, std::string_view role, std::string_view nonce,
                                   const crypto::PublicKey& hostKey, const crypto::PublicKey& controllerKey);
// False for a signature that is not base64url, not 64 bytes, or does not verify.
bool verifyTranscript(const crypto::PublicKey& publicKey, std::string_view signature, std::string_view role,
                      std::string_view nonce, const crypto::PublicKey& hostKey, const crypto::PublicKey& controllerKey);

// HMAC-SHA256 keyed with the normalised code over the transcript with role
// "pair-" + role ("client" or "server"), as base64url without padding.
std::string pairingProof(std::string_view code, std::string_view role, std::string_view nonce,
                         const crypto::PublicKey& hostKey, const crypto::PublicKey& controllerKey);
// Recomputes the proof and compares in constant time; a malformed proof is just wrong.
bool verifyPairingProof(std::string_view code, std::string_view proof, std::string_view role, std::string_view nonce,
                        const crypto::PublicKey& hostKey, const crypto::PublicKey& controllerKey);

}  // namespace wendlo::engine
