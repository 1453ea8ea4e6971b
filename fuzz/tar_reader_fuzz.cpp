// The tar reader over outside bytes: gzip-wrapped input goes through the gzip decoder, anything
// else is read as a plain tar stream, so both layers see arbitrary data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "provisioning/tar_reader.hpp"

using vostrel::provisioning::ByteReader;
using vostrel::provisioning::GzipReader;
using vostrel::provisioning::TarReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t pos = 0;
  ByteReader raw = [&](char* out, std::size_t n) -> vostrel::common::IoResult<std::size_t> {
    const std::size_t k = std::min(n, input.size() - pos);
    std::memcpy(out, input.data() + pos, k);
    pos += k;
    return k;
  };
  const bool gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  GzipReader gz(raw, 4096);
  TarReader tar(gzip ? gz.as_reader() : raw);
  char buf[4096];
  // Declared sizes can be huge; the input bounds how much is really read.
  for (int members = 0; members < 10000; ++members) {
    auto next = tar.next();
    if (!next || !*next) break;
    for (;;) {
      auto n = tar.read_content(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
  }
  return 0;
}
