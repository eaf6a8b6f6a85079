// orvane-devservice: the local stand-in for the service, started with
//   orvane-devservice --config tools/devservice/devservice.json [--port N]
#include "config.hpp"
#include "dev_service.hpp"
#include "http_server.hpp"

#include <charconv>
#include <cstring>
#include <iostream>
#include <string_view>

namespace {

void usage(std::ostream& out) {
    out << "usage: orvane-devservice --config FILE [--port N] [--quiet]\n"
           "  --config FILE  settings (JSON); relative paths in it resolve against its folder\n"
           "  --port N       listen on port N instead of the configured one (0: any free port)\n"
           "  --quiet        do not print a line per request\n";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvane::devservice;
    std::string configFile;
    // -1 means that no --port was given; 0 cannot serve for that, because it is a valid request
    // for any free port.
    int portOverride = -1;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return 0;
        }
        if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--config" && i + 1 < argc) {
            configFile = argv[++i];
        } else if (arg == "--port" && i + 1 < argc) {
            const std::string_view value = argv[++i];
            int port = -1;
            // from_chars stops at the first character that is not a digit, so the end pointer must
            // be compared too: "80x" parses as 80 but leaves "x" over and is refused.
            const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (ec != std::errc() || ptr != value.data() + value.size() || port < 0 ||
                port > 65535) {
                std::cerr << "orvane-devservice: --port needs a number from 0 to 65535\n";
                return 2;
            }
            portOverride = port;
        } else {
            // An option that needs a value but comes last, such as a final --config, also ends up
            // here, since its branch requires a following argument.
            std::cerr << "orvane-devservice: unexpected argument '" << arg << "'\n";
            usage(std::cerr);
            return 2;
        }
    }
    if (configFile.empty()) {
        usage(std::cerr);
        return 2;
    }

    try {
        ServiceConfig config = loadConfig(configFile);
        if (portOverride >= 0)
            config.port = static_cast<std::uint16_t>(portOverride);
        // These settings are copied out first because config is moved into the service below and
        // must not be read after that.
        const std::string configuredUrl = config.publicUrl;
        const std::string address = config.listenAddress;
        const std::uint16_t port = config.port;
        const ServerLimits limits = config.limits;
        DevService service(std::move(config));
        // Declared after the service it refers to, so it is destroyed before it.
        HttpServer server(service, limits, !quiet);
        server.stopOnSignals();
        const std::uint16_t bound = server.listen(address, port);
        // Must follow listen: with port 0 the real port is known only once bound. A configured URL
        // takes precedence over the derived one.
        service.setPublicUrl(configuredUrl.empty() ? publicUrlFor(address, bound) : configuredUrl);
        std::string shown = publicUrlFor(address, bound);
        shown.pop_back();
        // This line goes to standard output and is flushed at once, so a program reading it
        // through a pipe can tell that the port is bound. The other status lines go to standard
        // error.
        std::cout << "devservice listening on " << shown << std::endl;
        std::cerr << "devservice: data in " << service.config().dataDir.string() << ", GeoIP file "
                  << service.config().mmdbFile.string() << std::endl;
        server.run();
        std::cerr << "devservice: stopped" << std::endl;
        return 0;
    } catch (const ConfigError& e) {
        // Bad settings exit with 2, as bad arguments do; other exceptions exit with 1.
        std::cerr << "orvane-devservice: " << e.what() << '\n';
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "orvane-devservice: " << e.what() << '\n';
        return 1;
    }
}
