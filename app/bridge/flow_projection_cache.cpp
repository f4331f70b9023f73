#include "app/bridge/flow_projection_cache.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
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
// How far past the last flow found the next is looked for: about the flows
// that changed between two snapshots among those that came again.
constexpr std::size_t kLookAhead = 64;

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

void FlowProjectionCache::forgetAll() {
  bytes_.clear();
  held_.clear();
  index_.clear();
  indexed_ = false;
}

void FlowProjectionCache::indexHeld() {
  indexed_ = true;
  std::size_t slots = 16;
  while (slots < held_.size() * 2) slots *= 2;
  index_.assign(slots, 0);
  for (std::size_t i = 0; i < held_.size(); ++i) {
    std::size_t at = LeadHash()(bytesOf(i)) & (slots - 1);
    while (index_[at] != 0) at = (at + 1) & (slots - 1);
    index_[at] = static_cast<std::uint32_t>(i + 1);
  }
}

std::size_t FlowProjectionCache::findHeld(std::string_view element) {
  const auto found = [&](std::size_t i) {
    if (i >= cursor_) cursor_ = i + 1;
    lastFound_ = i;
    missesInARow_ = 0;
    return i;
  };
  const std::size_t end = std::min(held_.size(), cursor_ + kLookAhead);
  for (std::size_t i = cursor_; i < end; ++i) {
    if (bytesOf(i) == element) return found(i);
  }
  // The same bytes twice in a row are one flow.
  if (lastFound_ != kNone && bytesOf(lastFound_) == element) return lastFound_;
  if (!indexed_ && ++missesInARow_ > kLookAhead) indexHeld();
  if (indexed_ && !index_.empty()) {
    const std::size_t mask = index_.size() - 1;
    for (std::size_t at = LeadHash()(element) & mask; index_[at] != 0; at = (at + 1) & mask) {
      const std::size_t i = index_[at] - 1;
      if (bytesOf(i) == element) return found(i);
    }
  }
  return kNone;
}

nolt_shared::Result<void, NoltCoreClientError> FlowProjectionCache::decode(std::string_view bytes, std::size_t maxBytes,
                                                                           nolt::v1::SnapshotResponse& rest) {
  rest.Clear();
  order_.clear();
  missing_.clear();
  missingByBytes_.clear();
  if (bytes.size() > maxBytes || bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return err(NoltCoreClientError::invalidSnapshot("input of " + std::to_string(bytes.size()) +
                                                    " bytes exceeds the limit of " + std::to_string(maxBytes) +
                                                    " bytes"));
  }
  std::vector<std::string_view> flows;
  std::string others;
  if (!split(bytes, flows, others)) return err(undecodable());
  if (!others.empty()) {
    if (auto decoded = nolt_wire::decode_bounded(others, maxBytes, rest); !decoded) {
      return err(NoltCoreClientError::invalidSnapshot(decoded.error().message()));
    }
  }
  const UILanguage language = currentUILanguage();
  if (language != language_) {
    forgetAll();
    language_ = language;
  }
  cursor_ = 0;
  lastFound_ = kNone;
  missesInARow_ = 0;
  indexed_ = false;
  // Every flow not held is decoded now, so that a malformed one fails
  // here, before any is projected.
  order_.reserve(flows.size());
  for (std::string_view element : flows) {
    if (const std::size_t held = findHeld(element); held != kNone) {
      order_.push_back({element, held, kNone});
      continue;
    }
    auto [missing, added] = missingByBytes_.try_emplace(element, missing_.size());
    if (added) {
      missing_.emplace_back();
      if (!decodeFlow(element, missing_.back())) return err(undecodable());
    }
    order_.push_back({element, kNone, missing->second});
  }
  return {};
}

nolt_shared::Result<CoreSnapshotProjection, NoltCoreClientError> FlowProjectionCache::project(
    const nolt::v1::SnapshotResponse& rest) {
  std::vector<std::optional<NetworkFlow>> projected(missing_.size());
  for (std::size_t m = 0; m < missing_.size(); ++m) {
    auto flow = networkFlowFromSnapshot(missing_[m]);
    if (!flow) {
      forgetAll();
      return err(std::move(flow).error());
    }
    projected[m] = std::move(*flow);
  }
  // Each flow is copied once, into the projection; the held one moves on.
  std::vector<Held> next;
  next.reserve(held_.size() + missing_.size());
  spareBytes_.clear();
  spareBytes_.reserve(bytes_.size() + bytes_.size() / 8);
  std::vector<std::size_t> nextOfHeld(held_.size(), kNone);
  std::vector<std::size_t> nextOfMissing(missing_.size(), kNone);
  std::vector<std::size_t> nextOfElement;
  nextOfElement.reserve(order_.size());
  std::vector<NetworkFlow> flows;
  flows.reserve(order_.size());
  for (const Element& element : order_) {
    std::size_t& taken = element.held != kNone ? nextOfHeld[element.held] : nextOfMissing[element.missing];
    if (taken == kNone) {
      NetworkFlow& flow = element.held != kNone ? held_[element.held].flow : *projected[element.missing];
      flows.push_back(flow);
      taken = next.size();
      next.push_back({spareBytes_.size(), element.bytes.size(), std::move(flow)});
      spareBytes_.append(element.bytes);
    } else {
      flows.push_back(next[taken].flow);
    }
    nextOfElement.push_back(taken);
  }
  order_.clear();
  missing_.clear();
  missingByBytes_.clear();
  held_ = std::move(next);
  std::swap(bytes_, spareBytes_);
  index_.clear();
  indexed_ = false;
  auto projection = CoreSnapshotProjection::fromResponse(rest, std::move(flows));
  if (!projection) {
    forgetAll();
    return projection;
  }
  // The held flows take the identities the projection shares, so that the
  // next one finds them shared already.
  for (std::size_t i = 0; i < nextOfElement.size(); ++i) {
    held_[nextOfElement[i]].flow.application = projection->flows[i].application;
  }
  return projection;
}

}  // namespace nolt_app
