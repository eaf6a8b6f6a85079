#include "dns/dns_message.h"

#include <ldns/ldns.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <memory>

namespace clash::dns {

namespace {

// Frees the packet together with the records it holds, so a record pointer taken from a Pkt must
// not outlive it.
struct PktFree {
    void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;

Pkt fromWire(std::span<const std::uint8_t> wire) {
    ldns_pkt* p = nullptr;
    if (ldns_wire2pkt(&p, wire.data(), wire.size()) != LDNS_STATUS_OK)
        return nullptr;
    return Pkt(p);
}

std::vector<std::uint8_t> toWire(const ldns_pkt* p) {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (ldns_pkt2wire(&data, p, &size) != LDNS_STATUS_OK)
        return {};
    // ldns allocated the buffer and leaves it to the caller, so it is copied out and then released
    // with free.
    std::vector<std::uint8_t> out(data, data + size);
    std::free(data);
    return out;
}

// Gives names one form for comparing: "Example.COM." becomes "example.com", and the root name "."
// becomes an empty string.
std::string nameOf(const ldns_rdf* dname) {
    char* text = ldns_rdf2str(dname);
    if (!text)
        return {};
    std::string s(text);
    std::free(text);
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The record returned still belongs to the packet. No question, or more than one, gives null.
const ldns_rr* questionOf(const ldns_pkt* p) {
    const ldns_rr_list* q = ldns_pkt_question(p);
    if (!q || ldns_rr_list_rr_count(q) != 1)
        return nullptr;
    return ldns_rr_list_rr(q, 0);
}

// A reply skeleton: the query's id, question, opcode and RD bit.
Pkt replyTo(const ldns_pkt* query) {
    const ldns_rr* q = questionOf(query);
    if (!q)
        return nullptr;
    Pkt r(ldns_pkt_new());
    if (!r)
        return nullptr;
    ldns_pkt_set_id(r.get(), ldns_pkt_id(query));
    ldns_pkt_set_qr(r.get(), true);
    ldns_pkt_set_opcode(r.get(), ldns_pkt_get_opcode(query));
    ldns_pkt_set_rd(r.get(), ldns_pkt_rd(query));
    ldns_pkt_set_ra(r.get(), true);
    // Cloned because each packet frees its own records; pushing q itself would free it twice.
    ldns_pkt_push_rr(r.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(q));
    return r;
}

}  // namespace

std::optional<Question> parseQuery(std::span<const std::uint8_t> wire) {
    Pkt p = fromWire(wire);
    // The QR bit marks a reply, so only packets sent as questions with the standard opcode go on.
    if (!p || ldns_pkt_qr(p.get()) || ldns_pkt_get_opcode(p.get()) != LDNS_PACKET_QUERY)
        return std::nullopt;
    const ldns_rr* q = questionOf(p.get());
    if (!q)
        return std::nullopt;
    Question out;
    out.id = ldns_pkt_id(p.get());
    out.name = nameOf(ldns_rr_owner(q));
    out.type = static_cast<std::uint16_t>(ldns_rr_get_type(q));
    return out;
}

std::vector<std::uint8_t> buildAnswer(std::span<const std::uint8_t> query,
                                      const std::vector<boost::asio::ip::address>& addresses,
                                      std::uint32_t ttl) {
    Pkt p = fromWire(query);
    if (!p)
        return {};
    Pkt r = replyTo(p.get());
    if (!r)
        return {};
    // Not null here: replyTo has already found exactly one question in the same packet.
    const ldns_rr* q = questionOf(p.get());
    const ldns_rr_type type = ldns_rr_get_type(q);
    for (const auto& a : addresses) {
        ldns_rdf* data = nullptr;
        if (type == LDNS_RR_TYPE_A && a.is_v4()) {
            const auto bytes = a.to_v4().to_bytes();
            data = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, bytes.size(), bytes.data());
        } else if (type == LDNS_RR_TYPE_AAAA && a.is_v6()) {
            const auto bytes = a.to_v6().to_bytes();
            data = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, bytes.size(), bytes.data());
        }
        if (!data)
            continue;
        ldns_rr* rr = ldns_rr_new();
        // The record frees its owner name, so each one needs its own copy.
        ldns_rr_set_owner(rr, ldns_rdf_clone(ldns_rr_owner(q)));
        ldns_rr_set_type(rr, type);
        ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
        ldns_rr_set_ttl(rr, ttl);
        // Ownership moves up in two steps: rr takes data, then the reply takes rr, so neither is
        // freed here.
        ldns_rr_push_rdf(rr, data);
        ldns_pkt_push_rr(r.get(), LDNS_SECTION_ANSWER, rr);
    }
    return toWire(r.get());
}

std::vector<std::uint8_t> buildFailure(std::span<const std::uint8_t> query, int rcode) {
    Pkt p = fromWire(query);
    if (!p)
        return {};
    Pkt r = replyTo(p.get());
    if (!r)
        return {};
    // The DNS header has four bits for this code, so rcode belongs in 0 to 15.
    ldns_pkt_set_rcode(r.get(), static_cast<std::uint8_t>(rcode));
    return toWire(r.get());
}

std::vector<std::uint8_t> buildQuery(const std::string& name, std::uint16_t type,
                                     std::uint16_t id) {
    ldns_rdf* dname = ldns_dname_new_frm_str(name.c_str());
    if (!dname)
        return {};
    // The packet keeps dname itself, not a copy, and frees it along with the question.
    Pkt p(ldns_pkt_query_new(dname, static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, LDNS_RD));
    if (!p)
        return {};
    ldns_pkt_set_id(p.get(), id);
    return toWire(p.get());
}

std::optional<Reply> parseReply(std::span<const std::uint8_t> wire) {
    Pkt p = fromWire(wire);
    if (!p || !ldns_pkt_qr(p.get()))
        return std::nullopt;
    Reply out;
    out.id = ldns_pkt_id(p.get());
    out.rcode = ldns_pkt_get_rcode(p.get());
    if (const ldns_rr* q = questionOf(p.get()))
        out.name = nameOf(ldns_rr_owner(q));
    out.minTtl = std::numeric_limits<std::uint32_t>::max();
    const ldns_rr_list* answers = ldns_pkt_answer(p.get());
    for (std::size_t i = 0; answers && i < ldns_rr_list_rr_count(answers); ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(answers, i);
        out.anyRecord = true;
        out.minTtl = std::min(out.minTtl, ldns_rr_ttl(rr));
        const ldns_rdf* data = ldns_rr_rdf(rr, 0);
        if (!data)
            continue;
        const ldns_rr_type type = ldns_rr_get_type(rr);
        if (type == LDNS_RR_TYPE_A && ldns_rdf_size(data) == 4) {
            boost::asio::ip::address_v4::bytes_type b;
            std::copy_n(ldns_rdf_data(data), 4, b.begin());
            out.addresses.emplace_back(boost::asio::ip::address_v4(b));
        } else if (type == LDNS_RR_TYPE_AAAA && ldns_rdf_size(data) == 16) {
            boost::asio::ip::address_v6::bytes_type b;
            std::copy_n(ldns_rdf_data(data), 16, b.begin());
            out.addresses.emplace_back(boost::asio::ip::address_v6(b));
        }
    }
    if (!out.anyRecord)
        out.minTtl = 0;
    return out;
}

std::vector<std::uint8_t> withIdAndAge(std::span<const std::uint8_t> reply, std::uint16_t id,
                                       std::uint32_t age) {
    Pkt p = fromWire(reply);
    if (!p)
        return {};
    ldns_pkt_set_id(p.get(), id);
    for (ldns_rr_list* list :
         {ldns_pkt_answer(p.get()), ldns_pkt_authority(p.get()), ldns_pkt_additional(p.get())}) {
        for (std::size_t i = 0; list && i < ldns_rr_list_rr_count(list); ++i) {
            ldns_rr* rr = ldns_rr_list_rr(list, i);
            const std::uint32_t ttl = ldns_rr_ttl(rr);
            ldns_rr_set_ttl(rr, ttl > age ? ttl - age : 0);
        }
    }
    return toWire(p.get());
}

}  // namespace clash::dns
