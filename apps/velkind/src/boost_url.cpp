// Boost.URL's compiled part, built here once: Debian's libboost1.81-dev has its headers, and the
// library itself is another package.
#include <boost/url/src.hpp>
