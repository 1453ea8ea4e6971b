#include "update/restore_note.hpp"

#include "common/app_data_files.hpp"
#include "common/event_log.hpp"
#include "common/utf8.hpp"
#include "update/road_files.hpp"
#include "update/update_road.hpp"

namespace vostrel::update {

namespace {

std::string_view trim_white(std::string_view text) {
  constexpr std::string_view white = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(white);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(white);
  return text.substr(first, last - first + 1);
}

// C0, DEL, C1 and the two Unicode line breaks: anything that could start a new line in a reader.
bool is_control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

// A read cut off inside a character leaves up to three bytes of it at the end; they go.
std::string_view without_cut_character(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto lead = static_cast<unsigned char>(text[text.size() - back]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    if (lead < 0x80) return text;         // an ASCII character ends the text
    std::size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    return needed > back ? text.substr(0, text.size() - back) : text;
  }
  return text;
}

}  // namespace

std::optional<std::string> restore_failed_line(std::string_view note, bool whole) {
  if (!whole) note = without_cut_character(note);
  if (!common::is_valid_utf8(note)) return std::nullopt;
  const std::string_view trimmed = trim_white(note);
  std::string line(kRestoreNotePrefix);
  std::size_t logged = 0;
  while (logged < trimmed.size()) {
    const auto sequence = common::read_utf8_sequence(trimmed.substr(logged));
    if (logged + sequence.length > kRestoreNoteLogCap) break;
    if (is_control_character(sequence.code_point)) {
      line += common::kReplacementCharacterUtf8;
    } else {
      line += trimmed.substr(logged, sequence.length);
    }
    logged += sequence.length;
  }
  line += kRestoreNoteSuffix;
  if (logged < trimmed.size() || !whole) {
    line += kRestoreNoteCutPrefix;
    line += std::to_string(logged);
    line += kRestoreNoteCutSuffix;
  }
  return line;
}

// Logs an unfinished restore once, then lets the note go.
// The note is read and removed through the rollback folder opened without following a link.
void UpdateRoad::report_unfinished_restore() {
  const common::Path& app_data = settings_.app_data;
  auto rollback = open_road_folder(app_data, common::kRollbackFolderName, false);
  if (!rollback) {
    if (is_refused_shape(rollback.error())) common::log_event(refused_shape_line(rollback.error()));
    return;
  }
  const std::string note(common::kRestoreFailedNote);
  auto text = common::read_regular_file_nofollow_at(rollback->get(), note, kRestoreNoteReadCap + 1);
  if (!text) {
    if (text.error().kind != common::IoErrorKind::NotFound) {
      common::IoError refused = text.error();
      refused.message = std::string(common::kRollbackFolderName) + "/" + note + ": " + refused.message;
      if (is_refused_shape(refused)) common::log_event(refused_shape_line(refused));
    }
    return;
  }
  const bool whole = text->size() <= kRestoreNoteReadCap;
  if (!whole) text->resize(kRestoreNoteReadCap);
  auto line = restore_failed_line(*text, whole);
  if (!line) return;
  steps_.log(*line);
  (void)remove_road_file(rollback->get(), note);
}

}  // namespace vostrel::update
