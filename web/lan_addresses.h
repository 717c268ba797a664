// This PC's IPv4 addresses for the tablet's address: the interfaces that are up, then what the
// host name resolves to. Windows only (the IP helper API).
#pragma once

#include <string>
#include <vector>

namespace WebGauge {

// This PC's IPv4 addresses, in the system's order: those of the interfaces that are up, then
// those its host name resolves to (which may be loopback only, as many a hosts file says).
std::vector<std::string> interfaceAddresses();

}  // namespace WebGauge
