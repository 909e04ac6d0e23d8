// Throughput of the container readers: heatshrink decompression (bare stream
// and whole compressed container with CRC footer) and AES-256-GCM decryption
// of an encrypted container. Prints MB/s of decoded output per second of
// processor time.
//
// Usage: bench_containers [megabytes]   (default 50)

#include <mbedtls/cipher.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "velquin/cGenericFile.h"
#include "velquin/cIO_heatshrink.h"
#include "velquin/cIO_memoryAlloc.h"
#include "velquin/cIO_memoryView.h"
#include "velquin/cMdfSource.h"
#include "velquin/crc32.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Packs values into bytes with the highest bit first. Putting 1 in one bit and then 0x41 in eight
// gives the bits 1 0100 0001: 0xA0 goes out at once, and finish() pads the remaining bit to 0x80.
class BitWriter {
 public:
  void put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      acc_ = static_cast<uint8_t>((acc_ << 1) | ((value >> i) & 1u));
      if (++count_ == 8) {
        out_.push_back(acc_);
        acc_ = 0;
        count_ = 0;
      }
    }
  }
  Bytes finish() {
    // The partial byte is appended but not cleared, so finish() belongs once, after the last
    // put().
    if (count_) out_.push_back(static_cast<uint8_t>(acc_ << (8 - count_)));
    return out_;
  }

 private:
  Bytes out_;
  uint8_t acc_ = 0;
  int count_ = 0;
};

// The decoder accepts any item sequence, so a random mix of literals and
// back-references with a plausible ratio stands in for logged data.
Bytes makeHeatshrinkStream(uint64_t output_bytes, int window_bits, int lookahead_bits) {
  // A fixed seed gives the same stream on each run, so results can be compared.
  std::mt19937 rng(1);
  BitWriter bits;
  uint64_t produced = 0;
  // The last back-reference may run past the target, so benchHeatshrink counts the decoded bytes
  // instead of relying on output_bytes.
  while (produced < output_bytes) {
    if (rng() % 10 < 4) {
      bits.put(1, 1);
      bits.put(rng() & 0xFF, 8);
      produced += 1;
    } else {
      // Lengths run from 3 to 2^lookahead_bits and are stored less one to fit the field: with 4
      // bits, 3 to 16 become 2 to 15.
      const uint32_t length = 3 + rng() % ((1u << lookahead_bits) - 2);
      bits.put(0, 1);
      // The offset covers the whole window whatever has been produced so far, so an early
      // reference may point before the first output byte.
      bits.put(rng() % (1u << window_bits), window_bits);
      bits.put(length - 1, lookahead_bits);
      produced += length;
    }
  }
  return bits.finish();
}

// Appends the highest byte first: 0x1234 becomes 00 00 12 34.
void putU32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Builds the 20 bytes both container kinds begin with: 12 of magic without its terminator, four
// single bytes and the identifier.
Bytes commonHeader(uint8_t flags, uint8_t kind, uint32_t identifier) {
  const char magic[] = "Generic File";
  Bytes out(magic, magic + 12);
  out.insert(out.end(), {flags, flags, kind, 1});
  putU32(out, identifier);
  return out;
}

// The lookahead is stored as a number of bits but the window as a size in bytes, so 8 window bits
// are written as 256. The checksum in the footer covers the compressed bytes alone, not the 28
// header bytes before them.
Bytes makeCompressedContainer(const Bytes& compressed, int window_bits, int lookahead_bits) {
  Bytes out = commonHeader(1, cGenericFile_kindCompressed, 0);
  putU32(out, static_cast<uint32_t>(lookahead_bits));
  putU32(out, 1u << window_bits);
  out.insert(out.end(), compressed.begin(), compressed.end());
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t byte : compressed) crc = update_crc_32(crc, byte);
  putU32(out, crc);
  return out;
}

// Turns the password into a 256-bit key. The calls are chained into one value instead of returning
// early, so the digest context is freed on failure too. The salt must hold 16 bytes.
bool derive(const char* password, const uint8_t* salt, uint32_t iterations, uint8_t key[32]) {
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  const bool ok =
      mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1) == 0 &&
      mbedtls_pkcs5_pbkdf2_hmac(&md, reinterpret_cast<const unsigned char*>(password),
                                std::strlen(password), salt, 16, iterations, 32, key) == 0;
  mbedtls_md_free(&md);
  return ok;
}

// The header grows to 20 + 12 + 4 + 16 = 52 bytes: common part, nonce, iteration count, salt.
// Ciphertext as long as the plain data follows, then a 16-byte tag. The reader needs the count and
// the salt to derive the same key.
Bytes makeEncryptedContainer(const Bytes& plain, const char* password, uint32_t iterations) {
  Bytes out = commonHeader(0, cGenericFile_kindEncrypted, 0x1234);
  out[13] = 0;
  const uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  uint8_t salt[16] = {0};
  out.insert(out.end(), nonce, nonce + 12);
  putU32(out, iterations);
  out.insert(out.end(), salt, salt + 16);
  uint8_t key[32];
  if (!derive(password, salt, iterations, key)) std::abort();
  mbedtls_cipher_context_t cipher;
  mbedtls_cipher_init(&cipher);
  // Taken before the resize, because everything written so far is authenticated as additional
  // data. A header byte changed after this point would no longer match the tag.
  const size_t header_size = out.size();
  out.resize(header_size + plain.size() + 16);
  size_t written = 0, finished = 0;
  // GCM needs this order: key, nonce, additional data, payload, finish, and the tag last. The
  // first failing step skips the rest, and the context is still freed before the abort.
  const bool ok =
      mbedtls_cipher_setup(&cipher, mbedtls_cipher_info_from_values(MBEDTLS_CIPHER_ID_AES, 256,
                                                                    MBEDTLS_MODE_GCM)) == 0 &&
      mbedtls_cipher_setkey(&cipher, key, 256, MBEDTLS_ENCRYPT) == 0 &&
      mbedtls_cipher_set_iv(&cipher, nonce, 12) == 0 &&
      mbedtls_cipher_update_ad(&cipher, out.data(), header_size) == 0 &&
      mbedtls_cipher_update(&cipher, plain.data(), plain.size(), out.data() + header_size,
                            &written) == 0 &&
      mbedtls_cipher_finish(&cipher, out.data() + header_size + written, &finished) == 0 &&
      mbedtls_cipher_write_tag(&cipher, out.data() + header_size + plain.size(), 16) == 0;
  mbedtls_cipher_free(&cipher);
  if (!ok) std::abort();
  return out;
}

