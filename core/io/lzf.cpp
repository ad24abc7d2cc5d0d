/*
 * Encodes and decodes the LZF stream described in lzf.h. lzf_decompress walks the control bytes
 * and copies literal runs or back-references into a buffer the caller sized, checking each length
 * against the remaining input and output before copying. lzf_compress finds 3-byte matches through
 * a 65536-entry hash table of last positions and emits literal runs of at most 32 bytes and
 * back-references at most 8192 bytes back and 264 bytes long.
 */
#include "core/io/lzf.h"

#include <cstring>
#include <vector>

namespace ombrix::io {

Status lzf_decompress(std::string_view in, unsigned char* out, size_t out_size, size_t* where) {
    const auto* ip = reinterpret_cast<const unsigned char*>(in.data());
    const unsigned char* const in_end = ip + in.size();
    const unsigned char* const in_start = ip;
    size_t op = 0;
    bool ok = true;
    while (ip < in_end) {
        const unsigned c = *ip++;
        if (c < 32) {  // literal run
            const size_t len = c + 1;
            // Both the input and the output room are checked; stepping ip back makes *where point
            // at the control byte of the bad run.
            if (static_cast<size_t>(in_end - ip) < len || out_size - op < len) {
                ok = false;
                --ip;
                break;
            }
            std::memcpy(out + op, ip, len);
            ip += len;
            op += len;
            continue;
        }
        // The top three bits are the length minus 2; 7 means an extra byte follows, so an extra
        // byte of 10 gives 17 and a copy of 19 bytes.
        size_t len = c >> 5;
        if (len == 7) {
            if (ip >= in_end) {
                ok = false;
                --ip;
                break;
            }
            len += *ip++;
        }
        if (ip >= in_end) {
            ok = false;
            break;
        }
        // Five low bits as the high byte, the next byte as the low one, plus 1: low bits 1 and
        // byte 0x02 give 258 + 1 = 259 bytes back.
        const size_t back = ((static_cast<size_t>(c & 0x1f) << 8) | *ip++) + 1;
        len += 2;
        // A distance beyond the bytes written so far would read before the start of out.
        if (back > op || out_size - op < len) {
            ok = false;
            break;
        }
        // The source may overlap the destination (runs): byte by byte.
        unsigned char* d = out + op;
        const unsigned char* s = d - back;
        // Without overlap a block copy suffices; with overlap the byte loop repeats the pattern,
        // so distance 1 and length 5 writes the last byte five times.
        if (back >= len) {
            std::memcpy(d, s, len);
        } else {
            for (size_t k = 0; k < len; ++k) d[k] = s[k];
        }
        op += len;
    }
    *where = static_cast<size_t>(ip - in_start);
    if (!ok) return fail("LZF stream corrupt at byte " + std::to_string(*where));
    // A stream that ends cleanly but short of out_size also fails.
    if (op != out_size) return fail("LZF stream unpacks to " + std::to_string(op) + " bytes, not " + std::to_string(out_size));
    return {};
}

void lzf_compress(std::string_view in, std::string& out) {
    const auto* src = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    const size_t base = out.size();
    // Room for the worst case, all literals: one control byte per 32 input bytes plus the reserved
    // first one; the surplus is trimmed at the end.
    out.resize(base + n + n / 32 + 2);
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + base);
    constexpr size_t kHashBits = 16;
    constexpr size_t kMaxOff = 1 << 13;
    constexpr size_t kMaxRef = (1 << 8) + (1 << 3);  // longest match: 264 bytes
    // Each slot holds the latest position whose next three bytes hash there; UINT32_MAX marks an
    // empty slot.
    std::vector<uint32_t> table(size_t{1} << kHashBits, UINT32_MAX);
    auto hash = [&](size_t i) {
        const uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
        return static_cast<size_t>((v * 2654435761u) >> (32 - kHashBits));
    };
    // op starts at 1 because dst[0] is reserved as the control byte of the first literal run.
    size_t ip = 0, op = 1, lit = 0;  // dst[op - lit - 1] is the control byte of the open literal run
    // Stops two bytes before the end because hash() reads three bytes.
    while (n >= 3 && ip < n - 2) {
        const size_t h = hash(ip);
        const uint32_t ref = table[h];
        table[h] = static_cast<uint32_t>(ip);
        // Slots only ever hold earlier positions, so ref < ip; off = ip - ref - 1 must fit in 13
        // bits.
        if (ref != UINT32_MAX && ip - ref - 1 < kMaxOff && std::memcmp(src + ref, src + ip, 3) == 0) {
            const size_t off = ip - ref - 1;
            size_t len = 3;
            // Capped at 264, whose code 262 leaves 255 for the extra length byte.
            const size_t maxlen = std::min(kMaxRef, n - ip);
            while (len < maxlen && src[ref + len] == src[ip + len]) ++len;
            // An open literal run is closed by storing its length minus 1; with no run the
            // reserved control byte is given back.
            if (lit) dst[op - lit - 1] = static_cast<unsigned char>(lit - 1);
            else --op;  // no literal run: drop its reserved control byte
            const size_t code = len - 2;
            if (code < 7) {
                // Example: length 5 at off 100 gives code 3, bytes 96 and 100, which the decoder
                // reads back as length 3 + 2 and distance 100 + 1.
                dst[op++] = static_cast<unsigned char>((off >> 8) + (code << 5));
            } else {
                dst[op++] = static_cast<unsigned char>((off >> 8) + (7 << 5));
                dst[op++] = static_cast<unsigned char>(code - 7);
            }
            dst[op++] = static_cast<unsigned char>(off & 0xff);
            lit = 0;
            ++op;  // control byte of the next literal run
            const size_t end = ip + len;
            // Positions inside the match are hashed too, so later data can refer to them.
            for (++ip; ip < end && ip + 2 < n; ++ip) table[hash(ip)] = static_cast<uint32_t>(ip);
            ip = end;
            continue;
        }
        dst[op++] = src[ip++];
        // A run is full at 32 bytes: its control byte becomes 31 and a new one is reserved.
        if (++lit == 32) {
            dst[op - lit - 1] = 31;
            lit = 0;
            ++op;
        }
    }
    // The last bytes, too few to hash, always go out as literals.
    while (ip < n) {
        dst[op++] = src[ip++];
        if (++lit == 32) {
            dst[op - lit - 1] = 31;
            lit = 0;
            ++op;
        }
    }
    // Closes the last run, or drops the reservation nobody used, before trimming to the bytes
    // written.
    if (lit) dst[op - lit - 1] = static_cast<unsigned char>(lit - 1);
    else --op;
    out.resize(base + op);
}

}  // namespace ombrix::io
