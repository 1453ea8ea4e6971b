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
