// The update that waits for the install: verified, staged, with its package digest, held in
// memory under one mutex until the setup service approves it and the install takes it. Also the
// shell's own rules that a newer release must pass before anything is downloaded.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/crypto.hpp"
#include "common/io.hpp"
#include "common/json.hpp"
#include "update/updater/component.hpp"

namespace vostrel::update {

struct ReadyUpdateRecord {
  updater::Update update;     // its version text is the ready version
  common::Path package_path;  // update-staging/<version>/update.bin
  common::Sha256Digest package_sha256{};
};

class ReadyUpdate {
 public:
  // A copy of the waiting version text, or none.
  std::optional<std::string> version() const;
  // Replaces what waits; the earlier record is dropped (its staged file stays on disk).
  void store(ReadyUpdateRecord record);
  // Takes the whole record out, leaving the holder empty (the install).
  std::optional<ReadyUpdateRecord> take();

 private:
  mutable std::mutex mutex_;
  std::optional<ReadyUpdateRecord> record_;
};

// Whether the setup service has been told of the waiting update: its offer flag is set or it has
// approved a version (whichever).
using ServiceHoldsUpdate = std::function<bool()>;

enum class RulesVerdict { GoOn, NoUpdate };

// The rules for a release that is newer, in order: the manifest's top-level "url" must be an
// allowed download location equal to the chosen one, and the version text valid (else failed);
// the same version waiting, a bad version or an unreadable bad-versions list, or a waiting update
// the service already knows of: no update. Otherwise go on to the download.
std::expected<RulesVerdict, updater::UpdaterError> apply_ready_update_rules(
    const updater::Update& update, const common::Json& manifest, const common::Path& app_data, const ReadyUpdate& ready,
    const ServiceHoldsUpdate& service_holds_update);

}  // namespace vostrel::update
