// A folder this test process cannot make entries in, for as long as the helper lives, made so that
// nothing of the process gets past it (our installer's swap included): for root, a read-only bind
// mount of the folder in a mount namespace of the process's own (never seen outside it); for any
// other user, the folder's write permission taken away. Both are undone at the end.
#pragma once

#include <string>

#include "common/io.hpp"

namespace vostrel::test {

class UnwritableFolder {
 public:
  explicit UnwritableFolder(common::Path folder);
  ~UnwritableFolder();
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;
  // Empty when the folder is unwritable now; else why it could not be made so (skip the test).
  const std::string& refused() const { return refused_; }

 private:
  common::Path folder_;
  std::string refused_;
  bool mounted_ = false;
  bool chmodded_ = false;
};

}  // namespace vostrel::test
