#pragma once
// How a failure of the container codec reads as an engine error; shared by
// restore and by the capture side, which encodes and decodes too.

#include "engine/core/error.h"

namespace kestrin_codec {
class CodecError;
}

namespace kestrin::restore {

// Codec failures as engine errors: an I/O failure keeps its system error;
// the other kinds become Damaged with the container texts.
error::Error from_codec(const kestrin_codec::CodecError& e);

}  // namespace kestrin::restore
