/*
 * Compares two inventories of the same kind and turns what is new into candidates that can be
 * stored as JSON and checked against findings. host_changes picks a comparison by the kind of data
 * both inventories hold, and the comparison tells old from new by the NUL-joined keys that
 * launch_item_key and parent_child_key build. Each resulting Change must then pass the size limits
 * and receive an id. The codecs in the first half fix the JSON form behind to_json and from_json;
 * host_changes also measures that form, so altering a codec can alter which candidates survive.
 */
#include "core/ai/host_candidates.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "core/json/record_codec.h"
#include "core/json/tagged.h"
#include "core/records/host_codecs.h"
#include "shared/base/uuid.h"

namespace nolt_store::json {

template <>
struct EnumSpellings<nolt_ai::host_candidates::LaunchChange> {
  // Same order as LaunchChange's enumerators, added = 0 and modified = 1.
  static constexpr std::string_view kNames[] = {"added", "modified"};
};

// HostEventForm reads through this table but writes the same members by hand, so a field renamed
// or added here must change in its write() too, or a written event no longer reads back.
template <>
struct RecordCodec<nolt_ai::host_candidates::LaunchItemEvent> {
  using T = nolt_ai::host_candidates::LaunchItemEvent;
  static constexpr std::string_view kName = "LaunchItem";
  static constexpr std::string_view kExpecting = "struct variant LocalHostEvent::LaunchItem";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  static constexpr FieldDef<T> kFields[] = {
      field<&T::item>("item"),
      field<&T::change>("change"),
  };
};

template <>
struct RecordCodec<nolt_ai::host_candidates::ParentChildEvent> {
  using T = nolt_ai::host_candidates::ParentChildEvent;
  static constexpr std::string_view kName = "ParentChild";
  static constexpr std::string_view kExpecting = "struct variant LocalHostEvent::ParentChild";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  static constexpr FieldDef<T> kFields[] = {
      field<&T::parent>("parent"),
      field<&T::child>("child"),
  };
};

// {"kind":"launch_item"|"parent_child", …the variant's members}; "kind" may
// stand anywhere on reading.
struct HostEventForm {
  using value_type = nolt_ai::host_candidates::LocalHostEvent;
  // The order must match the alternatives of LocalHostEvent: write() passes v.index() as the
  // position in this list, and variant_from() takes position 0 for a LaunchItemEvent.
  static constexpr std::string_view kVariants[] = {"launch_item", "parent_child"};
  static constexpr InternalTagging kTagging{"internally tagged enum LocalHostEvent", "kind", kVariants};

  static void write(RecordWriter& w, const value_type& v) {
    begin_internally_tagged(w, kTagging, v.index());
    if (const auto* li = std::get_if<nolt_ai::host_candidates::LaunchItemEvent>(&v)) {
      w.key("item");
      Record<nolt_schema::host::LaunchItem>::write(w, li->item);
      w.key("change");
      Enum<nolt_ai::host_candidates::LaunchChange>::write(w, li->change);
    } else {
      // std::get cannot throw here, because the variant has two alternatives and the first was
      // just ruled out. A third alternative would need its own branch here and in variant_from().
      const auto& pc = std::get<nolt_ai::host_candidates::ParentChildEvent>(v);
      w.key("parent");
      Record<nolt_schema::host::ProcessRecord>::write(w, pc.parent);
      w.key("child");
      Record<nolt_schema::host::ProcessRecord>::write(w, pc.child);
    }
    w.end_record();
  }
  static JsonStatus read(Reader& r, value_type& out) {
    auto tagged = read_internally_tagged(r, kTagging);
    if (!tagged) return err(std::move(tagged).error());
    // A failure found after the tag was split off goes through r.fix here; from_content has no
    // Reader and hands the same error back as it is.
    if (auto s = variant_from(*tagged, out); !s) return err(r.fix(std::move(s).error()));
    return {};
  }
  static JsonStatus from_content(Content& c, value_type& out) {
    auto tagged = internally_tagged_from_content(c, kTagging);
    if (!tagged) return err(std::move(tagged).error());
    return variant_from(*tagged, out);
  }

