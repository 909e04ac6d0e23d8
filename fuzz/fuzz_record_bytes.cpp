// The record-bytes layer: the bytes behind every data group's data link and
// every channel's signal-data link, read as one stream across lists, header
// lists and compressed blocks. Input: one parameter byte (the seed of the
// read sizes), then the MDF file in a memory buffer.
//
// Invariants: no read returns more than asked or runs past the stated size;
// reading the bytes twice (once in random pieces with seeks back, once in
// one pass) gives the same bytes; a damaged compressed block fails reads
// from then on instead of handing out other bytes.

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfBlock_CN.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfInflateLimits.h"
#include "velquin/cMdfRecordBytes.h"

namespace {

// Reads everything from the position on, in pieces of the given sizes.
std::string readAll(cIO_s* bytes, uint64_t size, fuzz::PieceSizes* sizes) {
  std::string out;
  std::vector<char> piece(4096);
  for (;;) {
    const size_t want = sizes ? sizes->next(piece.size()) : piece.size();
    const int64_t got = cIO_read(bytes, piece.data(), want);
    if (got <= 0) break;
    if (static_cast<uint64_t>(got) > want) std::abort();
    out.append(piece.data(), static_cast<size_t>(got));
    if (out.size() > size) std::abort();
  }
  return out;
}

void check(const cMdfBlock_t* storage, uint32_t seed) {
  fuzz::StreamPtr first(cMdfRecordBytes_open(storage));
  fuzz::StreamPtr second(cMdfRecordBytes_open(storage));
  if (!first || !second) return;
  const uint64_t size = cMdfRecordBytes_size(storage);
  fuzz::PieceSizes sizes(seed);
  const std::string whole = readAll(first.get(), size, nullptr);
  // A seek back into what was read must give the same bytes again.
  const uint64_t back = whole.empty() ? 0 : sizes.next(whole.size()) - 1;
  if (cIO_seek(first.get(), static_cast<int64_t>(back), cIO_seekDirection_start) !=
      static_cast<int64_t>(back)) {
    std::abort();
  }
  const std::string tail = readAll(first.get(), size, &sizes);
  // A block that failed to inflate ends reads at once, so the tail may be
  // shorter, but never different.
  if (tail.size() > whole.size() - back || whole.compare(back, tail.size(), tail) != 0) {
    std::abort();
  }
  const std::string pieces = readAll(second.get(), size, &sizes);
  if (pieces != whole) std::abort();
}

void checkChannels(const cdeq_cMdfBlockP& channels, uint32_t seed, unsigned depth) {
  if (depth > 8) return;
  for (const cMdfBlockRef& handle : channels) {
    const auto* channel = cMdfBlock_t_to_cMdfBlock_CN_t(handle.get());
    if (!channel) continue;
    if (cMdfRecordBytes_isStorage(channel->data.get())) check(channel->data.get(), seed);
    checkChannels(channel->composition, seed, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Kept small: a compressed block may state any length up to the limit.
  cMdf_setInflateLimits({uint64_t{64} << 20, uint64_t{16} << 20});
  fuzz::InputSplitter input(data, size);
  const uint32_t seed = input.takeByte();
  fuzz::StreamPtr stream = fuzz::memoryStream(input.data(), input.size());
  if (!stream) return 0;
  fuzz::FilePtr file(cMdf_open(stream.get()));
  if (!file) return 0;
  cdeq_cMdfBlockP* groups = cMdf_getDataGroups(file.get());
  if (!groups) return 0;
  for (const cMdfBlockRef& handle : *groups) {
    const auto* group = cMdfBlock_t_to_cMdfBlock_DG_t(handle.get());
    if (!group) continue;
    if (group->data) check(group->data.get(), seed);
    for (const cMdfBlockRef& channelGroup : group->channelGroups) {
      const auto* cg = cMdfBlock_t_to_cMdfBlock_CG_t(channelGroup.get());
      if (cg) checkChannels(cg->channels, seed, 0);
    }
  }
  return 0;
}
