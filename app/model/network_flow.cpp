/*
 * Gives connections and their remote ends their text forms, one-line summaries, stored location
 * record and hashes. The enum tables serve both directions, from case to text and back. Summaries
 * are built in layers: place and network are each joined first, then joined again for the
 * destination, with one helper dropping what is absent or empty at every layer. Location records
 * are written and read under the same JSON keys, so a key changed on one side must change on the
 * other.
 */
#include "app/model/network_flow.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QString>

#include "app/model/text_enum.h"

namespace nolt_app {

namespace {

// These texts also feed the enum hashes declared in the header, so changing one changes the hash
// as well as the parsed form.
constexpr TextForms<NetworkTransportProtocol, 2> kTransportTexts{{
    {NetworkTransportProtocol::tcp, "tcp"},
    {NetworkTransportProtocol::udp, "udp"},
}};
constexpr TextForms<FlowDirection, 2> kDirectionTexts{{
    {FlowDirection::outbound, "outbound"},
    {FlowDirection::inbound, "inbound"},
}};
constexpr TextForms<ConnectionState, 4> kStateTexts{{
    {ConnectionState::connecting, "connecting"},
    {ConnectionState::established, "established"},
    {ConnectionState::closed, "closed"},
    {ConnectionState::failed, "failed"},
}};

// A stored location record is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxGeolocationRecordBytes = 1 << 20;

// Reads the bytes as UTF-8.
QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

std::string_view toText(NetworkTransportProtocol v) { return textOf(kTransportTexts, v); }
std::string_view toText(FlowDirection v) { return textOf(kDirectionTexts, v); }
std::string_view toText(ConnectionState v) { return textOf(kStateTexts, v); }
std::optional<NetworkTransportProtocol> transportProtocolFromText(std::string_view t) {
  return caseOf(kTransportTexts, t);
}
std::optional<FlowDirection> flowDirectionFromText(std::string_view t) { return caseOf(kDirectionTexts, t); }
std::optional<ConnectionState> connectionStateFromText(std::string_view t) { return caseOf(kStateTexts, t); }
const std::vector<NetworkTransportProtocol>& allTransportProtocols() { return allCasesOf<kTransportTexts>(); }
const std::vector<FlowDirection>& allFlowDirections() { return allCasesOf<kDirectionTexts>(); }
const std::vector<ConnectionState>& allConnectionStates() { return allCasesOf<kStateTexts>(); }

// The separator goes in only once something has been written, so skipped parts leave no stray
// dots: "AS64500", nothing, "" and "Example" give "AS64500 · Example".
std::optional<std::string> joinSummary(const std::vector<std::optional<std::string>>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (!part || part->empty()) continue;
    if (!joined.empty()) joined += kSummarySeparator;
    joined += *part;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

// Compares each part with all those kept so far, by exact text. Country "Japan", region "Tokyo"
// and city "Tokyo" give "Japan · Tokyo"; a city state whose three names agree gives that name
// once.
std::optional<std::string> IPGeolocation::placeSummary() const {
  std::vector<std::optional<std::string>> kept;
  for (const auto* part : {&countryName, &region, &city}) {
    if (!*part || (*part)->empty()) continue;
    bool repeated = false;
    for (const auto& k : kept) repeated = repeated || *k == **part;
    if (!repeated) kept.push_back(*part);
  }
  return joinSummary(kept);
}

std::optional<std::string> IPGeolocation::networkSummary() const {
  return joinSummary({autonomousSystemNumber, organization});
}

std::string IPGeolocation::toJson() const {
  QJsonObject o;
  o["ipAddress"] = qs(ipAddress);
  // Writes a key only for a present value. A present but empty text is still written, so it comes
  // back as empty and not as absent.
  auto text = [&o](const char* key, const std::optional<std::string>& v) {
    if (v) o[key] = qs(*v);
  };
  text("city", city);
  text("region", region);
  text("countryCode", countryCode);
  text("countryName", countryName);
  text("autonomousSystemNumber", autonomousSystemNumber);
  text("organization", organization);
  // Qt writes a NaN or infinite number as null, which fromJson reads as an absent coordinate.
  if (latitude) o["latitude"] = *latitude;
  if (longitude) o["longitude"] = *longitude;
  o["source"] = qs(source);
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

nolt_shared::Result<IPGeolocation, std::string> IPGeolocation::fromJson(std::string_view json) {
  using nolt_shared::err;
  // Checked before parsing, so an oversized text costs no parse. A record of exactly 1048576 bytes
  // still passes.
  if (json.size() > kMaxGeolocationRecordBytes) return err(std::string("location record too large"));
  QJsonParseError parseError{};
  // The byte array copies the view with its explicit length, so the input needs no terminating
  // null. Empty input is a parse error and fails below.
  const auto doc = QJsonDocument::fromJson(QByteArray(json.data(), static_cast<qsizetype>(json.size())), &parseError);
  if (parseError.error != QJsonParseError::NoError || !doc.isObject())
    return err(std::string("location record is not a JSON object"));
  const QJsonObject o = doc.object();

  // Holds the first problem found. The readers below carry on with empty values after a failure,
  // and each sets this only while it is empty, so the order of the reads decides which reason is
  // reported: for {"city":5} it names "ipAddress", not "city".
  std::string failure;
  // A null counts as non-text here and fails, while an empty string is accepted.
  auto required = [&](const char* key) -> std::string {
    const QJsonValue v = o.value(key);
    if (!v.isString()) {
      if (failure.empty()) failure = std::string("missing or non-text \"") + key + "\"";
      return {};
    }
    return v.toString().toStdString();
  };
  // An absent or null key is an absent field; any other kind than the key's is a failure.
  auto optionalText = [&](const char* key) -> std::optional<std::string> {
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    if (!v.isString()) {
      if (failure.empty()) failure = std::string("non-text \"") + key + "\"";
      return std::nullopt;
    }
    return v.toString().toStdString();
  };
  // JSON has one number type, so 35 and 35.5 both pass; "35.5" in quotes is text and fails.
  auto optionalNumber = [&](const char* key) -> std::optional<double> {
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    if (!v.isDouble()) {
      if (failure.empty()) failure = std::string("non-number \"") + key + "\"";
      return std::nullopt;
    }
    return v.toDouble();
  };

  IPGeolocation g;
  g.ipAddress = required("ipAddress");
  g.city = optionalText("city");
  g.region = optionalText("region");
  g.countryCode = optionalText("countryCode");
  g.countryName = optionalText("countryName");
  g.autonomousSystemNumber = optionalText("autonomousSystemNumber");
  g.organization = optionalText("organization");
  g.latitude = optionalNumber("latitude");
  g.longitude = optionalNumber("longitude");
  g.source = required("source");
  // Tested after all reads, so a partly filled record is never returned.
  if (!failure.empty()) return err(failure);
  return g;
}

// Domain "example.com" with port 443 gives "example.com:443". Without a domain the address takes
// its place, so the same remote end has a different id once its domain is known.
std::string Destination::id() const { return (domain ? *domain : ipAddress) + ":" + std::to_string(port); }

// Yields nothing without a location, and also when the location has neither place nor network
// texts. Otherwise place comes before network, as in "Japan · Tokyo · AS64500 · Example".
std::optional<std::string> Destination::locationSummary() const {
  if (!geolocation) return std::nullopt;
  return joinSummary({geolocation->placeSummary(), geolocation->networkSummary()});
}

// This hash and those below cover every member that the defaulted equality compares. Equal values
// therefore hash alike, and a member added to a struct should be added here too, or values
// differing only in it will collide.
std::size_t hashValue(const IPGeolocation& g) {
  return hashFields(g.ipAddress, g.city, g.region, g.countryCode, g.countryName, g.autonomousSystemNumber,
                    g.organization, g.latitude, g.longitude, g.source);
}

std::size_t hashValue(const Destination& d) {
  return hashFields(d.domain, d.ipAddress, d.port, d.countryCode, d.autonomousSystemNumber, d.geolocation);
}

std::size_t hashValue(const DestinationContext& c) {
  return hashFields(c.addressScope, c.addressBlockKey, c.addressBlock, c.addressSource, c.portRole, c.serviceKey,
                    c.serviceConfidence, c.serviceSource, c.caveatKeys);
}

// Counters, state and timestamp are included, so the hash stands for the flow's present content
// and changes as the connection progresses; the id alone identifies the connection.
std::size_t hashValue(const NetworkFlow& f) {
  return hashFields(f.id, f.timestamp, f.firstSeen, f.application, f.destination, f.transportProtocol, f.direction,
                    f.bytesSent, f.bytesReceived, f.state, f.observationEventKind, f.destinationContext);
}

}  // namespace nolt_app
