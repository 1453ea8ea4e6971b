/*
 * Turns a consent availability into its fixed word; a value outside the enum also comes out as
 * "unsupported".
 */
#include "platform/user_consent.hpp"

namespace vostrel::platform {

std::string_view consent_availability_text(ConsentAvailability availability) {
  switch (availability) {
    case ConsentAvailability::available: return "available";
    case ConsentAvailability::not_set_up: return "not_set_up";
    case ConsentAvailability::unsupported: break;
  }
  return "unsupported";
}

}  // namespace vostrel::platform
