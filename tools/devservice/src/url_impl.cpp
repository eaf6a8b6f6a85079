// The one translation unit that compiles Boost.URL's implementation (header-only use).
#include <boost/url/src.hpp>
