// The one exception a configuration throws: a profile or setting that cannot be used. Readers,
// rule and proxy builders throw it; the engine turns it into the refusal the user sees.
#pragma once

#include <stdexcept>

namespace clash {

// The message names what is wrong.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace clash
