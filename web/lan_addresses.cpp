/*
 * Lists the machine's IPv4 addresses as text, first from the network adapters, then from what its
 * own host name resolves to. If one source fails, the other's addresses are still returned; an
 * address found by both appears twice. The host name lookup needs Winsock started.
 */
#include "web/lan_addresses.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdint>

namespace WebGauge {

std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> addresses;
  const auto add = [&addresses](const sockaddr* address) {
    char text[INET_ADDRSTRLEN] = {};
    if (address != nullptr && address->sa_family == AF_INET &&
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text) != nullptr) {
      addresses.emplace_back(text);
    }
  };
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<std::uint8_t> buffer;
  // Starts as an overflow so that the loop is entered; success or a different error ends it.
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    // When the buffer is too small, the call puts the needed size in `size`: if 16384 bytes fall
    // short of 20000, the next pass allocates 20000.
    result = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result == NO_ERROR) {
    // The entries and their addresses point into `buffer`, which must stay unchanged during the
    // walk.
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr; adapter = adapter->Next) {
      if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
      for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
        add(unicast->Address.lpSockaddr);
      }
    }
  }
  char host[256] = {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (gethostname(host, sizeof host - 1) == 0 && getaddrinfo(host, nullptr, &hints, &found) == 0) {
    for (addrinfo* at = found; at != nullptr; at = at->ai_next) add(at->ai_addr);
    freeaddrinfo(found);
  }
  return addresses;
}

}  // namespace WebGauge
