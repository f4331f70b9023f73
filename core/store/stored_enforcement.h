#pragma once

// The stored form of the enforcement state: the programs without a scope and
// the user's allowed paths at the top level of one JSON object, the scoped
// programs apart under "scoped_programs" (left out when empty), so that
// loading can check every stored scope again.
//
// Written for any state type with `blocked_programs` (a vector of programs
// that carry an optional `scope`) and `user_allowed_paths` (a std::set of
// strings), whose program type has a record codec.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/forms.h"
#include "core/json/json_error.h"
#include "core/json/json_reader.h"
#include "core/json/record_codec.h"
#include "core/json/record_writer.h"

namespace nolt_store {

template <typename State>
struct BasicStoredEnforcement {
  using Program = typename decltype(State::blocked_programs)::value_type;
  using ProgramList = std::vector<Program>;
  using ProgramsForm = json::List<json::form_t<Program>>;
  using PathsForm = json::Set<json::Text>;

  State state;                  // blocked_programs here hold only unscoped programs
  ProgramList scoped_programs;  // programs with a scope, in state order

  // Splits the state's programs by scope, keeping their relative order.
  static BasicStoredEnforcement from(const State& source) {
    BasicStoredEnforcement stored;
    stored.state.user_allowed_paths = source.user_allowed_paths;
    for (const Program& program : source.blocked_programs) {
      (program.scope ? stored.scoped_programs : stored.state.blocked_programs).push_back(program);
    }
    return stored;
  }

  // Appends the record's compact JSON text to `out`.
  void write(std::string& out) const {
    json::RecordWriter w(out);
    w.begin_record();
    w.key("blocked_programs");
    ProgramsForm::write(w, state.blocked_programs);
    w.key("user_allowed_paths");
    PathsForm::write(w, state.user_allowed_paths);
    if (!scoped_programs.empty()) {
      w.key("scoped_programs");
      ProgramsForm::write(w, scoped_programs);
    }
    w.end_record();
  }

  // Reads one whole stored text. Only an object is accepted; "scoped_programs"
  // is read straight away, every other member is buffered and the two state
  // fields are read from the buffer after the object closed (a repeated one
  // fails there); the rest is dropped.
  static json::JsonResult<BasicStoredEnforcement> read(std::string_view text) {
    auto reader = json::Reader::open(text);
    if (!reader) return json::err(std::move(reader).error());
    json::Reader& r = *reader;
    BasicStoredEnforcement stored;
    if (auto s = read_object(r, stored); !s) return json::err(std::move(s).error());
    if (auto s = r.finish(); !s) return json::err(std::move(s).error());
    return stored;
  }

  // Returns the state: the stored unscoped programs first, as stored, then
  // each scoped program with its scope checked and normalized by `validate`
  // (scope by value → a result holding the normalized scope or an error).
  // nullopt when a scoped program has no scope or its scope fails the check.
  template <typename Validate>
  std::optional<State> rebuild(Validate&& validate) && {
    State out = std::move(state);
    for (Program& program : scoped_programs) {
      if (!program.scope) return std::nullopt;
      auto checked = validate(std::move(*program.scope));
      if (!checked) return std::nullopt;
      program.scope = std::move(*checked);
      out.blocked_programs.push_back(std::move(program));
    }
    return out;
  }

 private:
  static json::JsonStatus read_object(json::Reader& r, BasicStoredEnforcement& stored) {
    auto c = r.peek();
    if (!c) return json::err(r.peek_error("EOF while parsing a value"));
    if (*c != '{') return json::err(r.invalid_type_here("struct StoredEnforcement"));
    if (auto s = r.enter(); !s) return s;
    r.eat();
    auto fail = [&r](json::JsonError e) -> json::JsonStatus {
      r.settle_object_after_error();
      return json::err(r.fix(std::move(e)));
    };
    std::vector<json::ContentMember> buffered;
    bool scoped_seen = false;
    bool first = true;
    for (;;) {
      auto k = r.next_key(first);
      if (!k) return json::err(std::move(k).error());
      if (!*k) break;
      std::string key(**k);
      if (key == "scoped_programs" && scoped_seen) return fail(json::duplicate_field("scoped_programs"));
      if (auto colon = r.expect_colon(); !colon) return colon;
      if (key == "scoped_programs") {
        scoped_seen = true;
        if (auto s = ProgramsForm::read(r, stored.scoped_programs); !s) return fail(std::move(s).error());
        continue;
      }
      auto value = r.buffer_value();
      if (!value) return fail(std::move(value).error());
      buffered.push_back(json::ContentMember{std::move(key), std::move(*value)});
    }
    if (auto s = read_state(buffered, stored.state); !s) return fail(std::move(s).error());
    auto closed = r.end_object();
    r.leave();
    return closed;
  }

  // The embedded state from the buffered members, in arrival order.
  static json::JsonStatus read_state(std::vector<json::ContentMember>& members, State& state) {
    bool programs_seen = false;
    bool paths_seen = false;
    for (json::ContentMember& m : members) {
      if (m.key == "blocked_programs") {
        if (programs_seen) return json::err(json::duplicate_field("blocked_programs"));
        programs_seen = true;
        if (auto s = ProgramsForm::from_content(m.value, state.blocked_programs); !s) return s;
      } else if (m.key == "user_allowed_paths") {
        if (paths_seen) return json::err(json::duplicate_field("user_allowed_paths"));
        paths_seen = true;
        if (auto s = PathsForm::from_content(m.value, state.user_allowed_paths); !s) return s;
      }
    }
    return {};
  }
};

}  // namespace nolt_store
