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

// The fields held by their bytes.
constexpr int kFlows = nolt::v1::SnapshotResponse::kFlowsFieldNumber;
constexpr int kFileActivities = nolt::v1::SnapshotResponse::kFileActivitiesFieldNumber;
constexpr int kCorrelations = nolt::v1::SnapshotResponse::kFileFlowCorrelationsFieldNumber;

// Splits `bytes` field by field as the parser reads them into the held
// fields' elements, each as its bytes given to `onHeld` with its field
// number, and all the other fields; false on what the parser would refuse
// as malformed (a bad tag, a field cut short).
template <typename OnHeld>
bool split(std::string_view bytes, OnHeld onHeld, std::string& others) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  CodedInputStream input(data, static_cast<int>(bytes.size()));
  input.SetRecursionLimit(nolt_wire::kMaxNestingDepth);
  std::size_t restStart = 0;
  while (true) {
    const auto at = static_cast<std::size_t>(input.CurrentPosition());
    const std::uint32_t tag = input.ReadTag();
    if (tag == 0) {
      if (at != bytes.size()) return false;
      break;
    }
    const int field = WireFormatLite::GetTagFieldNumber(tag);
    if ((field == kFlows || field == kFileActivities || field == kCorrelations) &&
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      std::uint32_t length = 0;
      if (!input.ReadVarint32(&length)) return false;
      const auto start = static_cast<std::size_t>(input.CurrentPosition());
      if (length > bytes.size() - start || !input.Skip(static_cast<int>(length))) return false;
      others.append(bytes.substr(restStart, at - restStart));
      onHeld(field, bytes.substr(start, length));
      restStart = start + length;
      continue;
    }
    if (!WireFormatLite::SkipField(&input, tag)) return false;
  }
  others.append(bytes.substr(restStart));
  return true;
}

// Decodes one element as the whole snapshot's decoding would: one level of
// nesting is the snapshot's own.
bool decodeElement(std::string_view bytes, google::protobuf::Message& wire) {
  CodedInputStream input(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  input.SetRecursionLimit(nolt_wire::kMaxNestingDepth - 1);
  wire.Clear();
  return wire.MergeFromCodedStream(&input) && input.ConsumedEntireMessage();
}

}  // namespace

std::size_t FlowProjectionCache::LeadHash::operator()(std::string_view bytes) const {
  return std::hash<std::string_view>()(bytes.substr(0, kLeadBytes)) ^ bytes.size();
}

template <typename Wire, typename Model>
bool FlowProjectionCache::Held<Wire, Model>::mark(std::uint64_t generation) {
  generation_ = generation;
  carried_ = 0;
  for (Slot& slot : slots_) {
    if (auto found = values_.find(slot.bytes); found != values_.end()) {
      if (found->second.generation != generation_) ++carried_;
      found->second.generation = generation_;
      slot.held = &found->second;
      continue;
    }
    // The same bytes twice are decoded once.
    auto [missing, added] = missing_.try_emplace(slot.bytes);
    if (added && !decodeElement(slot.bytes, missing->second)) return false;
    slot.wire = &missing->second;
  }
  return true;
}

template <typename Wire, typename Model>
template <typename Convert>
nolt_shared::Result<std::vector<Shared<Model>>, NoltCoreClientError> FlowProjectionCache::Held<Wire, Model>::project(
    Convert convert) {
  std::vector<Shared<Model>> list;
  list.reserve(slots_.size());
  for (Slot& slot : slots_) {
    if (slot.held == nullptr) {
      auto [entry, added] = values_.try_emplace(std::string(slot.bytes));
      if (added) {
        auto value = convert(*slot.wire);
        if (!value) {
          values_.erase(entry);
          return err(std::move(value).error());
        }
        entry->second.value = std::move(*value);
        entry->second.generation = generation_;
        ++carried_;
      }
      slot.held = &entry->second;
    }
    list.push_back(slot.held->value);
  }
  return list;
}

