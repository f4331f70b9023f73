// The shape of the schema as a whole: files, counts, numbering, enum naming.
#include <cctype>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "nolt/macos/v1/macos.pb.h"
#include "nolt/v1/ai.pb.h"
#include "nolt/v1/findings.pb.h"
#include "nolt/v1/local_api.pb.h"
#include "nolt/v1/observation.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Expected contents of one .proto file. The counts cover top-level types, and `oneofs` leaves out
// those the compiler makes for `optional` fields.
struct FileCensus {
  const char* name;
  const char* package;
  std::set<std::string> imports;
  int enums;
  int messages;
  int oneofs;
};

// Adding a type, import or oneof to the schema means changing its row here and the totals in
// FilesHoldTheirTypes. The enum column, for instance, adds up to 15 + 1 + 7 + 1 + 3 = 27.
const FileCensus kFiles[] = {
    {"nolt/v1/observation.proto", "nolt.v1", {}, 15, 28, 2},
    {"nolt/v1/findings.proto", "nolt.v1", {"nolt/v1/observation.proto"}, 1, 3, 0},
    {"nolt/v1/local_api.proto", "nolt.v1", {"nolt/v1/observation.proto", "nolt/v1/findings.proto"}, 7, 26, 3},
    {"nolt/macos/v1/macos.proto", "nolt.macos.v1", {"nolt/v1/observation.proto", "nolt/v1/local_api.proto"}, 1, 12, 1},
    {"nolt/v1/ai.proto", "nolt.v1", {"nolt/v1/observation.proto"}, 3, 14, 1},
};

// Returns null for a name that isn't registered, so callers assert on the result before using it.
const FileDescriptor* find_file(const char* name) {
  // Touch one type per file so that the generated descriptors are registered.
  (void)nolt::v1::ObservationEnvelope::descriptor();
  (void)nolt::v1::SecurityFinding::descriptor();
  (void)nolt::v1::SnapshotResponse::descriptor();
  (void)nolt::macos::v1::EnforcementPolicy::descriptor();
  (void)nolt::v1::AiReply::descriptor();
  return DescriptorPool::generated_pool()->FindFileByName(name);
}

// A proto3 `optional` field is represented as a synthetic oneof with one member. Counting all
// declared oneofs would add one for each such field.
int real_oneofs(const Descriptor& d) { return d.real_oneof_decl_count(); }

TEST(SchemaCensus, FilesHoldTheirTypes) {
  int messages = 0, enums = 0, oneofs = 0;
  for (const auto& expected : kFiles) {
    SCOPED_TRACE(expected.name);
    const FileDescriptor* file = find_file(expected.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->package(), expected.package);
    // Sets are compared, so the order of the import lines doesn't matter.
    std::set<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.insert(file->dependency(i)->name());
    EXPECT_EQ(imports, expected.imports);
    EXPECT_EQ(file->enum_type_count(), expected.enums);
    EXPECT_EQ(file->message_type_count(), expected.messages);
    EXPECT_EQ(file->extension_count(), 0);
    int file_oneofs = 0;
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor& d = *file->message_type(i);
      // Also supports the other tests: they loop over top-level types only, which reaches every
      // type just because none are nested.
      EXPECT_EQ(d.nested_type_count(), 0) << d.full_name();
      EXPECT_EQ(d.enum_type_count(), 0) << d.full_name();
      EXPECT_EQ(d.full_name(), file->package() + "." + d.name());
      file_oneofs += real_oneofs(d);
    }
    EXPECT_EQ(file_oneofs, expected.oneofs);
    messages += file->message_type_count();
    enums += file->enum_type_count();
    oneofs += file_oneofs;
  }
  EXPECT_EQ(messages, 83);
  EXPECT_EQ(enums, 27);
  EXPECT_EQ(oneofs, 7);
}

// Every number the schema leaves open, per message; all others run 1..n.
const std::map<std::string, std::set<int>> kGaps = {
    {"nolt.v1.ObservationEnvelope", {8, 9}},
    {"nolt.v1.HostInventory", {3, 4, 5, 6, 7, 8, 9}},
};

