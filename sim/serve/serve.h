// bmsim serve: the device in a browser. A page on 127.0.0.1 shows the phone, its apps and why
// each is alive, banners, tabs, the reading list, the Settings panes and the timeline, updated
// live from the timeline, and takes the scenario language's actions.
#pragma once

#include <string>

namespace bm::sim {

// Serves the page on 127.0.0.1:port (0: a free port) and boots the default device, or plays the
// scenario file live (its expectations checked as "run" does), until SIGINT or SIGTERM; then the
// device ends. What the page records it saves into the recordings folder. Answers the exit
// status: 0, 1 when an expectation of the file failed or the device did, 2 when the file cannot
// be read or the port cannot be had.
int serve(int port, const std::string &file, const std::string &recordings, bool keep);

} // namespace bm::sim
