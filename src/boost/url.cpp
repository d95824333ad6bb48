// Boost.URL, compiled once for the whole program like Asio and Beast.
#include <boost/url/src.hpp>
