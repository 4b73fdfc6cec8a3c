// The one translation unit that compiles Asio, Asio's TLS support and
// Beast; every other file only includes their headers.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
