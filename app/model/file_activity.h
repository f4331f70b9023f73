#pragma once

// One file event of one process, and the link between a connection and the
// file events of the same process instance shortly before it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/shared_value.h"
#include "app/model/value_hash.h"
#include "shared/base/uuid.h"

namespace nolt_app {

// The model's order; the wire puts executed before modified.
enum class FileOperation { openedForRead, openedForWrite, created, wrote, renamed, modified, executed };

std::string_view toText(FileOperation op);
std::optional<FileOperation> fileOperationFromText(std::string_view text);
const std::vector<FileOperation>& allFileOperations();
// Returns the looked-up label of the operation.
std::string title(FileOperation op);
inline std::size_t hashValue(FileOperation op) { return hashValue(toText(op)); }

struct FileActivity {
  nolt_shared::Uuid id;
  Timestamp timestamp;
  std::int64_t processID = 0;
  std::int64_t processVersion = 0;
  std::string executablePath;
  std::optional<std::string> signingIdentifier;
  std::optional<std::string> teamIdentifier;
  bool isPlatformBinary = false;
  FileOperation operation = FileOperation::openedForRead;
  std::string path;
  std::optional<std::string> destinationPath;
  std::optional<std::int64_t> fileSize;
  bool pathWasTruncated = false;

  // The instance number of a core process instance identifier: its last
  // non-empty ":"-separated part read as a decimal integer, else 0.
  static std::int64_t processVersionFrom(std::string_view processInstanceID);

  friend bool operator==(const FileActivity&, const FileActivity&) = default;
};

struct FileNetworkCorrelation {
  nolt_shared::Uuid flowID;
  std::vector<nolt_shared::Uuid> fileActivityIDs;
  std::string processInstanceID;
  double confidence = 0;
  std::string explanation;

  // The flow's text form, "|", and the events' text forms joined by ",".
  std::string id() const;

  friend bool operator==(const FileNetworkCorrelation&, const FileNetworkCorrelation&) = default;
};

// Correlations as the snapshots hand them on: one that comes again shares
// the body it had.
using CorrelationList = SharedList<FileNetworkCorrelation>;

std::size_t hashValue(const FileActivity& a);
std::size_t hashValue(const FileNetworkCorrelation& c);

}  // namespace nolt_app
