// Feeds arbitrary bytes to every reading path of the stored-record reader:
// buffered content, skipping, typed records (object and array forms, nested
// and strict records, enums, digests, addresses) and the tagged variants.
// Any crash, sanitizer report or broken invariant is a finding.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json/record_codec.h"
#include "core/json/tagged.h"

namespace {

enum class Kind { kAlpha, kBeta, kGamma };

struct Inner {
  std::optional<std::uint16_t> port;
  bool flag = false;
  std::optional<std::array<std::uint8_t, 32>> digest;
};

struct Outer {
  std::string name;
  Kind kind = Kind::kAlpha;
  std::vector<nolt_shared::Uuid> ids;
  std::optional<Inner> inner;
  std::map<std::string, std::int64_t> counts;
  std::map<Kind, std::pair<Kind, std::optional<std::string>>> by_kind;
  std::set<nolt_shared::IpAddress> addresses;
  float score = 0;
  std::vector<std::uint8_t> body;
};

}  // namespace

namespace nolt_store::json {

template <>
struct EnumSpellings<Kind> {
  static constexpr std::string_view kNames[] = {"alpha", "beta", "gamma"};
};

template <>
struct RecordCodec<Inner> {
  using T = Inner;
  static constexpr std::string_view kName = "Inner";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  static constexpr FieldDef<T> kFields[] = {
      field<&T::port>("port").left_out_when_absent(),
      field<&T::flag>("flag").defaulted(),
      field<&T::digest>("digest").left_out_when_absent(),
  };
};

template <>
struct RecordCodec<Outer> {
  using T = Outer;
  static constexpr std::string_view kName = "Outer";
  static constexpr FieldDef<T> kFields[] = {
      field<&T::name>("name"),
      field<&T::kind>("kind"),
      field<&T::ids>("ids").defaulted(),
      field<&T::inner>("inner"),
      field<&T::counts>("counts").defaulted(),
      field<&T::by_kind>("by_kind").defaulted(),
      field<&T::addresses>("addresses").defaulted(),
      field<&T::score>("score").defaulted(),
      field<&T::body>("body").defaulted(),
  };
};

}  // namespace nolt_store::json

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nolt_store::json;
  const std::string text(reinterpret_cast<const char*>(data), size);

  auto content = parse_content(text);
  if (auto r = Reader::open(text)) {
    const bool skipped = r->skip_value() && r->finish();
    // Skipping knows no depth limit, so it accepts at least what buffering does.
    if (content && !skipped) std::abort();
  }

  auto outer = read_stored<Outer>(text);
  if (!outer) {
    if (outer.error().message().empty()) std::abort();
  } else if (std::isfinite(outer->score)) {
    // What was read writes back to a text that reads to the same text again
    // (a float beyond the range is written null, which no float field takes).
    const std::string once = write_stored(*outer);
    auto again = read_stored<Outer>(once);
    if (!again || write_stored(*again) != once) std::abort();
  }
  if (content) (void)value_from_content<Outer>(*content);

  static constexpr std::string_view kKinds[] = {"alpha", "beta"};
  static constexpr InternalTagging kInternal{"internally tagged enum Fuzz", "kind", kKinds};
  if (auto r = Reader::open(text)) {
    if (auto t = read_internally_tagged(*r, kInternal)) (void)value_from_content<Inner>(t->rest);
  }
  static constexpr AdjacentTagging kAdjacent{"adjacently tagged enum Fuzz", "type", "value", kKinds};
  if (auto r = Reader::open(text)) {
    (void)read_adjacently_tagged(
        *r, kAdjacent,
        [](std::size_t, Reader& rr) {
          Inner v;
          return Record<Inner>::read(rr, v);
        },
        [](std::size_t, Content& c) {
          Inner v;
          return Record<Inner>::from_content(c, v);
        });
  }
  return 0;
}
