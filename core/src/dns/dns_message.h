// DNS messages through ldns: the question of a query, answers built from a query, queries of our
// own and the addresses in a reply. Nothing here does I/O.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace clash::dns {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;
constexpr int kRcodeServFail = 2;

struct Question {
    std::uint16_t id = 0;
    std::string name;  // lower case, without the final dot
    std::uint16_t type = 0;
};

// The single question of a standard query; nullopt for anything else.
std::optional<Question> parseQuery(std::span<const std::uint8_t> wire);

// A reply to `query` carrying `addresses` (those of the question's type) with `ttl`; with no
// addresses an empty NOERROR answer. Empty when the query cannot be parsed.
std::vector<std::uint8_t> buildAnswer(std::span<const std::uint8_t> query,
                                      const std::vector<boost::asio::ip::address>& addresses,
                                      std::uint32_t ttl);
// A reply to `query` with only a response code (SERVFAIL, REFUSED, ...).
std::vector<std::uint8_t> buildFailure(std::span<const std::uint8_t> query, int rcode);
// A recursive query for `name`.
std::vector<std::uint8_t> buildQuery(const std::string& name, std::uint16_t type, std::uint16_t id);

struct Reply {
    std::uint16_t id = 0;
    int rcode = 0;
    std::string name;                                 // the question's name, as in Question
    std::vector<boost::asio::ip::address> addresses;  // A and AAAA records of the answer section
    std::uint32_t minTtl = 0;                         // over every record of the answer section
    bool anyRecord = false;                           // the answer section is not empty
};
std::optional<Reply> parseReply(std::span<const std::uint8_t> wire);

// `reply` with the id `id` and every record's TTL lowered by `age` seconds (not below 0);
// empty when it cannot be parsed.
std::vector<std::uint8_t> withIdAndAge(std::span<const std::uint8_t> reply, std::uint16_t id,
                                       std::uint32_t age);

}  // namespace clash::dns
