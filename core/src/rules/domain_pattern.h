// The domain patterns rule providers write beside plain names: "*" stands for exactly one label
// ("*.example.com" is a.example.com, not a.b.example.com), and a leading "." for one label or
// more (".example.com" is every name under example.com, not example.com itself).
#pragma once

#include <string_view>

namespace clash {

// `pattern` and `host` in lower case without trailing dots.
bool matchDomainPattern(std::string_view pattern, std::string_view host);

}  // namespace clash
