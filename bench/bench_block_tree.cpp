// Loading and saving a block tree with long chains: a header block with
// N file-history blocks, each with a comment text of its own, plus one text
// shared by all of them. Prints blocks per second for load and save.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "velquin/cIO.h"
#include "velquin/cIO_memoryAlloc.h"
#include "velquin/cMdf.h"

namespace {

// Copies the value in the host's byte order with no bounds check: bytes must already reach to at +
// 8. The format stores its numbers little-endian, so the image is well formed on a little-endian
// host.
void put64(std::vector<unsigned char>& bytes, uint64_t at, uint64_t value) {
  std::memcpy(bytes.data() + at, &value, 8);
}

void header(std::vector<unsigned char>& bytes, uint64_t at, const char* id, uint64_t length,
            uint64_t links) {
  std::memcpy(bytes.data() + at, id, 4);
  put64(bytes, at + 8, length);
  put64(bytes, at + 16, links);
}

// Each history takes 88 bytes, 56 for itself and 32 for its text, and the shared text comes last.
// With count 2 the image has 256 + 176 + 32 = 464 bytes, histories at 256 and 344 and the shared
// text at 432. Links not set below stay zero, which means no target.
std::vector<unsigned char> fileWithHistories(uint64_t count) {
  constexpr uint64_t kFirst = 256, kHistory = 56, kText = 32;
  std::vector<unsigned char> bytes(kFirst + count * (kHistory + kText) + kText, 0);
  std::memcpy(bytes.data(), "MDF     4.10    bench   ", 24);
  header(bytes, 64, "##HD", 104, 6);
  put64(bytes, 64 + 32, count ? kFirst : 0);
  const uint64_t shared = bytes.size() - kText;
  header(bytes, shared, "##TX", kText, 0);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = kFirst + i * (kHistory + kText);
    header(bytes, at, "##FH", kHistory, 2);
    put64(bytes, at + 24, i + 1 < count ? at + kHistory + kText : 0);
    // Odd histories link to the shared text, so the text written behind them is reached by no
    // link.
    put64(bytes, at + 32, i % 2 ? shared : at + kHistory);
    header(bytes, at + kHistory, "##TX", kText, 0);
    std::memcpy(bytes.data() + at + kHistory + 24, "history", 7);
  }
  return bytes;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  for (uint64_t count : {10000ull, 100000ull, 1000000ull}) {
    const std::vector<unsigned char> bytes = fileWithHistories(count);
    cIO_s* in = cIO_memoryAlloc_ctor();
    cIO_write(in, bytes.data(), bytes.size());
    cIO_seek(in, 0, cIO_seekDirection_start);

    auto start = std::chrono::steady_clock::now();
    cMdf* file = cMdf_open(in);
    const double load = secondsSince(start);
    if (!file) {
      std::printf("file with %llu histories did not open\n",
                  static_cast<unsigned long long>(count));
      return 1;
    }
    cIO_s* out = cIO_memoryAlloc_ctor();
    start = std::chrono::steady_clock::now();
    const bool saved = cMdf_save(file, out);
    const double save = secondsSince(start);
    // Releasing the tree is timed by itself, and both streams are closed only after it.
    start = std::chrono::steady_clock::now();
    cMdf_close(file);
    const double close = secondsSince(start);

    // Counts the linked blocks: the header, the shared text, count histories and the own texts of
    // the even half. For 10000 histories that is 2 + 10000 + 5000 = 15002.
    const double blocks = 2.0 + 1.5 * static_cast<double>(count);
    std::printf(
        "%8llu histories (%.1f MB): load %.3f s (%.2f M blocks/s), save %.3f s%s, "
        "release %.3f s\n",
        static_cast<unsigned long long>(count), bytes.size() / 1e6, load, blocks / load / 1e6, save,
        saved ? "" : " FAILED", close);
    cIO_close(out);
    cIO_close(in);
  }
  return 0;
}
