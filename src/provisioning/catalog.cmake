# The trusted catalog is a build input: the JSON file named here is compiled into the program as
# bytes and validated at every use. There is no run-time override.
set(VOSTREL_TRUSTED_CATALOG_FILE "${CMAKE_CURRENT_SOURCE_DIR}/default-catalog.json"
  CACHE FILEPATH "JSON file compiled in as the trusted catalog of runtime archives")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VOSTREL_TRUSTED_CATALOG_FILE}")

file(READ "${VOSTREL_TRUSTED_CATALOG_FILE}" catalog_hex HEX)
string(LENGTH "${catalog_hex}" catalog_hex_len)
math(EXPR catalog_size "${catalog_hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," catalog_bytes "${catalog_hex}")
set(catalog_cpp "${CMAKE_CURRENT_BINARY_DIR}/builtin_catalog_text.cpp")
set(catalog_content "// Generated from ${VOSTREL_TRUSTED_CATALOG_FILE}; do not edit.
#include \"provisioning/catalog.hpp\"

namespace vostrel::provisioning {
namespace {
constexpr char kBuiltinCatalog[] = {${catalog_bytes} '\\0'};
}  // namespace
std::string_view builtin_catalog_text() { return std::string_view(kBuiltinCatalog, ${catalog_size}); }
}  // namespace vostrel::provisioning
")
file(CONFIGURE OUTPUT "${catalog_cpp}" CONTENT "${catalog_content}" @ONLY)
target_sources(vostrel_provisioning PRIVATE "${catalog_cpp}")

# An extra CA certificate (PEM) the downloads trust besides the system store, compiled in as data
# like the catalog. Empty in a release build; a demo build names the CA of its local download server.
set(VOSTREL_EXTRA_CA_FILE "" CACHE FILEPATH
  "PEM file compiled in as an extra CA trusted by the runtime downloads besides the system store (empty: none)")
set(extra_ca_bytes "")
set(extra_ca_size 0)
if(VOSTREL_EXTRA_CA_FILE)
  if(NOT EXISTS "${VOSTREL_EXTRA_CA_FILE}")
    message(FATAL_ERROR "VOSTREL_EXTRA_CA_FILE names a missing file: ${VOSTREL_EXTRA_CA_FILE}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VOSTREL_EXTRA_CA_FILE}")
  file(READ "${VOSTREL_EXTRA_CA_FILE}" extra_ca_text)
  if(NOT extra_ca_text MATCHES "-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "VOSTREL_EXTRA_CA_FILE holds no PEM certificate: ${VOSTREL_EXTRA_CA_FILE}")
  endif()
  file(READ "${VOSTREL_EXTRA_CA_FILE}" extra_ca_hex HEX)
  string(LENGTH "${extra_ca_hex}" extra_ca_hex_len)
  math(EXPR extra_ca_size "${extra_ca_hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," extra_ca_bytes "${extra_ca_hex}")
endif()
set(extra_ca_cpp "${CMAKE_CURRENT_BINARY_DIR}/builtin_extra_ca.cpp")
set(extra_ca_content "// Generated from VOSTREL_EXTRA_CA_FILE (${VOSTREL_EXTRA_CA_FILE}); do not edit.
#include <string_view>

namespace vostrel::provisioning {
namespace {
constexpr char kBuiltinExtraCa[] = {${extra_ca_bytes} '\\0'};
}  // namespace
std::string_view builtin_extra_ca_pem() { return std::string_view(kBuiltinExtraCa, ${extra_ca_size}); }
}  // namespace vostrel::provisioning
")
file(CONFIGURE OUTPUT "${extra_ca_cpp}" CONTENT "${extra_ca_content}" @ONLY)
target_sources(vostrel_provisioning PRIVATE "${extra_ca_cpp}")
target_link_libraries(vostrel_provisioning PUBLIC OpenSSL::SSL)
