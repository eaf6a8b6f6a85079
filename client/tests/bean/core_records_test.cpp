// The records of the core's controller: proxy listing, providers, connections.
#include "app/bean/connection_bean.h"
#include "app/bean/proxies_bean.h"
#include "app/bean/proxy_providers_bean.h"

#include "test_support.h"

namespace {

using JsonMapping::decode;

// Looks up an entry that should be a group. A missing entry or a plain proxy is recorded as a
// failure, and an empty static group is returned, so the caller's checks can go on without a null
// pointer. Otherwise the reference points into the map, which must outlive it.
const Group& asGroup(const ProxyMap& map, const char* name) {
    const ProxyEntry* entry = map.find(QString::fromUtf8(name));
    EXPECT_TRUE(entry && std::holds_alternative<Group>(*entry)) << name;
    static const Group none;
    return entry && std::holds_alternative<Group>(*entry) ? std::get<Group>(*entry) : none;
}

// The counterpart for plain proxies, with the same fallback. A group under this name counts as a
// failure too.
const Proxy& asProxy(const ProxyMap& map, const char* name) {
    const ProxyEntry* entry = map.find(QString::fromUtf8(name));
    EXPECT_TRUE(entry && std::holds_alternative<Proxy>(*entry)) << name;
    static const Proxy none;
    return entry && std::holds_alternative<Proxy>(*entry) ? std::get<Proxy>(*entry) : none;
}

TEST(Proxies, SortsEntriesIntoGroupsAndProxiesInTheCoresOrder) {
    std::optional<Proxies> proxies = decode<Proxies>(readSample(QStringLiteral("proxies.json")));
    ASSERT_TRUE(proxies);
    const ProxyMap& map = proxies->proxies;
    // The list follows the order in which the core sent the entries, which is neither alphabetical
    // nor grouped by kind. Names with emoji and Chinese characters are ordinary keys.
    EXPECT_EQ(map.keys(), QStringList({"GLOBAL", "DIRECT", "REJECT", QStringLiteral("🇭🇰 香港 01"),
                                       QStringLiteral("自动选择"), QStringLiteral("链式"), "bare",
                                       QStringLiteral("均衡"), "fallback"}));

    const Group& global = asGroup(map, "GLOBAL");
    EXPECT_EQ(global.type, GroupType::Selector);
    EXPECT_EQ(global.now, QStringLiteral("自动选择"));
    // Members are held as names. To reach a member's own record, look its name up in the same map.
    EXPECT_EQ(global.all.size(), 3);
    EXPECT_EQ(asGroup(map, "自动选择").type, GroupType::URLTest);
    EXPECT_EQ(asGroup(map, "均衡").type, GroupType::LoadBalance);
    EXPECT_EQ(asGroup(map, "fallback").type, GroupType::Fallback);
    EXPECT_TRUE(asGroup(map, "fallback").all.isEmpty());

    // Kinds that are not group kinds, and a missing kind, make plain proxies.
    EXPECT_EQ(asProxy(map, "DIRECT").type, QStringLiteral("Direct"));
    // A relay is not among the four group kinds, so it becomes a plain proxy that keeps its type
    // text.
    EXPECT_EQ(asProxy(map, "链式").type, QStringLiteral("Relay"));
    EXPECT_FALSE(asProxy(map, "bare").type);
    EXPECT_TRUE(asProxy(map, "bare").history.isEmpty());

    const Proxy& hk = asProxy(map, "🇭🇰 香港 01");
    // The size is asserted, not just expected, because the next lines index into the list.
    ASSERT_EQ(hk.history.size(), 2);
    EXPECT_EQ(hk.history[0].delay, 120);
    // The time stays text, so all nine fractional digits and the offset survive. A QDateTime would
    // keep milliseconds only.
    EXPECT_EQ(hk.history[0].time, QStringLiteral("2024-05-01T08:30:00.123456789+08:00"));
    // A delay of 0 is kept as a history entry and not dropped as if it were missing.
    EXPECT_EQ(hk.history[1].delay, 0);
}

struct EntryCase {
    const char* entry;  // the JSON of one listing entry named "x"
    bool group;         // false: a Proxy
};

TEST(Proxies, EntryKindTable) {
    // The type text alone decides, and it must match exactly: "selector" in lower case makes a
    // plain proxy. Having a "now" key does not turn a Trojan entry into a group, and a null type
    // counts like a missing one.
    const EntryCase cases[] = {
        {R"({"name": "x", "type": "Selector", "all": [], "now": ""})", true},
        {R"({"name": "x", "type": "URLTest", "all": ["a"], "now": "a"})", true},
        {R"({"name": "x", "type": "selector"})", false},
        {R"({"name": "x", "type": "Shadowsocks"})", false},
        {R"({"name": "x", "type": "Trojan", "now": "ignored"})", false},
        {R"({"name": "x", "type": null})", false},
        {R"({"name": "x"})", false},
    };
    for (const EntryCase& c : cases) {
        // Wraps the entry into a full listing, for example {"proxies": {"x": {"name": "x"}}}, so
        // the choice is tested through the same decoding that a reply from the core takes.
        const std::string json = std::string(R"({"proxies": {"x": )") + c.entry + "}}";
        std::optional<Proxies> proxies = decode<Proxies>(std::string_view(json));
        ASSERT_TRUE(proxies) << c.entry;
        EXPECT_EQ(std::holds_alternative<Group>(*proxies->proxies.find(QStringLiteral("x"))),
                  c.group)
            << c.entry;
    }
}

// One bad entry fails the decode even though "ok" is valid, so callers get a whole listing or an
// exception and no partial map.
TEST(Proxies, GroupWithoutNowFailsTheWholeListing) {
    const char* json = R"({"proxies": {
      "ok": {"name": "ok", "type": "Shadowsocks"},
      "lb": {"name": "lb", "type": "LoadBalance", "all": ["ok"]}}})";
    // EXPECT_THROW cannot look at the text, so the exception is caught by hand. If decode returns,
    // FAIL() ends the test.
    try {
        decode<Proxies>(std::string_view(json));
        FAIL() << "a LoadBalance group without \"now\" was accepted";
    } catch (const JsonMappingError& e) {
        const std::string message = e.what();
        // The message has to name the record type, the missing key and the entry, so that one
        // broken group can be found in a long listing.
        EXPECT_NE(message.find("Group"), std::string::npos) << message;
        EXPECT_NE(message.find("\"now\""), std::string::npos) << message;
        EXPECT_NE(message.find("\"lb\""), std::string::npos) << message;
    }
}