template <typename Wire, typename Model>
void FlowProjectionCache::Held<Wire, Model>::adopt(const std::vector<Shared<Model>>& list) {
  for (std::size_t i = 0; i < list.size() && i < slots_.size(); ++i) {
    Shared<Model>& held = slots_[i].held->value;
    if (!held.sharesWith(list[i])) held = list[i];
  }
}

template <typename Wire, typename Model>
void FlowProjectionCache::Held<Wire, Model>::finish() {
  if (values_.size() != carried_) {
    std::erase_if(values_, [this](const auto& entry) { return entry.second.generation != generation_; });
  }
  carried_ = values_.size();
  slots_.clear();
  missing_.clear();
}

nolt_shared::Result<void, NoltCoreClientError> FlowProjectionCache::decode(std::string_view bytes, std::size_t maxBytes,
                                                                           nolt::v1::SnapshotResponse& rest) {
  rest.Clear();
  flows_.begin();
  fileActivities_.begin();
  correlations_.begin();
  others_.clear();
  if (bytes.size() > maxBytes || bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return err(NoltCoreClientError::invalidSnapshot("input of " + std::to_string(bytes.size()) +
                                                    " bytes exceeds the limit of " + std::to_string(maxBytes) +
                                                    " bytes"));
  }
  const auto fail = [this](NoltCoreClientError error) {
    flows_.begin();
    fileActivities_.begin();
    correlations_.begin();
    return err(std::move(error));
  };
  const auto onHeld = [this](int field, std::string_view element) {
    if (field == kFlows) {
      flows_.add(element);
    } else if (field == kFileActivities) {
      fileActivities_.add(element);
    } else {
      correlations_.add(element);
    }
  };
  if (!split(bytes, onHeld, others_)) return fail(undecodable());
  if (!others_.empty()) {
    if (auto decoded = nolt_wire::decode_bounded(others_, maxBytes, rest); !decoded) {
      return fail(NoltCoreClientError::invalidSnapshot(decoded.error().message()));
    }
  }
  const UILanguage language = currentUILanguage();
  if (language != language_) {
    flows_.clear();
    fileActivities_.clear();
    correlations_.clear();
    applications_.clear();
    language_ = language;
  }
  // What is held and comes again is marked as carried; everything else is
  // decoded now, so that a malformed element fails here, before any is
  // projected.
  ++generation_;
  if (!flows_.mark(generation_) || !fileActivities_.mark(generation_) || !correlations_.mark(generation_)) {
    return fail(undecodable());
  }
  return {};
}

nolt_shared::Result<CoreSnapshotProjection, NoltCoreClientError> FlowProjectionCache::project(
    const nolt::v1::SnapshotResponse& rest) {
  // Whatever comes of it, only what this snapshot carried stays held.
  struct Finish {
    FlowProjectionCache& cache;
    ~Finish() {
      cache.flows_.finish();
      cache.fileActivities_.finish();
      cache.correlations_.finish();
    }
  } finish{*this};
  // In the whole projection's order, so that the first element refused is the same.
  CoreSnapshotProjection::Lists lists;
  auto flows = flows_.project([](const nolt::v1::NetworkFlow& wire) { return networkFlowFromSnapshot(wire); });
  if (!flows) return err(std::move(flows).error());
  lists.flows = FlowList(std::move(*flows));
  auto correlations =
      correlations_.project([](const nolt::v1::FileFlowCorrelation& wire) { return correlationFromSnapshot(wire); });
  if (!correlations) return err(std::move(correlations).error());
  lists.correlations = CorrelationList(std::move(*correlations));
  auto activities =
      fileActivities_.project([](const nolt::v1::FileActivityRecord& wire) { return fileActivityFromSnapshot(wire); });
  if (!activities) return err(std::move(activities).error());
  lists.fileActivities.assign(activities->begin(), activities->end());
  // Each program's flows come out sharing the identity they shared last
  // time, while it is unchanged: the window then compares them as one. A
  // flow given the shared identity is held so, or it would be copied again
  // every snapshot.
  auto projection = CoreSnapshotProjection::fromResponse(rest, std::move(lists), &applications_);
  if (projection) flows_.adopt(projection->flows.handles());
  return projection;
}

}  // namespace nolt_app
