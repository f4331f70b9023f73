/*
 * Checks the conversion of wire inventories and the two host state helpers. The conversion tests
 * build a protobuf message in memory, pass it to convert_host_inventory and look at the status,
 * the rejected count and the variant member that comes back. Numbers outside the wire enumerations
 * are forced in with static_cast to reach the fallback and drop paths.
 */
#include "core/schema/host.h"

#include <gtest/gtest.h>

#include "core/schema/observation_codec.h"
#include "nolt/v1/observation.pb.h"

namespace nolt_schema::host {
namespace {

namespace v1 = nolt::v1;

// Dereferences the parse result unchecked, so pass only literals that are valid addresses.
nolt_shared::IpAddress ip(const char* text) { return *nolt_shared::IpAddress::parse(text); }

// Runs one table of inventories through the conversion and compares the resulting status, the
// rejected count and the number of items kept. Of the four launch item cases, only the complete
// one changes status; the other three show that a rejected item leaves their status alone.
TEST(HostInventoryConversion, DropsAndCountsItemsThatFailTheirChecks) {
  struct Case {
    const char* name;
    v1::InventoryStatus status;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*fill)(v1::HostInventory&);
    InventoryStatus expected_status;
    std::uint32_t rejected;
    std::size_t kept;
  };
  // Counts the items of whichever member is held. Members without a size(), such as the network
  // configuration, count as 1, so kept is 1 for them however many addresses were dropped.
  auto items = [](const HostInventory& h) -> std::size_t {
    return std::visit(
        [](const auto& d) -> std::size_t {
          // The requires test works here because d has a dependent type in this generic lambda;
          // the branch not taken is discarded and need not compile for that type.
          if constexpr (requires { d.size(); }) {
            return d.size();
          } else {
            return 1;
          }
        },
        h.data);
  };
  const Case cases[] = {
      {"launch item kind 0 in a complete inventory", v1::INVENTORY_STATUS_COMPLETE,
       [](v1::HostInventory& h) {
         h.mutable_launch_items()->add_items()->set_kind(v1::LAUNCH_ITEM_KIND_DAEMON);
         // Added without a kind, so it carries 0, which no table entry matches, and is dropped.
         h.mutable_launch_items()->add_items();
       },
       InventoryStatus::partial, 1, 1},
      {"launch item kind 0 in a partial inventory", v1::INVENTORY_STATUS_PARTIAL,
       [](v1::HostInventory& h) { h.mutable_launch_items()->add_items(); }, InventoryStatus::partial, 1, 0},
      {"launch item kind 0 in an unavailable inventory", v1::INVENTORY_STATUS_UNAVAILABLE,
       [](v1::HostInventory& h) { h.mutable_launch_items()->add_items(); }, InventoryStatus::unavailable, 1, 0},
      {"launch item kind 0 without permission", v1::INVENTORY_STATUS_PERMISSION_DENIED,
       [](v1::HostInventory& h) { h.mutable_launch_items()->add_items(); }, InventoryStatus::permission_denied, 1, 0},
      {"sockets", v1::INVENTORY_STATUS_COMPLETE,
       [](v1::HostInventory& h) {
         // The transport is an int so that a number without a meaning, such as 3, can be passed
         // and cast.
         auto add = [&](int transport, const char* address, std::uint32_t port) {
           auto* s = h.mutable_listening_sockets()->add_sockets();
           s->set_transport_protocol(static_cast<v1::TransportProtocol>(transport));
           s->set_local_address(address);
           s->set_local_port(port);
         };
         add(3, "127.0.0.1", 80);     // transport
         add(1, "localhost", 80);     // address
         add(2, "127.0.0.1", 70000);  // port
         // Kept because the zone after "%" is cut before parsing and port 0 is within range.
         add(1, "fe80::1%en0", 0);    // kept
         add(2, "::", 5353);          // kept
       },
       InventoryStatus::partial, 3, 2},
      {"security controls", v1::INVENTORY_STATUS_COMPLETE,
       [](v1::HostInventory& h) {
         h.mutable_security_posture()->add_controls();  // kind 0: dropped
         auto* c = h.mutable_security_posture()->add_controls();
         // No state is set, which leaves it unknown; that alone does not drop the control.
         c->set_kind(v1::SECURITY_CONTROL_KIND_FILEVAULT);
       },
       InventoryStatus::partial, 1, 1},
      {"network configuration", v1::INVENTORY_STATUS_COMPLETE,
       [](v1::HostInventory& h) {
         auto* n = h.mutable_network_configuration();
         n->add_dns_servers("1.1.1.1");
         n->add_dns_servers("resolver");
         n->add_dns_servers(" 8.8.8.8 ");
         n->set_router("gateway");
       },
       InventoryStatus::partial, 2, 1},
      {"applications are all kept", v1::INVENTORY_STATUS_COMPLETE,
       [](v1::HostInventory& h) { h.mutable_applications()->add_applications(); }, InventoryStatus::complete, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh message for each case, because the fill functions add to whatever is already there.
    v1::HostInventory wire;
    wire.set_status(c.status);
    c.fill(wire);
    const auto r = convert_host_inventory(wire);
    // Must stop on failure, since the lines below read the value of r.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, c.expected_status);
    EXPECT_EQ(r->rejected_items, c.rejected);
    EXPECT_EQ(items(*r), c.kept);
  }
}

// Numbers without a value of their own must fall back without dropping the item, for extension
// states, control states and signatures in turn.
TEST(HostInventoryConversion, MapsStatesAndSignatures) {
  v1::HostInventory wire;
  wire.set_status(v1::INVENTORY_STATUS_COMPLETE);
  // 0 and 9 have no table entry and 4 is "other" itself, so all three are expected as other.
  for (int state : {0, 1, 2, 3, 4, 9}) {
    wire.mutable_system_extensions()->add_extensions()->set_state(static_cast<v1::SystemExtensionState>(state));
  }
  auto r = convert_host_inventory(wire);
  ASSERT_TRUE(r.ok());
  using S = SystemExtensionState;
  std::vector<S> states;
  for (const auto& e : std::get<std::vector<SystemExtension>>(r->data)) states.push_back(e.state);
  EXPECT_EQ(states, (std::vector<S>{S::other, S::enabled, S::disabled, S::waiting_for_user, S::other, S::other}));

  v1::HostInventory posture;
  posture.set_status(v1::INVENTORY_STATUS_COMPLETE);
  for (int state : {0, 1, 2, 3, 7}) {
    auto* c = posture.mutable_security_posture()->add_controls();
    c->set_kind(v1::SECURITY_CONTROL_KIND_GATEKEEPER);
    c->set_state(static_cast<v1::SecurityControlState>(state));
  }
  // r is reused for each message, so references into the earlier data must not be used after this
  // point.
  r = convert_host_inventory(posture);
  ASSERT_TRUE(r.ok());
  using C = SecurityControlState;
  std::vector<C> controls;
  for (const auto& c : std::get<std::vector<SecurityControl>>(r->data)) controls.push_back(c.state);
  EXPECT_EQ(controls, (std::vector<C>{C::unknown, C::enabled, C::disabled, C::unknown, C::unknown}));

  v1::HostInventory apps;
  apps.set_status(v1::INVENTORY_STATUS_COMPLETE);
  auto* sig = apps.mutable_applications()->add_applications()->mutable_signature();
  // 7 and 9 are outside the signing status and signature kind tables; both must read as unknown
  // and the application must survive.
  sig->set_status(static_cast<v1::SigningStatus>(7));
  sig->set_signature_kind(static_cast<v1::SignatureKind>(9));
  sig->add_entitlement_keys("com.apple.security.app-sandbox");
  r = convert_host_inventory(apps);
  ASSERT_TRUE(r.ok());
  const auto& app = std::get<std::vector<InstalledApplication>>(r->data).at(0);
  ASSERT_TRUE(app.signature);
  EXPECT_EQ(app.signature->status, SigningStatus::unknown);
  EXPECT_EQ(app.signature->signature_kind, SignatureKind::unknown);
  EXPECT_EQ(app.signature->entitlement_keys, std::vector<std::string>{"com.apple.security.app-sandbox"});
}

// The inventory starts as partial, so this test looks at the addresses and the count, not at a
// status change.
TEST(HostInventoryConversion, KeepsTheNetworkConfigurationsGoodAddresses) {
  v1::HostInventory wire;
  wire.set_status(v1::INVENTORY_STATUS_PARTIAL);
  auto* n = wire.mutable_network_configuration();
  n->set_primary_interface("en0");
  n->add_dns_servers("1.1.1.1");
  n->add_dns_servers("word");
  n->add_dns_servers(" 8.8.8.8 ");
  // Repeats the first server: duplicates are expected to be kept, in order.
  n->add_dns_servers("1.1.1.1");
  n->set_router("192.168.1.1");
  const auto r = convert_host_inventory(wire);
  ASSERT_TRUE(r.ok());
  const auto& config = std::get<NetworkConfiguration>(r->data);
  EXPECT_EQ(config.dns_servers, (std::vector{ip("1.1.1.1"), ip("8.8.8.8"), ip("1.1.1.1")}));
  EXPECT_EQ(config.router, ip("192.168.1.1"));
  EXPECT_EQ(r->rejected_items, 1u);
}

// Walks one kind through not held, held, and held but unavailable; the last step leaves the
// inventory in place to show that the unavailable entry wins.
TEST(HostState, SupportsOnlyHeldAndAvailableKinds) {
  HostState state;
  EXPECT_FALSE(state.supports(InventoryKind::processes));
  state.inventories[InventoryKind::processes] = StoredInventory{};
  EXPECT_TRUE(state.supports(InventoryKind::processes));
  state.unavailable[InventoryKind::processes] = {InventoryStatus::permission_denied, std::nullopt};
  EXPECT_FALSE(state.supports(InventoryKind::processes));
}

TEST(HostState, NetworkKeyEndsWithTheRouter) {
  EXPECT_EQ(network_key("en0", std::nullopt), "en0|");
  EXPECT_EQ(network_key("en0", ip("192.168.1.1")), "en0|192.168.1.1");
  // A long upper-case spelling must give the same key as the short one, or one network would be
  // known under two keys.
  EXPECT_EQ(network_key("en0", ip("FE80:0:0:0:0:0:0:1")), "en0|fe80::1");
  EXPECT_EQ(network_key("", std::nullopt), "|");
}

}  // namespace
}  // namespace nolt_schema::host
