/*
 * Replaces identifying values with numbered placeholders and puts the values back into answer
 * texts. alias and entity draw numbers from the same per-kind counters, so an entity's placeholder
 * does not take a number that alias used for that kind. Both record what a new placeholder stands
 * for in local_map_, which restore_plain_text reads. path_template is built on alias, so a folder
 * name that recurs in several paths keeps one placeholder throughout the case.
 */
#include "core/ai/pseudonymizer.h"

#include "core/ai/validate.h"

namespace nolt_ai::pseudonymizer {
namespace {

using nolt_shared::err;
using wire::EntityKind;

std::string placeholder(std::string_view kind, std::uint32_t number) {
  std::string out;
  // The 13 covers "<", "_" and ">" plus the ten digits a 32-bit number can have.
  out.reserve(kind.size() + 13);
  out += '<';
  out += kind;
  out += '_';
  out += std::to_string(number);
  out += '>';
  return out;
}

std::string_view entity_placeholder_kind(EntityKind type, const wire::Attributes& attrs) {
  switch (type) {
    case EntityKind::app: return "APP";
    case EntityKind::host: return "HOST";
    case EntityKind::ip: {
      // An attribute that is missing, not a string or anything but "private" gives "IP", so the
      // caller must fill in address_class before it calls entity.
      const auto it = attrs.find("address_class");
      const bool is_private = it != attrs.end() && std::holds_alternative<std::string>(it->second) &&
                              std::get<std::string>(it->second) == "private";
      return is_private ? "LAN_IP" : "IP";
    }
    case EntityKind::path: return "PATH";
    case EntityKind::process: return "PROC";
    case EntityKind::team: return "TEAM";
    case EntityKind::launch_item: return "LABEL";
  }
  return "APP";
}

}  // namespace

const std::string* LocalMap::find(std::string_view placeholder) const {
  // The map's transparent std::less<> lets a string_view be looked up without building a string.
  const auto it = entries_.find(placeholder);
  return it == entries_.end() ? nullptr : &it->second;
}

nolt_shared::Result<std::string, AnalysisError> LocalMap::restore_plain_text(std::string_view text) const {
  const auto fail = [] { return err(AnalysisError::invalid_response()); };
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = text.find('<', pos);
    if (open == std::string_view::npos) {
      if (out.size() + (text.size() - pos) > kMaxRestoredBytes) return fail();
      out.append(text.substr(pos));
      return out;
    }
    // Checked against the whole input, not what is left: a cheap bound that
    // also refuses some texts whose restored form would fit.
    if (out.size() + text.size() > kMaxRestoredBytes) return fail();
    out.append(text.substr(pos, open - pos));
    const std::size_t close = text.find('>', open + 1);
    // With no ">" left, no later placeholder can be complete either, so the rest is copied as it
    // stands.
    if (close == std::string_view::npos) {
      if (out.size() + (text.size() - open) > kMaxRestoredBytes) return fail();
      out.append(text.substr(open));
      return out;
    }
    const std::string_view candidate = text.substr(open, close - open + 1);
    if (!validate::is_alias(candidate)) {
      // Only the "<" is consumed, so a placeholder further inside is still found: when "<b
      // <APP_1>" is refused as a whole, the scan resumes at "b" and reaches "<APP_1>".
      out += '<';
      pos = open + 1;
      continue;
    }
    const std::string* value = find(candidate);
    const std::string_view replacement = value != nullptr ? std::string_view(*value) : candidate;
    // A short placeholder can stand for a long value, so the size is checked again with the actual
    // replacement.
    if (out.size() + replacement.size() > kMaxRestoredBytes) return fail();
    out.append(replacement);
    pos = close + 1;
  }
}

std::string Pseudonymizer::alias(std::string_view kind, std::string_view value) {
  // The kind is part of the key: the same text used as a DIR and as a FILE gets two placeholders.
  auto key = std::make_pair(std::string(kind), std::string(value));
  if (const auto it = value_aliases_.find(key); it != value_aliases_.end()) return it->second;
  // A new kind starts at 0 and is incremented before use, so its first placeholder is number 1; an
  // existing counter is left as it was.
  auto [counter, fresh] = kind_counters_.try_emplace(std::string(kind), 0);
  (void)fresh;
  std::string text = placeholder(kind, ++counter->second);
  local_map_.insert(text, std::string(value));
  value_aliases_.emplace(std::move(key), text);
  return text;
}

