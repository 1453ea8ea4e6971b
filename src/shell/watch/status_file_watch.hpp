// Reads a few small status files over and over (the microphone indicator's 50 ms cycle) at the
// cost of one call when nothing changed: a watch on their folder (inotify) says when a name was
// created, replaced by a rename or removed (the file is opened again) and when the file it names
// was written (the kept descriptor reads it again, in one call); otherwise the last content
// stands. A missing file costs nothing until its name appears. Every kRecheckPolls polls each file
// is opened and read again anyway, for writers the watch does not see (through another hard link
// of the file, or a shared mapping): those are seen within a second at the 50 ms cycle.
// What a read answers is what opening the path anew would give: a regular file reached without
// following a link, at most `cap` bytes of it; a link, FIFO, folder or missing file answers none.
// Without a watch (the system refused one) every read opens the path anew.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.hpp"

namespace vostrel::shell {

class StatusFileWatch {
 public:
  StatusFileWatch(std::vector<common::Path> files, std::uint64_t cap);
  StatusFileWatch(const StatusFileWatch&) = delete;
  StatusFileWatch& operator=(const StatusFileWatch&) = delete;

  // Takes note of the names created, replaced or removed since the last poll (one call when
  // nothing happened); call it once before the reads of a cycle.
  void poll();
  // The content of files[index] as of the last poll, or none; valid until the next read.
  std::optional<std::string_view> read(std::size_t index);
  bool watching() const { return inotify_.get() >= 0; }

 private:
  static constexpr std::uint64_t kRecheckPolls = 20;

  struct File {
    common::Path path;
    std::string name;     // the last component, as the watch reports it
    int watch = -1;       // the watch of its folder
    common::UniqueFd fd;  // open while the name is a regular file
    bool stale = true;    // to be opened again before the next read
    bool changed = true;  // to be read again before the next answer
    std::string text;     // the last content read
  };
  void settle_events();
  void open_again(File& file);

  std::vector<File> files_;
  std::uint64_t cap_;
  std::uint64_t polls_ = 0;
  std::unique_ptr<char[]> buffer_;
  std::string unwatched_text_;  // the last read without a watch
  common::UniqueFd inotify_;
};

}  // namespace vostrel::shell
