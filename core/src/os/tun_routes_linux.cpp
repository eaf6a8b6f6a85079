#include "os/tun_routes.h"

#include "os/exit_cleanup.h"
#include "os/netlink_linux.h"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace clash::os {

namespace {

using netlink::Message;
namespace ip = boost::asio::ip;

constexpr std::uint32_t kRuleSpan = 64;  // priorities from the first one that count as ours

RoutePrefix everything(int family) {
    if (family == AF_INET)
        return {ip::address_v4::any(), 0};
    return {ip::address_v6::any(), 0};
}

RoutePrefix prefix(const char* text, int length) {
    return {ip::make_address(text), length};
}

int familyOf(const ip::address& a) {
    return a.is_v4() ? AF_INET : AF_INET6;
}

Message rule(int family, std::uint32_t priority, std::uint8_t action) {
    fib_rule_hdr h{};
    h.family = static_cast<std::uint8_t>(family);
    h.action = action;
    Message m(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, &h, sizeof h);
    m.u32(FRA_PRIORITY, priority);
    return m;
}

Message lookup(int family, std::uint32_t priority, std::uint32_t table) {
    Message m = rule(family, priority, FR_ACT_TO_TBL);
    m.u32(FRA_TABLE, table);
    return m;
}

Message route(int family, const RoutePrefix& dst, std::uint32_t table, std::uint8_t type, int oif) {
    rtmsg r{};
    r.rtm_family = static_cast<std::uint8_t>(family);
    r.rtm_dst_len = static_cast<std::uint8_t>(dst.prefixLength);
    r.rtm_table = RT_TABLE_UNSPEC;
    r.rtm_protocol = RTPROT_STATIC;
    r.rtm_scope = (type == RTN_UNICAST && family == AF_INET) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    r.rtm_type = type;
    Message m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &r, sizeof r);
    m.u32(RTA_TABLE, table);
    if (dst.prefixLength > 0)
        m.address(RTA_DST, dst.network);
    if (oif > 0)
        m.u32(RTA_OIF, static_cast<std::uint32_t>(oif));
    return m;
}

std::string describe(int err, const std::string& what) {
    if (err == EPERM || err == EACCES)
        return "no privilege to change routes (the core needs CAP_NET_ADMIN: run it as root or "
               "grant that capability)";
    return "cannot add " + what + ": " + std::strerror(err);
}

// Rules and routes a core that was killed left behind: rules in our priority span that use our
// table (or jump within the span), and every route of our table.
void removeLeftovers(const RoutingPlan& plan) {
    std::vector<netlink::RuleEntry> rules;
    if (netlink::listRules(rules)) {
        bool ours = false;
        for (const auto& r : rules)
            ours = ours || (r.table == plan.table && r.priority >= plan.priority &&
                            r.priority < plan.priority + kRuleSpan);
        if (ours) {
            for (const auto& r : rules) {
                if (r.priority < plan.priority || r.priority >= plan.priority + kRuleSpan)
                    continue;
                fib_rule_hdr h{};
                h.family = static_cast<std::uint8_t>(r.family);
                Message m(RTM_DELRULE, 0, &h, sizeof h);
                m.u32(FRA_PRIORITY, r.priority);
                netlink::request(m);
            }
        }
    }
    std::vector<netlink::RouteEntry> routes;
    if (netlink::listRoutes(plan.table, routes))
        for (const auto& r : routes)
            netlink::requestBytes(r.request);
}

}  // namespace

