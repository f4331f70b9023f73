/*
 * Converts file operations to and from their texts and labels, reads a process version out of an
 * instance id, and builds ids and hashes for the activity records. One table drives all the
 * operation functions, so a new operation needs one new row there. Parsing an unknown operation
 * text returns nothing, while an unreadable process version becomes 0.
 */
#include "app/model/file_activity.h"

#include <charconv>

#include "app/model/text_enum.h"
#include "app/model/ui_language.h"
#include "app/model/uuid_text.h"

namespace nolt_app {

namespace {

// `text` is the identifier that fileOperationFromText() matches exactly; `label` is for display
// and goes through localizedText.
struct OperationEntry {
  FileOperation op;
  std::string_view text;
  const char* label;
};

// The row order is the order of allFileOperations(), and the first row doubles as the fallback of
// entryOf().
constexpr OperationEntry kOperations[] = {
    {FileOperation::openedForRead, "openedForRead", "以读取权限打开"},
    {FileOperation::openedForWrite, "openedForWrite", "以写入权限打开"},
    {FileOperation::created, "created", "创建"},
    {FileOperation::wrote, "wrote", "写入"},
    {FileOperation::renamed, "renamed", "重命名"},
    {FileOperation::modified, "modified", "关闭时已修改"},
    {FileOperation::executed, "executed", "执行"},
};

const OperationEntry& entryOf(FileOperation op) {
  for (const auto& e : kOperations)
    if (e.op == op) return e;
  // Reached by a value without a row, which is then shown as openedForRead.
  return kOperations[0];
}

}  // namespace

std::string_view toText(FileOperation op) { return entryOf(op).text; }

std::optional<FileOperation> fileOperationFromText(std::string_view text) {
  for (const auto& e : kOperations)
    if (e.text == text) return e.op;
  return std::nullopt;
}

const std::vector<FileOperation>& allFileOperations() {
  static const std::vector<FileOperation> all = [] {
    std::vector<FileOperation> v;
    for (const auto& e : kOperations) v.push_back(e.op);
    return v;
  }();
  return all;
}

std::string title(FileOperation op) { return localizedText(entryOf(op).label); }

// Reads the last non-empty part between colons as a decimal number: "a:12:7" and "a:12:7:" both
// give 7. A result of 0 can mean a real 0 or no usable number.
std::int64_t FileActivity::processVersionFrom(std::string_view processInstanceID) {
  std::string_view last;
  std::size_t start = 0;
  // `start` may equal the size after a trailing colon; substr accepts that position and returns an
  // empty part, which is skipped.
  while (start <= processInstanceID.size()) {
    const auto colon = processInstanceID.find(':', start);
    const auto part =
        processInstanceID.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (!part.empty()) last = part;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // from_chars takes a leading minus but rejects a plus, so one plus is removed first.
  if (last.starts_with('+')) last.remove_prefix(1);
  if (last.empty()) return 0;
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), number);
  // Requires the whole part to be a number that fits: "12a" stops early and an overflow sets ec,
  // and both give 0.
  if (ec != std::errc() || end != last.data() + last.size()) return 0;
  return number;
}

// Two activities give "flow|first,second". The order of the ids counts, and with none the id ends
// at "|".
std::string FileNetworkCorrelation::id() const {
  std::string key = uuidText(flowID) + "|";
  for (std::size_t i = 0; i < fileActivityIDs.size(); ++i) {
    if (i > 0) key += ",";
    key += uuidText(fileActivityIDs[i]);
  }
  return key;
}

std::size_t hashValue(const FileActivity& a) {
  return hashFields(a.id, a.timestamp, a.processID, a.processVersion, a.executablePath, a.signingIdentifier,
                    a.teamIdentifier, a.isPlatformBinary, a.operation, a.path, a.destinationPath, a.fileSize,
                    a.pathWasTruncated);
}

// Covers more than id(): the process instance, confidence and explanation count here too.
std::size_t hashValue(const FileNetworkCorrelation& c) {
  return hashFields(c.flowID, c.fileActivityIDs, c.processInstanceID, c.confidence, c.explanation);
}

}  // namespace nolt_app
