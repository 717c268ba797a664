// The web gauge: the dial for web browsers, served over HTTP by the program that reads the
// simulator. One page (its five dial images are the program's own), and a live stream of the
// two speeds and the link state as Server-Sent Events. Read-only: only GET of the page's own
// paths, under a folder named by a random token that the program makes at start.
//
// Windows only (cpp-httplib over Winsock, the token from the system's CNG random generator).
// The rules it follows are web_policy.h's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "web/web_policy.h"

namespace WebGauge {

// Where the server's few log lines go; it never gives them the token.
using LogFunction = void (*)(const char* line);

// Binds the address and starts serving on threads of its own. On success `urls` holds the
// address or addresses to open, best first (WebPolicy::tabletHosts: on every interface, this
// PC's LAN addresses), with the token: show them to the user, keep them out of logs.
// Winsock must be started. False with `error` when the address can't be used.
bool start(const WebPolicy::Options& options, LogFunction log, std::vector<std::string>& urls, std::string& error);

// The latest speeds, the link state and, while it is up, when its last exchange ended (clockMs());
// cheap, and a no-op while no server runs. Called after every exchange with the simulator (up)
// and when the link is lost (down): data older than Freshness::StaleAfterMs is shown as down.
void publish(double speed1, double speed2, bool linkUp, std::int64_t lastExchangeMs);

// The browsers connected now: the event streams open.
unsigned browsers();

// Ends every stream and the server, and joins its threads.
void stop();

}  // namespace WebGauge