// The allowed set leaves out the sint, fixed, sfixed and int32 types, so a field of such a type
// fails even if its numbering is right.
TEST(SchemaCensus, FieldsAreNumberedWithoutGapsAndUseOnlyTheAllowedTypes) {
  const std::set<FieldDescriptor::Type> allowed = {FieldDescriptor::TYPE_STRING, FieldDescriptor::TYPE_BYTES,
                                                   FieldDescriptor::TYPE_BOOL,   FieldDescriptor::TYPE_UINT32,
                                                   FieldDescriptor::TYPE_UINT64, FieldDescriptor::TYPE_INT64,
                                                   FieldDescriptor::TYPE_FLOAT,  FieldDescriptor::TYPE_DOUBLE,
                                                   FieldDescriptor::TYPE_ENUM,   FieldDescriptor::TYPE_MESSAGE};
  int packed = 0;
  for (const auto& expected : kFiles) {
    const FileDescriptor* file = find_file(expected.name);
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor& d = *file->message_type(i);
      SCOPED_TRACE(d.full_name());
      // Nothing may be reserved, so a number left open has to be listed in kGaps instead.
      EXPECT_EQ(d.reserved_range_count(), 0);
      EXPECT_EQ(d.reserved_name_count(), 0);
      std::set<int> numbers;
      for (int f = 0; f < d.field_count(); ++f) {
        const FieldDescriptor& field = *d.field(f);
        numbers.insert(field.number());
        EXPECT_TRUE(allowed.count(field.type())) << field.name();
        EXPECT_FALSE(field.is_map()) << field.name();
        EXPECT_FALSE(field.has_json_name()) << field.name();
        // Declaration order is number order, so equality and encoding walk alike.
        if (f > 0) {
          EXPECT_LT(d.field(f - 1)->number(), field.number());
        }
        if (field.is_packed()) {
          // proto3 packs repeated numeric, bool and enum fields by default. A new field of that
          // kind therefore fails here even if it sets no option, and the count of 1 after the
          // loops fails too.
          ++packed;
          EXPECT_EQ(field.full_name(), "nolt.v1.FileFlowCorrelation.file_event_kinds");
        }
        if (field.type() == FieldDescriptor::TYPE_MESSAGE) {
          const std::string& pkg = field.message_type()->file()->package();
          EXPECT_TRUE(pkg == "nolt.v1" || pkg == "nolt.macos.v1") << field.name();
        }
      }
      const auto gaps = kGaps.count(d.full_name()) ? kGaps.at(d.full_name()) : std::set<int>{};
      // A message without fields gets 0, so the loop below doesn't run for it.
      const int highest = numbers.empty() ? 0 : *numbers.rbegin();
      for (int n = 1; n <= highest; ++n) {
        // Works in both directions. For ObservationEnvelope, 8 is missing and listed, so both
        // sides are true; using 8 for a new field without updating kGaps makes them differ, and so
        // does skipping a number that isn't listed.
        EXPECT_EQ(numbers.count(n) == 0, gaps.count(n) == 1) << "field number " << n;
      }
    }
  }
  EXPECT_EQ(packed, 1);
}

// Puts an underscore before each capital except the first: FileEventKind becomes FILE_EVENT_KIND.
// Capitals in a row are split one by one, so an enum named IPKind would need the prefix I_P_KIND_.
// Digits get no underscore.
std::string upper_snake(const std::string& camel) {
  std::string out;
  for (std::size_t i = 0; i < camel.size(); ++i) {
    const char c = camel[i];
    // The cast is needed because std::isupper is undefined for a negative char.
    if (i > 0 && std::isupper(static_cast<unsigned char>(c))) out += '_';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

TEST(SchemaCensus, EnumsAreDenseFromUnspecifiedWithPrefixedNames) {
  for (const auto& expected : kFiles) {
    const FileDescriptor* file = find_file(expected.name);
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < file->enum_type_count(); ++i) {
      const EnumDescriptor& e = *file->enum_type(i);
      SCOPED_TRACE(e.full_name());
      const std::string prefix = upper_snake(e.name()) + "_";
      // Reading value 0 needs no size check, since protobuf doesn't allow an enum without values.
      EXPECT_EQ(e.value(0)->name(), prefix + "UNSPECIFIED");
      for (int v = 0; v < e.value_count(); ++v) {
        // Comparing the number with its index checks density and declaration order at once: values
        // 0, 1, 3 fail at index 2.
        EXPECT_EQ(e.value(v)->number(), v) << e.value(v)->name();
        // rfind with position 0 can match only at the start, so this is a starts-with test:
        // FILE_EVENT_KIND_CREATED passes for the prefix FILE_EVENT_KIND_.
        EXPECT_EQ(e.value(v)->name().rfind(prefix, 0), 0u) << e.value(v)->name();
      }
      EXPECT_FALSE(e.options().allow_alias());
    }
  }
}

TEST(SchemaCensus, PresenceFollowsTheLabels) {
  // A sample across the files: optional scalars, implicit scalars, messages, oneof members.
  struct Case {
    const Descriptor* type;
    const char* field;
    bool presence;
  };
  // Presence is part of a message's value: messages_equal tells absent from zero only where it is
  // true. Adding or dropping `optional` on a field thus changes which messages are equal, not just
  // the generated accessors.
  const Case cases[] = {
      {nolt::v1::ApplicationIdentity::descriptor(), "stable_id", false},
      {nolt::v1::ApplicationIdentity::descriptor(), "display_name", true},
      {nolt::v1::ObservationEnvelope::descriptor(), "capabilities", true},
      {nolt::v1::SecurityFinding::descriptor(), "trust_subject", true},
      {nolt::v1::SecurityFinding::descriptor(), "confidence", false},
      {nolt::v1::RuleStatus::descriptor(), "severity_override", true},
      {nolt::v1::BlockScope::descriptor(), "port", false},
      {nolt::v1::BinaryTrustUpdate::descriptor(), "revoke", true},
      {nolt::macos::v1::CapturedFlowEvent::descriptor(), "remote_hostname", true},
      {nolt::macos::v1::EnforcementPolicy::descriptor(), "version", false},
      {nolt::v1::AiReply::descriptor(), "exported_sample", true},
      {nolt::v1::IpLocation::descriptor(), "latitude", true},
  };
  for (const auto& c : cases) {
    const FieldDescriptor* f = c.type->FindFieldByName(c.field);
    // A renamed or removed field stops the test here, before the null pointer is used.
    ASSERT_NE(f, nullptr) << c.field;
    EXPECT_EQ(f->has_presence(), c.presence) << c.type->name() << "." << c.field;
  }
  // The JSON name is derived from the field name in lower camel case, which also shows that
  // json_name() gives a value when has_json_name() is false.
  EXPECT_EQ(nolt::v1::ObservationEnvelope::descriptor()->FindFieldByName("destination_enrichment")->json_name(),
            "destinationEnrichment");
}

}  // namespace
