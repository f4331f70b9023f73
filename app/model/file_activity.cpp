#include "app/model/file_activity.h"

#include "app/model/text_enum.h"
#include "app/model/ui_language.h"
#include "app/model/uuid_text.h"

namespace nolt_app {

namespace {

struct OperationEntry {
  FileOperation op;
  std::string_view text;
  const char* label;
};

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

std::string FileNetworkCorrelation::id() const {
  std::string key = uuidText(flowID) + "|";
  for (std::size_t i = 0; i < fileActivityIDs.size(); ++i) {
    if (i > 0) key += ",";
    key += uuidText(fileActivityIDs[i]);
  }
  return key;
}

std::size_t hashValue(const FileActivity& a) {
  return hashFields(a.id, a.timestamp, a.processID, a.processVersion, a.executablePath,
                    a.signingIdentifier, a.teamIdentifier, a.isPlatformBinary, a.operation, a.path,
                    a.destinationPath, a.fileSize, a.pathWasTruncated);
}

std::size_t hashValue(const FileNetworkCorrelation& c) {
  return hashFields(c.flowID, c.fileActivityIDs, c.processInstanceID, c.confidence, c.explanation);
}

}  // namespace nolt_app
