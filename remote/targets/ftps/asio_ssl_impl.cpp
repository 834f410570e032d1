// The compiled part of Asio's TLS streams, built once for the whole library.
#include <asio/ssl/impl/src.hpp>
