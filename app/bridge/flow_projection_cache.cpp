#include "app/bridge/flow_projection_cache.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "schema/wire_codec.h"
#include "schema/wire_limits.h"

namespace nolt_app {

namespace {

using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormatLite;
using nolt_shared::err;

// Enough of a flow's text to hold its identifier, the first field the core writes.
constexpr std::size_t kLeadBytes = 48;

NoltCoreClientError undecodable() {
  return NoltCoreClientError::invalidSnapshot("not a valid " + nolt::v1::SnapshotResponse().GetTypeName() + " message");
}

// Splits `bytes` field by field as the parser reads them into the flows,
// each as its bytes, and all the other fields; false on what the parser
// would refuse as malformed (a bad tag, a field cut short).
bool split(std::string_view bytes, std::vector<std::string_view>& flows, std::string& others) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  CodedInputStream input(data, static_cast<int>(bytes.size()));
  input.SetRecursionLimit(nolt_wire::kMaxNestingDepth);
  constexpr int kFlows = nolt::v1::SnapshotResponse::kFlowsFieldNumber;
  std::size_t restStart = 0;
  while (true) {
    const auto at = static_cast<std::size_t>(input.CurrentPosition());
    const std::uint32_t tag = input.ReadTag();
    if (tag == 0) {
      if (at != bytes.size()) return false;
      break;
    }
    if (WireFormatLite::GetTagFieldNumber(tag) == kFlows &&
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      std::uint32_t length = 0;
      if (!input.ReadVarint32(&length)) return false;
      const auto start = static_cast<std::size_t>(input.CurrentPosition());
      if (length > bytes.size() - start || !input.Skip(static_cast<int>(length))) return false;
      others.append(bytes.substr(restStart, at - restStart));
      flows.push_back(bytes.substr(start, length));
      restStart = start + length;
      continue;
    }
    if (!WireFormatLite::SkipField(&input, tag)) return false;
  }
  others.append(bytes.substr(restStart));
  return true;
}

// Decodes one flow as the whole snapshot's decoding would: one level of
// nesting is the snapshot's own.
bool decodeFlow(std::string_view bytes, nolt::v1::NetworkFlow& wire) {
  CodedInputStream input(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  input.SetRecursionLimit(nolt_wire::kMaxNestingDepth - 1);
  wire.Clear();
  return wire.MergeFromCodedStream(&input) && input.ConsumedEntireMessage();
}

}  // namespace

std::size_t FlowProjectionCache::LeadHash::operator()(std::string_view bytes) const {
  return std::hash<std::string_view>()(bytes.substr(0, kLeadBytes)) ^ bytes.size();
}

nolt_shared::Result<void, NoltCoreClientError> FlowProjectionCache::decode(std::string_view bytes, std::size_t maxBytes,
                                                                           nolt::v1::SnapshotResponse& rest) {
  rest.Clear();
  order_.clear();
  missing_.clear();
  if (bytes.size() > maxBytes || bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return err(NoltCoreClientError::invalidSnapshot("input of " + std::to_string(bytes.size()) +
                                                    " bytes exceeds the limit of " + std::to_string(maxBytes) +
                                                    " bytes"));
  }
  std::string others;
  if (!split(bytes, order_, others)) return err(undecodable());
  if (!others.empty()) {
    if (auto decoded = nolt_wire::decode_bounded(others, maxBytes, rest); !decoded) {
      return err(NoltCoreClientError::invalidSnapshot(decoded.error().message()));
    }
  }
  const UILanguage language = currentUILanguage();
  if (language != language_) {
    flows_.clear();
    language_ = language;
  }
  // The flows held that come again stay; every other is decoded now, so
  // that a malformed one fails here, before any is projected.
  Flows held;
  held.reserve(order_.size());
  for (std::string_view element : order_) {
    if (auto found = flows_.find(element); found != flows_.end()) {
      held.insert(flows_.extract(found));
      continue;
    }
    // Not held, or taken already by an earlier copy of the same bytes.
    if (held.contains(element)) continue;
    auto [missing, added] = missing_.try_emplace(element);
    if (added && !decodeFlow(element, missing->second)) return err(undecodable());
  }
  flows_ = std::move(held);
  return {};
}

nolt_shared::Result<CoreSnapshotProjection, NoltCoreClientError> FlowProjectionCache::project(
    const nolt::v1::SnapshotResponse& rest) {
  std::vector<NetworkFlow> flows;
  flows.reserve(order_.size());
  for (std::string_view element : order_) {
    auto found = flows_.find(element);
    if (found == flows_.end()) {
      auto flow = networkFlowFromSnapshot(missing_.at(element));
      if (!flow) return err(std::move(flow).error());
      found = flows_.emplace(std::string(element), std::move(*flow)).first;
    }
    flows.push_back(found->second);
  }
  order_.clear();
  missing_.clear();
  return CoreSnapshotProjection::fromResponse(rest, std::move(flows));
}

}  // namespace nolt_app
