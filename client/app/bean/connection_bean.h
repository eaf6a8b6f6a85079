// Live connections as the core's connections stream sends them.
#pragma once

#include "app/bean/json_mapping.h"

// Endpoint details of one connection, held as the plain texts that were sent. Each of the ten keys
// must be present and non-null for a read to succeed, yet an empty text passes, so "unknown" can
// only arrive as "". A port sent as a JSON number is refused, because the text rules accept no
// other kind.
struct Metadata {
    QString network;
    QString type;
    QString host;
    QString processPath;
    QString sourceIP;
    QString sourcePort;  // ports are texts on the wire
    QString destinationIP;
    QString destinationPort;
    QString dnsMode;
    QString specialProxy;

    static constexpr const char* jsonName = "Metadata";
    static auto jsonFields() {
        using namespace JsonMapping;
        using M = Metadata;
        return std::make_tuple(
            required("network", &M::network), required("type", &M::type),
            required("host", &M::host), required("processPath", &M::processPath),
            required("sourceIP", &M::sourceIP), required("sourcePort", &M::sourcePort),
            required("destinationIP", &M::destinationIP),
            required("destinationPort", &M::destinationPort), required("dnsMode", &M::dnsMode),
            required("specialProxy", &M::specialProxy));
    }
    friend bool operator==(const Metadata&, const Metadata&) = default;
};

// One connection with its traffic counters and its nested endpoint record. The zero defaults show
// only in a default-built value: since each key is required, a decode either fills both counters
// or throws.
struct Connection {
    QString id;
    qint64 upload = 0;    // bytes
    qint64 download = 0;  // bytes
    QString start;        // the core's start time, as sent
    QList<QString> chains;
    QString rule;
    QString rulePayload;
    Metadata metadata;

    // Empty texts, zero counters, no chain and empty metadata.
    static Connection empty() { return {}; }

    static constexpr const char* jsonName = "Connection";
    // The order here is also the order in which the keys are written.
    static auto jsonFields() {
        using namespace JsonMapping;
        using C = Connection;
        return std::make_tuple(required("id", &C::id), required("upload", &C::upload),
                               required("download", &C::download), required("start", &C::start),
                               required("chains", &C::chains), required("rule", &C::rule),
                               required("rulePayload", &C::rulePayload),
                               required("metadata", &C::metadata));
    }
    // Compares the counters and the metadata too, so the same id with more bytes transferred is
    // unequal.
    friend bool operator==(const Connection&, const Connection&) = default;
};

// One message of the connections stream.
struct Snapshot {
    qint64 uploadTotal = 0;
    qint64 downloadTotal = 0;
    QList<Connection> connections;

    static Snapshot empty() { return {}; }

    static constexpr const char* jsonName = "Snapshot";
    // One bad entry fails the whole message, because list elements are read as full records and
    // their errors propagate.
    static auto jsonFields() {
        using namespace JsonMapping;
        return std::make_tuple(required("uploadTotal", &Snapshot::uploadTotal),
                               required("downloadTotal", &Snapshot::downloadTotal),
                               required("connections", &Snapshot::connections));
    }
    // List order counts: the same connections in another order compare unequal.
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
