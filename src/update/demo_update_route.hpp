// Where a demo build sends its update requests: the build's update host on port 443 goes to the
// local demo server, checked against the demo CA. A release build has no route: both come from
// build settings that only a demo build names, and nothing at run time can set or change them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vostrel::update {

struct DemoUpdateRoute {
  std::string connect_to;   // "HOST:443:ADDRESS:PORT", as libcurl's connect-to list writes it
  std::string_view ca_pem;  // the only CA the update requests of a demo build trust
};

// None in every build but a demo build (VOSTREL_DEMO_UPDATE_SERVER set).
std::optional<DemoUpdateRoute> demo_update_route();

}  // namespace vostrel::update