std::optional<std::string> TunRoutes::install(const RoutingPlan& plan) {
    removeAll();
    const int oif = static_cast<int>(::if_nametoindex(plan.device.c_str()));
    if (oif == 0)
        return "the TUN device " + plan.device + " is gone";
    removeLeftovers(plan);

    struct Step {
        Message add;
        std::string what;
        int family;
        std::optional<std::uint32_t> rulePriority;  // set for rules
    };
    std::vector<Step> steps;
    auto addRoute = [&](int family, const RoutePrefix& p, std::uint8_t type, int dev) {
        steps.push_back({route(family, p, plan.table, type, dev),
                         "the route " + p.network.to_string() + "/" +
                             std::to_string(p.prefixLength) + " to table " +
                             std::to_string(plan.table),
                         family, std::nullopt});
    };

    std::vector<int> families{AF_INET};
    if (plan.ipv6 || plan.strict)
        families.push_back(AF_INET6);
    for (int family : families) {
        const bool carried = family == AF_INET || plan.ipv6;
        // Routes first, so no rule points into an empty table.
        if (carried) {
            bool any = false;
            for (const auto& p : plan.include) {
                if (familyOf(p.network) != family)
                    continue;
                addRoute(family, p, RTN_UNICAST, oif);
                any = true;
            }
            if (plan.include.empty())
                addRoute(family, everything(family), RTN_UNICAST, oif), any = true;
            if (!any)
                continue;  // nothing of this family goes into the device
        } else {
            addRoute(family, everything(family), RTN_UNREACHABLE, 0);
        }
        for (const auto& p : plan.exclude)
            if (familyOf(p.network) == family)
                addRoute(family, p, RTN_THROW, 0);
        // Multicast and link-local traffic belong to their link; no proxy can carry them.
        if (family == AF_INET) {
            addRoute(family, prefix("224.0.0.0", 4), RTN_THROW, 0);
            addRoute(family, prefix("255.255.255.255", 32), RTN_THROW, 0);
        } else {
            addRoute(family, prefix("fe80::", 10), RTN_THROW, 0);
            addRoute(family, prefix("ff00::", 8), RTN_THROW, 0);
        }

        // Rules: the core's own traffic jumps past ours; in the loose form DNS to the captured
        // ports goes into the table and the rest of the LAN keeps the main table's routes
        // (everything but its default routes); then everything else into the table.
        std::vector<std::pair<Message, std::uint32_t>> rules;
        std::uint32_t at = plan.priority + 1;
        if (!plan.strict && carried) {
            for (const auto& c : plan.capture) {
                if (c.address && familyOf(*c.address) != family)
                    continue;
                for (int proto : {IPPROTO_UDP, IPPROTO_TCP}) {
                    if ((proto == IPPROTO_UDP && !c.udp) || (proto == IPPROTO_TCP && !c.tcp))
                        continue;
                    const std::uint32_t priority = at++;
                    Message m = lookup(family, priority, plan.table);
                    m.u8(FRA_IP_PROTO, static_cast<std::uint8_t>(proto));
                    fib_rule_port_range ports{c.port, c.port};
                    m.add(FRA_DPORT_RANGE, &ports, sizeof ports);
                    if (c.address) {
                        static_cast<fib_rule_hdr*>(m.fixed())->dst_len =
                            static_cast<std::uint8_t>(family == AF_INET ? 32 : 128);
                        m.address(FRA_DST, *c.address);
                    }
                    rules.emplace_back(std::move(m), priority);
                }
            }
            const std::uint32_t priority = at++;
            Message main = lookup(family, priority, RT_TABLE_MAIN);
            main.u32(FRA_SUPPRESS_PREFIXLEN, 0);
            rules.emplace_back(std::move(main), priority);
        }
        rules.emplace_back(lookup(family, at, plan.table), at);
        ++at;
        const std::uint32_t end = at;
        if (end >= plan.priority + kRuleSpan)
            return "too many dns-hijack entries for the routing rules";
        // The jump's target first: a jump to a missing rule would be skipped.
        steps.push_back({rule(family, end, FR_ACT_NOP), "a routing rule", family, end});
        Message own = rule(family, plan.priority, FR_ACT_GOTO);
        own.u32(FRA_FWMARK, plan.mark);
        own.u32(FRA_FWMASK, 0xffffffff);
        own.u32(FRA_GOTO, end);
        steps.push_back({std::move(own), "a routing rule", family, plan.priority});
        for (auto& [m, priority] : rules)
            steps.push_back({std::move(m), "a routing rule", family, priority});
    }

    std::vector<std::uint8_t> emergency;
    for (const Step& s : steps) {
        const int err = netlink::request(s.add);
        if (err == EAFNOSUPPORT && s.family == AF_INET6 && !plan.ipv6)
            continue;  // IPv6 is off on this system: nothing to block
        if (err != 0) {
            removeAll();
            return describe(err, s.what);
        }
        const Message del = s.add.retyped(s.rulePriority ? RTM_DELRULE : RTM_DELROUTE, 0);
        undo_.emplace_back(del.bytes().begin(), del.bytes().end());
        if (s.rulePriority)
            rules_.emplace_back(s.family, *s.rulePriority);
    }
    // Newest first, as removeAll() does.
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it)
        emergency.insert(emergency.end(), it->begin(), it->end());
    armExitCleanup(emergency);
    return std::nullopt;
}

void TunRoutes::removeAll() {
    if (undo_.empty())
        return;
    armExitCleanup({});
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it)
        netlink::requestBytes(*it);  // ENOENT/ESRCH: gone with the device already
    undo_.clear();
    rules_.clear();
}

bool TunRoutes::intact() const {
    std::vector<netlink::RuleEntry> present;
    if (!netlink::listRules(present))
        return true;  // cannot tell: no reason to give up
    for (const auto& [family, priority] : rules_) {
        bool found = false;
        for (const auto& r : present)
            found = found || (r.family == family && r.priority == priority);
        if (!found)
            return false;
    }
    return true;
}

std::optional<std::string> defaultRouteInterface(const std::string& exclude) {
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ... (hex, network order)
    std::ifstream in("/proc/net/route");
    std::string line;
    // If the file cannot be opened, this read and the loop's both fail and the result is nullopt.
    std::getline(in, line);  // header
    std::optional<std::string> best;
    long bestMetric = std::numeric_limits<long>::max();
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string iface, dst, gw, flags, ref, use, metric, mask;
        if (!(f >> iface >> dst >> gw >> flags >> ref >> use >> metric >> mask))
            continue;
        // The mask has to be zero too: a route covering the lower half of the address space also
        // has destination 00000000, but its mask is not zero.
        if (dst != "00000000" || mask != "00000000" || iface == exclude)
            continue;
        const long m = std::strtol(metric.c_str(), nullptr, 10);
        // Among equal metrics the first line wins: with 600, 100 and 100 the second line is
        // chosen, since the third is not lower.
        if ((std::strtoul(flags.c_str(), nullptr, 16) & RTF_UP) == 0 || m >= bestMetric)
            continue;
        best = iface;
        bestMetric = m;
    }
    return best;
}

}  // namespace clash::os
