// Boost.JSON's compiled part, built once for the whole client instead of linking a library.
#include <boost/json/src.hpp>
