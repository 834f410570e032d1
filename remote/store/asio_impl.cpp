// The compiled part of Asio, built once for the whole library.
#include <asio/impl/src.hpp>