TEST(Proxies, MalformedListingsFail) {
    for (const char* json : {
             R"({})",                                            // no "proxies"
             R"({"proxies": null})",                             // null counts as absent
             R"({"proxies": []})",                               // not a map
             R"({"proxies": {"x": "DIRECT"}})",                  // entry not an object
             R"({"proxies": {"x": {"type": "Shadowsocks"}}})",   // no name
             R"({"proxies": {"x": {"name": "x", "type": 5}}})",  // kind is not text
             R"({"proxies": {"x": {"name": "x", "history": [{"delay": 1}]}}})",  // history w/o time
             R"({"proxies": {"x": {"name": "x", "type": "Selector", "all": [1], "now": ""}}})",
             R"({"proxies": {"x": {"name": "x", "type": "Selector", "all": [null], "now": ""}}})",
         }) {
        EXPECT_THROW(decode<Proxies>(std::string_view(json)), JsonMappingError) << json;
        expectSameResult<Proxies>(json);
    }
    expectSameResult<Proxies>(readSample(QStringLiteral("proxies.json")).toStdString());
}

TEST(Proxies, WritingKeepsOrderAndKinds) {
    std::optional<Proxies> proxies = decode<Proxies>(readSample(QStringLiteral("proxies.json")));
    ASSERT_TRUE(proxies);
    // Reads the written text back and compares records instead of bytes, so spacing and keys that
    // the records do not hold play no part.
    const QByteArray written = JsonMapping::encode(*proxies);
    std::optional<Proxies> again = decode<Proxies>(written);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->proxies, proxies->proxies);
}

