#pragma once
// The LAN discovery probe: the hosts of the Mac's /24 and facts about the network.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace MacProbe {

inline const std::vector<int> ports = {22, 23, 80, 443, 445, 3389, 9100, 161, 8443, 5900, 631, 515};

nlohmann::ordered_json sweep();
int64_t lastOctet(const std::string& address);
// A dotted quad whose four pieces are decimal numbers 0–255.
bool isDottedQuad(const std::string& address);

} // namespace MacProbe
