// The one translation unit holding Asio's, its TLS layer's and Beast's own (non-template) code.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
