// LZF, the byte-oriented LZ77 variant PCD's binary_compressed data uses.
// Stream: a control byte c; c < 32 starts a literal run of c + 1 bytes; else
// the top three bits give a match length - 2 (7: one more length byte follows)
// and the low five bits with the next byte the distance - 1 back into the output.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ombrix::io {

// Decodes `in` into exactly `out_size` bytes at `out`. Every run and every
// back-reference is checked against both buffers; fails for a stream that is
// corrupt or that does not unpack to exactly `out_size` bytes. `*where` gets
// the input offset at which decoding stopped.
Status lzf_decompress(std::string_view in, unsigned char* out, size_t out_size, size_t* where);

// Appends the compressed form of `in` to `out` (never fails; at most
// in.size() + in.size() / 32 + 1 bytes).
void lzf_compress(std::string_view in, std::string& out);

// The largest output a stream of `n` bytes can unpack to (a 3-byte
// back-reference yields at most 264 bytes).
inline uint64_t lzf_max_output(uint64_t n) { return n / 3 * 264 + 264; }

}  // namespace ombrix::io