nolt_shared::Result<std::string, AnalysisError> Pseudonymizer::entity(EntityKind type, std::string key,
                                                                      std::optional<std::string> label,
                                                                      wire::Attributes attrs) {
  auto index_key = std::make_pair(type, std::move(key));
  // Looked up before the limits, so a known entity is still returned when the case is full.
  if (const auto it = entity_index_.find(index_key); it != entity_index_.end()) return it->second;
  if (entities_.size() >= validate::kMaxEntities || index_key.second.size() > kMaxKeyBytes) {
    return err(AnalysisError::invalid_case());
  }
  std::string id = "n" + std::to_string(entities_.size() + 1);
  // A given label is used as it is and gets no entry in the local map.
  if (!label) {
    // A fresh placeholder every time: entity placeholders never reuse value ones.
    const std::string_view kind = entity_placeholder_kind(type, attrs);
    auto [counter, fresh] = kind_counters_.try_emplace(std::string(kind), 0);
    (void)fresh;
    label = placeholder(kind, ++counter->second);
    // Has to read the key before it is moved into entity_index_ below.
    local_map_.insert(*label, index_key.second);
  }
  entities_.push_back(wire::Entity{id, type, std::move(*label), std::move(attrs)});
  entity_index_.emplace(std::move(index_key), id);
  return id;
}

// The pointer leads into entities_, so it must not be kept across a call to entity, whose
// push_back may move the elements.
wire::Entity* Pseudonymizer::find_entity(std::string_view id) {
  for (auto& e : entities_) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

void Pseudonymizer::remember_original(std::string_view id, std::string value) {
  const wire::Entity* e = find_entity(id);
  // An unknown id is ignored as well. Otherwise the value overwrites the key that entity stored,
  // and the last call wins.
  if (e == nullptr || !validate::is_alias(e->label)) return;
  local_map_.insert(e->label, std::move(value));
}

std::optional<std::string> Pseudonymizer::path_template(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes || mask_.matches(path)) return std::nullopt;
  if (!path.starts_with("/") && !path.starts_with("~/")) return std::nullopt;
  const auto components = path_components(path);
  if (components.empty() || components.size() > kMaxPathComponents) return std::nullopt;
  std::string out;
  std::size_t first = 0;
  if (components[0] == "~") {
    out = "~";
    first = 1;
  } else if (components.size() >= 2 && (components[0] == "home" || components[0] == "Users")) {
    out = "~";
    first = 2;
  }
  for (std::size_t i = first; i < components.size(); ++i) {
    const std::string_view c = components[i];
    out += '/';
    if (validate::is_public_directory_token(c)) {
      out += c;
    } else if (i + 1 < components.size()) {
      // Keeps the bundle suffix readable, as in "<DIR_1>.app". This applies only before the last
      // component; a path that ends in a bundle gets a FILE placeholder for the full name.
      if (c.size() >= 4 && c.ends_with(".app")) {
        out += alias("DIR", c.substr(0, c.size() - 4));
        out += ".app";
      } else {
        out += alias("DIR", c);
      }
    } else {
      out += alias("FILE", c);
    }
  }
  // Placeholders issued for a path that proves too long stay in the map and keep their numbers.
  if (out.size() > validate::kMaxTemplateBytes) return std::nullopt;
  return out;
}

std::vector<std::string> tenant_label_aliases(Pseudonymizer& p, std::string_view prefix) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = prefix.find('.', from);
    // For the last piece dot is npos, and substr cuts the oversized count to the end of the text.
    // "a..b" yields three placeholders and an empty prefix yields one.
    out.push_back(p.alias("TENANT", prefix.substr(from, dot - from)));
    if (dot == std::string_view::npos) return out;
    from = dot + 1;
  }
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (from <= path.size()) {
    const std::size_t slash = path.find('/', from);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    // Skips the empty pieces that leading, doubled and trailing slashes produce: "//a//b/" gives
    // "a" and "b".
    if (end > from) out.push_back(path.substr(from, end - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return out;
}

std::vector<std::string> related_event_ids(std::span<const nolt_shared::Uuid> flow_ids,
                                           const FlowEventMap& flow_events) {
  std::vector<std::string> out;
  for (const auto& id : flow_ids) {
    // Flows without an event are left out, so the result can be shorter than flow_ids and
    // positions need not correspond.
    if (const auto it = flow_events.find(id); it != flow_events.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace nolt_ai::pseudonymizer
