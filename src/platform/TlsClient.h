#pragma once
// One request/answer exchange over a fresh TLS connection (OpenSSL), bounded by one deadline
// that covers connect, handshake, sending and reading.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace platform {

struct TlsRequest {
    std::string dialHost;      // numeric IPv4 or IPv6 address to connect to
    int port = 443;
    std::string serverName;    // sent as SNI and required in the server's certificate
    std::string payload;       // written once the handshake is done
    double timeout = 3;        // the whole exchange
    std::string extraCaFile;   // trusted besides the system's roots; empty for none
    size_t readSize = 65535;   // most bytes asked for in one read
    size_t cap = 70000;        // reading stops once more than this has been collected
    // Reading stops early once this says the collected reply is whole.
    std::function<bool(const std::string&)> complete;
    // Offer the session of the last exchange with the same address, port, name and trust, and keep
    // the one this exchange gets. One target is remembered at a time: asking for another drops it.
    bool resume = false;
};

// The bytes the server sent until it closed the stream, an error ended reading, `complete` said
// the reply is whole or the cap was passed. Nothing when the connection, the handshake, the
// certificate check or the send failed, or when the deadline passed first.
std::optional<std::string> tlsExchange(const TlsRequest& request);

} // namespace platform
