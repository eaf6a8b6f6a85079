// Country lookups in a MaxMind-format database (Country.mmdb).
#pragma once

#include <boost/asio/ip/address.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace clash {

class GeoIp {
public:
    // nullptr when the file cannot be opened or holds no country data.
    static std::unique_ptr<GeoIp> open(const std::filesystem::path& path);
    ~GeoIp();
    GeoIp(const GeoIp&) = delete;
    GeoIp& operator=(const GeoIp&) = delete;

    // Upper-case ISO country code ("CN"), or nullopt when the address is not in the database.
    std::optional<std::string> country(const boost::asio::ip::address& ip) const;

private:
    GeoIp();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// True only for a readable MaxMind database whose records carry country data.
bool verifyCountryDb(const std::filesystem::path& path);

}  // namespace clash