// Writing leaves the position at the end, so the stream is rewound before it is handed out. The
// caller closes it.
cIO_s* memoryStreamOf(const Bytes& data) {
  cIO_s* stream = cIO_memoryAlloc_ctor();
  cIO_write(stream, data.data(), data.size());
  cIO_seek(stream, 0, cIO_seekDirection_start);
  return stream;
}

// Processor time of this single-threaded program: on a shared machine the wall
// clock would mostly measure the other processes.
struct Clock {
  using time_point = std::clock_t;
  static time_point now() { return std::clock(); }
};

double seconds(Clock::time_point since) { return double(Clock::now() - since) / CLOCKS_PER_SEC; }

void report(const char* what, uint64_t bytes, double elapsed) {
  std::printf("%-44s %8.1f MB/s  (%.1f MB in %.3f s)\n", what, bytes / 1e6 / elapsed, bytes / 1e6,
              elapsed);
}

// The container unwrapped as the binding unwraps it; aborts unless the
// payload has `expected` bytes. Returns the seconds it took.
double unwrapTimed(const Bytes& container, const char* password, int64_t expected) {
  // The W=15 stream expands far beyond the ratio any real log reaches.
  cMdfSourceLimits limits;
  limits.unpack.maxRatio = 0;
  cMdfSource source(limits, [password](uint32_t, std::string* out) {
    *out = password;
    return true;
  });
  // The clock starts once the source is set up and stops before the size check, so only the
  // unwrapping is measured.
  const auto start = Clock::now();
  if (!source.unwrap(cIO_memoryView_ctor(container.data(), container.size()), true)) std::abort();
  const double elapsed = seconds(start);
  if (cIO_getSize(source.innermost()) != expected) std::abort();
  return elapsed;
}

// Measures the same compressed bytes twice, first through the bare decoder and then as a whole
// container, so the gap between the two rates shows what the container adds.
void benchHeatshrink(uint64_t target, int window_bits, int lookahead_bits) {
  const Bytes compressed = makeHeatshrinkStream(target, window_bits, lookahead_bits);
  char label[96];

  cIO_s* source = memoryStreamOf(compressed);
  cIO_s* stream = cIO_heatshrink_open(source, window_bits, lookahead_bits);
  std::vector<uint8_t> sink(1 << 16);
  uint64_t total = 0;
  auto start = Clock::now();
  // Each piece overwrites the one before, so memory use stays at 64 KiB whatever the target. The
  // loop ends on zero or a negative result.
  for (int64_t got; (got = cIO_read(stream, sink.data(), sink.size())) > 0;) total += got;
  const double bare = seconds(start);
  cIO_close(stream);
  cIO_close(source);
  std::snprintf(label, sizeof label, "heatshrink stream W=%d L=%d (ratio %.2f)", window_bits,
                lookahead_bits, double(total) / compressed.size());
  report(label, total, bare);

  const Bytes container = makeCompressedContainer(compressed, window_bits, lookahead_bits);
  // The size counted by the bare run is what the container must yield; a different one aborts the
  // benchmark.
  const double opened = unwrapTimed(container, "", static_cast<int64_t>(total));
  std::snprintf(label, sizeof label, "compressed container W=%d L=%d (CRC, memory)", window_bits,
                lookahead_bits);
  report(label, total, opened);
}

void benchEncrypted(uint64_t target) {
  Bytes plain(target);
  std::mt19937 rng(2);
  for (uint8_t& b : plain) b = static_cast<uint8_t>(rng());
  // Unwrapping has to derive the key as well, so this cost is part of the reported rate. At 1000
  // iterations it is about a hundredth of the derivation timed separately below.
  const uint32_t iterations = 1000;
  const Bytes container = makeEncryptedContainer(plain, "bench", iterations);
  const double opened = unwrapTimed(container, "bench", static_cast<int64_t>(target));
  report("encrypted container (AES-256-GCM, 1000 it.)", target, opened);

  uint8_t key[32];
  const uint8_t salt[16] = {0};
  const auto start = Clock::now();
  derive("bench", salt, 100000, key);
  std::printf("%-44s %8.3f s\n", "PBKDF2-HMAC-SHA-256, 100000 iterations", seconds(start));
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50;
  // A megabyte is 10^6 bytes here, as in report(): the default of 50 asks for 50,000,000 decoded
  // bytes.
  const uint64_t target = megabytes * 1000 * 1000;
  benchHeatshrink(target, 8, 4);
  benchHeatshrink(target, 11, 4);
  // Matches of up to 16384 bytes cost 30 bits each, so this stream expands roughly 1800 times,
  // against about four times for the two before it.
  benchHeatshrink(target, 15, 14);
  benchEncrypted(target);
  return 0;
}
