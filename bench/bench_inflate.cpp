// Inflating ##DZ data: cInflate_exact (libdeflate, in one call) against
// zlib's inflate stepping through the same bytes in 64 KiB output pieces, as
// the reader inflated them before. The data is 23 MB of classic CAN records
// (time stamp, identifier, length, payload) as a logger stores them, deflated
// by zlib at its default level, as they are and transposed. Prints the best
// of five runs of each.
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "velquin/cIO.h"
#include "velquin/cIO_memoryView.h"
#include "velquin/cInflate.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string canRecords(size_t count) {
  std::string records;
  records.reserve(count * 23);
  uint64_t state = 12345;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t time = i * 100000 + (state >> 60);
    const uint32_t id = 0x100 + static_cast<uint32_t>(i % 40);
    char record[23] = {};
    std::memcpy(record, &time, 8);
    std::memcpy(record + 8, &id, 4);
    record[12] = 8;
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Half of each payload changes from frame to frame, as signals do.
    std::memcpy(record + 13, &state, 4);
    std::memset(record + 17, static_cast<int>(i % 3), 6);
    records.append(record, sizeof record);
  }
  return records;
}

bool zlibInPieces(const std::string& deflated, std::string* out) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  stream.avail_in = static_cast<uInt>(deflated.size());
  out->clear();
  size_t produced = 0;
  int result = Z_OK;
  while (result == Z_OK) {
    if (out->size() < produced + 65536) out->resize(produced + 65536);
    stream.next_out = reinterpret_cast<Bytef*>(&(*out)[produced]);
    stream.avail_out = 65536;
    result = inflate(&stream, Z_NO_FLUSH);
    produced = out->size() - stream.avail_out;
  }
  inflateEnd(&stream);
  out->resize(produced);
  return result == Z_STREAM_END;
}

bool libdeflateExact(const std::string& deflated, uint64_t expected, std::string* out) {
  cIO_s* view = cIO_memoryView_ctor(deflated.data(), deflated.size());
  std::string reason;
  const bool ok = cInflate_exact(view, deflated.size(), expected, out, &reason);
  cIO_close(view);
  return ok;
}

template <typename Run>
double bestMs(Run run) {
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    if (!run()) return -1;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (ms < best) best = ms;
  }
  return best;
}

// Byte c of every record, then byte c + 1, ...: what a transposed ##DZ
// block deflates.
std::string transposed(const std::string& records, size_t columns) {
  std::string out;
  out.reserve(records.size());
  const size_t rows = records.size() / columns;
  for (size_t column = 0; column < columns; ++column) {
    for (size_t row = 0; row < rows; ++row) out.push_back(records[row * columns + column]);
  }
  return out;
}

bool measure(const char* what, const std::string& data) {
  uLongf deflatedSize = compressBound(data.size());
  std::string deflated(deflatedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(&deflated[0]), &deflatedSize,
                reinterpret_cast<const Bytef*>(data.data()), data.size(),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    return false;
  }
  deflated.resize(deflatedSize);
  std::string zlibOut, libdeflateOut;
  const double zlibMs = bestMs([&] { return zlibInPieces(deflated, &zlibOut); });
  const double libdeflateMs =
      bestMs([&] { return libdeflateExact(deflated, data.size(), &libdeflateOut); });
  if (zlibMs < 0 || libdeflateMs < 0 || zlibOut != data || libdeflateOut != data) {
    std::printf("%s: an inflater failed or gave other bytes than were deflated\n", what);
    return false;
  }
  std::printf("%s: %.1f MB deflated to %.1f MB\n", what, data.size() / 1e6, deflated.size() / 1e6);
  std::printf("  zlib inflate, 64 KiB pieces : %8.1f ms  %7.0f MB/s\n", zlibMs,
              data.size() / 1e3 / zlibMs);
  std::printf("  cInflate_exact (libdeflate) : %8.1f ms  %7.0f MB/s\n", libdeflateMs,
              data.size() / 1e3 / libdeflateMs);
  std::printf("  zlib / libdeflate           : %8.2fx\n", zlibMs / libdeflateMs);
  return true;
}

}  // namespace

int main() {
  const std::string records = canRecords(1000000);
  const bool ok =
      measure("CAN records", records) && measure("CAN records transposed", transposed(records, 23));
  return ok ? 0 : 1;
}