TEST(Providers, ProviderProxiesConverterChoosesPerElement) {
    // Here "proxies" is a list, while the main listing has a map. The kind is still chosen for
    // each element by its type, so one provider can hold a plain proxy and a group side by side.
    const char* json = R"({"providers": {
      "sub": {"name": "sub", "type": "Proxy", "vehicleType": "HTTP", "updatedAt": "2024-05-01",
              "proxies": [{"name": "a", "type": "Vmess"},
                          {"name": "g", "type": "Fallback", "all": ["a"], "now": "a"}]},
      "local": {"name": "local", "type": "Proxy", "vehicleType": "Compatible", "proxies": []}}})";
    std::optional<ProxyProviders> providers = decode<ProxyProviders>(std::string_view(json));
    ASSERT_TRUE(providers);
    EXPECT_EQ(providers->providers.keys(), QStringList({"sub", "local"}));
    const Provider& sub = *providers->providers.find(QStringLiteral("sub"));
    EXPECT_EQ(sub.vehicleType, VehicleType::HTTP);
    EXPECT_EQ(sub.updatedAt, QStringLiteral("2024-05-01"));
    ASSERT_EQ(sub.proxies.size(), 2);
    EXPECT_TRUE(std::holds_alternative<Proxy>(sub.proxies[0]));
    EXPECT_TRUE(std::holds_alternative<Group>(sub.proxies[1]));
    EXPECT_EQ(entryName(sub.proxies[1]), QStringLiteral("g"));
    // The local provider was sent without "updatedAt". That field may be absent and then stays
    // unset, while the vehicle type may not.
    EXPECT_FALSE(providers->providers.find(QStringLiteral("local"))->updatedAt);

    // An unknown vehicle type is absent, and the field is required.
    EXPECT_THROW(decode<ProxyProviders>(std::string_view(
                     R"({"providers": {"p": {"name": "p", "type": "Proxy", "vehicleType": "http",
                       "proxies": []}}})")),
                 JsonMappingError);
}

TEST(Connections, SnapshotFromTheStream) {
    std::optional<Snapshot> snapshot =
        decode<Snapshot>(readSample(QStringLiteral("connections.json")));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->downloadTotal, 1234567890123);  // sent as a decimal text
    EXPECT_EQ(snapshot->uploadTotal, 98765);
    // Guards the index in the next line.
    ASSERT_EQ(snapshot->connections.size(), 1);
    const Connection& c = snapshot->connections[0];
    EXPECT_EQ(c.upload, 512);
    EXPECT_EQ(c.download, 4096);
    // The chain keeps the order in which it was sent, here from the proxy itself out to GLOBAL.
    EXPECT_EQ(c.chains,
              QStringList({QStringLiteral("🇭🇰 香港 01"), QStringLiteral("自动选择"), "GLOBAL"}));
    EXPECT_EQ(c.rule, QStringLiteral("Match"));
    EXPECT_EQ(c.metadata.host, QStringLiteral("example.com"));
    // Ports in the metadata are texts, unlike the byte counters, which are integers.
    EXPECT_EQ(c.metadata.destinationPort, QStringLiteral("443"));
    EXPECT_EQ(c.start, QStringLiteral("2024-05-01T08:30:00.123456+08:00"));
}

TEST(Connections, EveryMetadataFieldIsRequired) {
    const Json full = JsonMapping::parse(readSample(QStringLiteral("connections.json")));
    for (const char* key : {"network", "type", "host", "processPath", "sourceIP", "sourcePort",
                            "destinationIP", "destinationPort", "dnsMode", "specialProxy"}) {
        Json broken = full;
        broken.at("connections").at(0).at("metadata").as_object().erase(key);
        EXPECT_THROW(decode<Snapshot>(broken), JsonMappingError) << key;
        expectSameResult<Snapshot>(JsonMapping::dumpCompact(broken).toStdString());
    }
    Json numericPort = full;
    numericPort.at("connections").at(0).at("metadata").at("sourcePort") = 54321;
    EXPECT_THROW(decode<Snapshot>(numericPort), JsonMappingError);
    expectSameResult<Snapshot>(JsonMapping::dumpCompact(numericPort).toStdString());
    expectSameResult<Snapshot>(JsonMapping::dumpCompact(full).toStdString());
}

TEST(Connections, EmptyRecords) {
    // An empty connection has the required metadata record with empty texts in it, so it can be
    // encoded and decoded like a real one.
    const Connection c = Connection::empty();
    EXPECT_TRUE(c.id.isEmpty());
    EXPECT_EQ(c.upload, 0);
    EXPECT_EQ(c.download, 0);
    EXPECT_TRUE(c.chains.isEmpty());
    EXPECT_EQ(c.metadata, Metadata{});
    EXPECT_TRUE(c.metadata.host.isEmpty());
    const Snapshot s = Snapshot::empty();
    EXPECT_EQ(s.uploadTotal, 0);
    EXPECT_EQ(s.downloadTotal, 0);
    EXPECT_TRUE(s.connections.isEmpty());
    // The empty connection writes and reads back as itself.
    EXPECT_EQ(decode<Connection>(JsonMapping::encode(c)), c);
}

}  // namespace
