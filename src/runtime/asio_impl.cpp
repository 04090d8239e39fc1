// The one translation unit that compiles Boost.Asio's out-of-line parts
// (BOOST_ASIO_SEPARATE_COMPILATION is set for every user of zefo_runtime).
#include <boost/asio/impl/src.hpp>