 private:
  // Assigns out only after the whole variant was read, so a failed read leaves the caller's value
  // as it was.
  static JsonStatus variant_from(TaggedRest& tagged, value_type& out) {
    if (tagged.variant == 0) {
      auto v = value_from_content<nolt_ai::host_candidates::LaunchItemEvent>(tagged.rest);
      if (!v) return err(std::move(v).error());
      out = std::move(*v);
      return {};
    }
    auto v = value_from_content<nolt_ai::host_candidates::ParentChildEvent>(tagged.rest);
    if (!v) return err(std::move(v).error());
    out = std::move(*v);
    return {};
  }
};

// The event member names its form explicitly, which places the "kind" tag inside the event's own
// object next to the variant's members.
template <>
struct RecordCodec<nolt_ai::host_candidates::HostCandidate> {
  using T = nolt_ai::host_candidates::HostCandidate;
  static constexpr std::string_view kName = "HostCandidate";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  static constexpr FieldDef<T> kFields[] = {
      field<&T::id>("id"),
      field<&T::key>("key"),
      field<&T::observed_at>("observed_at"),
      field<&T::event, HostEventForm>("event"),
  };
};

}  // namespace nolt_store::json

namespace nolt_ai::host_candidates {
namespace {

using nolt_schema::host::ExecutableFacts;
using nolt_schema::host::HostInventory;
using nolt_schema::host::InventoryStatus;
using nolt_schema::host::LaunchItem;
using nolt_schema::host::ProcessRecord;

// Missing facts, a missing signature and a missing team identifier all give an empty view, so a
// key does not tell them apart. The view points into facts and must not outlive it.
std::string_view team_of(const std::optional<ExecutableFacts>& facts) {
  if (!facts || !facts->signature || !facts->signature->team_identifier) return {};
  return *facts->signature->team_identifier;
}

std::string_view path_of(const std::optional<ExecutableFacts>& facts) {
  return facts ? std::string_view(facts->path) : std::string_view();
}

// The NULs keep neighbouring parts from running together: name "ab" with path "c" differs from
// name "a" with path "bc". Absent parts still leave their separator, so a process "sh" without
// executable facts gives "sh" and two NULs.
void append_descriptor(std::string& key, const ProcessRecord& p) {
  key += p.name;
  key += '\0';
  key += path_of(p.executable);
  key += '\0';
  key += team_of(p.executable);
}

struct Change {
  std::string key;
  LocalHostEvent event;
};

// Looks up each current item by identifier in the previous list. No match means added, a match
// with another key means modified, and an equal key is skipped. Items that vanished are not
// reported, since only the current list is walked.
std::vector<Change> launch_item_changes(const std::vector<LaunchItem>& previous,
                                        const std::vector<LaunchItem>& current) {
  std::map<std::string_view, const LaunchItem*> by_identifier;
  // The map borrows from previous, both the identifier's bytes and the item. If an identifier
  // occurs twice, the later item is the one compared against.
  for (const auto& item : previous) by_identifier.insert_or_assign(item.identifier, &item);
  std::vector<Change> changes;
  for (const auto& item : current) {
    // The cap counts changes found, before host_changes applies its size limits. If 200 are found
    // and 3 of them are dropped there, 197 come out and no later item fills the gap.
    if (changes.size() >= kMaxChangesPerInventory) break;
    std::string key = launch_item_key(item);
    const auto it = by_identifier.find(item.identifier);
    LaunchChange change = LaunchChange::added;
    if (it != by_identifier.end()) {
      // Only the identifier, program path and team are compared, so an item whose label alone
      // changed counts as unchanged.
      if (launch_item_key(*it->second) == key) continue;
      change = LaunchChange::modified;
    }
    changes.push_back(Change{std::move(key), LaunchItemEvent{item, change}});
  }
  return changes;
}

// Pairs of a process list in list order (by child): a parent found by id in
// the same list that did not start after its child.
std::vector<std::pair<const ProcessRecord*, const ProcessRecord*>> process_pairs(
    const std::vector<ProcessRecord>& list) {
  // The first pass indexes the whole list, so a parent is found even when it stands after its
  // child. The returned pointers refer into list, which must outlive the pairs.
  std::map<std::uint32_t, const ProcessRecord*> by_id;
  for (const auto& p : list) by_id.insert_or_assign(p.process_id, &p);
  std::vector<std::pair<const ProcessRecord*, const ProcessRecord*>> pairs;
  for (const auto& child : list) {
    if (!child.parent_process_id) continue;
    const auto it = by_id.find(*child.parent_process_id);
    // Process ids are reused: a process that started at 2000 cannot be the parent of one started
    // at 1000, even if it now holds the parent's id. Equal start times are accepted.
    if (it == by_id.end() || it->second->start_unix_ms > child.start_unix_ms) continue;
    pairs.emplace_back(it->second, &child);
  }
  return pairs;
}

std::vector<Change> parent_child_changes(const std::vector<ProcessRecord>& previous,
                                         const std::vector<ProcessRecord>& current) {
  // Pairs are matched by descriptor, not by process id, so a program restarted under a new id by
  // the same kind of parent is not reported as new.
  std::set<std::string> known;
  for (const auto& [parent, child] : process_pairs(previous)) known.insert(parent_child_key(*parent, *child));
  std::vector<Change> changes;
  for (const auto& [parent, child] : process_pairs(current)) {
    if (changes.size() >= kMaxChangesPerInventory) break;
    std::string key = parent_child_key(*parent, *child);
    if (known.count(key) > 0) continue;
    changes.push_back(Change{std::move(key), ParentChildEvent{*parent, *child}});
  }
  return changes;
}

// Inventories of different kinds, or of a kind other than these two, yield no changes.
std::vector<Change> changes_between(const HostInventory& previous, const HostInventory& current) {
  using Items = std::vector<LaunchItem>;
  using Processes = std::vector<ProcessRecord>;
  if (const auto* p = std::get_if<Items>(&previous.data)) {
    if (const auto* c = std::get_if<Items>(&current.data)) return launch_item_changes(*p, *c);
  }
  if (const auto* p = std::get_if<Processes>(&previous.data)) {
    if (const auto* c = std::get_if<Processes>(&current.data)) return parent_child_changes(*p, *c);
  }
  return {};
}

}  // namespace

// The leading word keeps these keys apart from the "pair" keys. It takes 9 bytes with the three
// NULs, which leaves 503 of kMaxKeyBytes for identifier, path and team.
std::string launch_item_key(const LaunchItem& item) {
  std::string key = "launch";
  key += '\0';
  key += item.identifier;
  key += '\0';
  key += path_of(item.program);
  key += '\0';
  key += team_of(item.program);
  return key;
}

// The direction counts: "a" starting "b" has another key than "b" starting "a". The fixed part is
// 10 bytes, "pair" and six NULs.
std::string parent_child_key(const ProcessRecord& parent, const ProcessRecord& child) {
  std::string key = "pair";
  key += '\0';
  append_descriptor(key, parent);
  key += '\0';
  append_descriptor(key, child);
  return key;
}

std::vector<HostCandidate> host_changes(const HostInventory* previous, const HostInventory& current, std::int64_t now) {
  // An incomplete list cannot show that something is absent: an item missing from a partial
  // previous list would come out as added. For the same reason a null previous gives nothing
  // instead of reporting the entire inventory as new.
  if (previous == nullptr || previous->status != InventoryStatus::complete ||
      current.status != InventoryStatus::complete) {
    return {};
  }
  std::vector<HostCandidate> out;
  for (auto& change : changes_between(*previous, current)) {
    // An over-long key is dropped and not cut, since two cut keys could become equal. The check
    // comes before the move below, which empties change.key.
    if (change.key.size() > kMaxKeyBytes) continue;
    auto id = nolt_shared::Uuid::new_v4();
    if (!id) continue;  // no entropy: nothing to name the candidate by
    HostCandidate c{id->to_string(), std::move(change.key), now, std::move(change.event)};
    // Measures the stored form itself, escapes and member names included; exactly 32768 bytes
    // still pass.
    if (c.to_json().size() > kMaxCandidateJsonBytes) continue;
    out.push_back(std::move(c));
  }
  return out;
}

// Gathers the candidate's values as views into its own event, then searches the evidence for one
// of them. For a process pair only the child's executable path counts; without it, values stays
// empty and the result is false.
bool HostCandidate::covered_by(std::span<const nolt_schema::domain::SecurityFinding> findings) const {
  std::vector<std::string_view> values;
  if (const auto* li = std::get_if<LaunchItemEvent>(&event)) {
    values.push_back(li->item.identifier);
    if (li->item.label) values.push_back(*li->item.label);
    if (li->item.program) values.push_back(li->item.program->path);
  } else if (const auto& child = std::get<ParentChildEvent>(event).child; child.executable) {
    values.push_back(child.executable->path);
  }
  // A listed key admits the evidence, but its value is then compared with all gathered values, so
  // a label found under "launch_item.identifier" also counts.
  static constexpr std::string_view kKeys[] = {"launch_item.identifier", "launch_item.label",
                                               "launch_item.program_path", "process.executable_path"};
  for (const auto& f : findings) {
    for (const auto& e : f.evidence) {
      if (std::find(std::begin(kKeys), std::end(kKeys), e.key) == std::end(kKeys)) continue;
      if (std::find(values.begin(), values.end(), e.value) != values.end()) return true;
    }
  }
  return false;
}

std::string HostCandidate::to_json() const { return nolt_store::json::write_stored(*this); }

wire::ReadResult<HostCandidate> HostCandidate::from_json(std::string_view text) {
  return nolt_store::json::read_stored<HostCandidate>(text);
}

}  // namespace nolt_ai::host_candidates
