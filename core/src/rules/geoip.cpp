/*
 * Answers which country an address belongs to from a memory-mapped database file. open() accepts a
 * file in stages: it must open, its type must mention a country, and one of a few test addresses
 * must yield a code through country() itself. An object that callers get has therefore passed all
 * three.
 */
#include "rules/geoip.h"

#include "os/utf8_path.h"

#include <maxminddb.h>

#include <cctype>
#include <cstring>

namespace clash {

// Closes the database just when open is set, so a failed MMDB_open is not followed by a close.
struct GeoIp::Impl {
    MMDB_s db{};
    bool open = false;
    ~Impl() {
        if (open)
            MMDB_close(&db);
    }
};

GeoIp::GeoIp() : impl_(std::make_unique<Impl>()) {}
GeoIp::~GeoIp() = default;

namespace {

// MaxMind's own files carry country.iso_code; some redistributions carry a flat country_code.
std::optional<std::string> countryOf(MMDB_lookup_result_s& result) {
    if (!result.found_entry)
        return std::nullopt;
    MMDB_entry_data_s data{};
    int status = MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr);
    if (status != MMDB_SUCCESS || !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) {
        status = MMDB_get_value(&result.entry, &data, "country_code", nullptr);
        if (status != MMDB_SUCCESS || !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING)
            return std::nullopt;
    }
    // The text is not null-terminated, so its length comes from data_size; the copy outlives the
    // mapping.
    std::string code(data.utf8_string, data.data_size);
    for (char& c : code)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return code;
}

}  // namespace

std::unique_ptr<GeoIp> GeoIp::open(const std::filesystem::path& path) {
    std::unique_ptr<GeoIp> g(new GeoIp());
    if (MMDB_open(os::utf8Path(path).c_str(), MMDB_MODE_MMAP, &g->impl_->db) != MMDB_SUCCESS)
        return nullptr;
    // Set right after opening, so that the early returns below close the file when g goes away.
    g->impl_->open = true;
    const char* type = g->impl_->db.metadata.database_type;
    if (type == nullptr)
        return nullptr;
    std::string t(type);
    for (char& c : t)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t.find("country") == std::string::npos)
        return nullptr;
    // The type name alone is not proof: look up a well-known address and require a country.
    for (const char* probe : {"8.8.8.8", "1.1.1.1", "2001:4860:4860::8888"}) {
        boost::system::error_code ec;
        const auto ip = boost::asio::ip::make_address(probe, ec);
        // One hit is enough: a database without IPv6 data, or without one of these addresses,
        // still passes.
        if (!ec && g->country(ip))
            return g;
    }
    return nullptr;
}

std::optional<std::string> GeoIp::country(const boost::asio::ip::address& ip) const {
    sockaddr_storage ss{};
    if (ip.is_v4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        const auto b = ip.to_v4().to_bytes();
        std::memcpy(&sin->sin_addr, b.data(), b.size());
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        const auto b = ip.to_v6().to_bytes();
        std::memcpy(&sin6->sin6_addr, b.data(), b.size());
    }
    int err = 0;
    MMDB_lookup_result_s result =
        MMDB_lookup_sockaddr(&impl_->db, reinterpret_cast<const sockaddr*>(&ss), &err);
    // A failed lookup, such as an IPv6 address in an IPv4-only database, counts as no country.
    if (err != MMDB_SUCCESS)
        return std::nullopt;
    return countryOf(result);
}

bool verifyCountryDb(const std::filesystem::path& path) {
    // With ec given, a path that cannot be examined yields false instead of an exception.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return false;
    return GeoIp::open(path) != nullptr;
}

}  // namespace clash
