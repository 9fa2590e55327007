// Asio's TLS support, compiled once for the programs that link the control-plane stand-in.
#include <boost/asio/ssl/impl/src.hpp>
