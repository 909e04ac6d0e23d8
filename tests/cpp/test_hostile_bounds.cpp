// Shapes no logger writes but a crafted file can: chains of siblings far
// longer than the stack could follow by recursion. Loading, saving and
// releasing them must work in loops.

#include <gtest/gtest.h>

#include <cstdint>

#include "mdf_image.h"
#include "stream_helpers.h"
#include "velquin/cMdf.h"
#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfBlock_DG.h"

using test_mdf::MdfImage;

namespace {

constexpr uint64_t kCount = 200000;
constexpr uint64_t kFirst = 256;

struct FileCloser {
  void operator()(cMdf* file) const { cMdf_close(file); }
};
using FilePtr = std::unique_ptr<cMdf, FileCloser>;

// Data groups without channel groups or data, each linking the next.
MdfImage chainedDataGroups() {
  MdfImage image;
  image.minimal().hd({kFirst, 0, 0, 0, 0, 0});
  image.bytes.reserve(kFirst + 64 * kCount);
  for (uint64_t i = 0; i < kCount; ++i) {
    const uint64_t at = kFirst + 64 * i;
    image.block(at, "##DG", 64, {i + 1 < kCount ? at + 64 : 0, 0, 0, 0});
  }
  return image;
}

// One data group, one channel group of 8 data bytes, and a chain of channels
// that all read byte 0.
MdfImage chainedChannels() {
  constexpr uint64_t kGroup = kFirst + 64;
  constexpr uint64_t kChannels = kGroup + 104;
  MdfImage image;
  image.minimal().hd({kFirst, 0, 0, 0, 0, 0});
  image.bytes.reserve(kChannels + 160 * kCount);
  image.block(kFirst, "##DG", 64, {0, kGroup, 0, 0});
  image.block(kGroup, "##CG", 104, {0, kChannels, 0, 0, 0, 0});
  image.put<uint32_t>(kGroup + 24 + 48 + 20, 8);  // data bytes
  for (uint64_t i = 0; i < kCount; ++i) {
    const uint64_t at = kChannels + 160 * i;
    image.block(at, "##CN", 160, {i + 1 < kCount ? at + 160 : 0, 0, 0, 0, 0, 0, 0, 0});
    image.put<uint32_t>(at + 24 + 64 + 8, 8);  // bit count
  }
  return image;
}

size_t channelCount(cMdf* file) {
  const cMdfBlock_DG_t* group =
      carc_cMdfBlock_to_cMdfBlock_DG_t(cMdf_getDataGroups(file)->front().handle());
  return carc_cMdfBlock_to_cMdfBlock_CG_t(group->channelGroups[0].handle())->channels.size();
}

// Opens, saves into memory, opens the saved image and hands both to check.
template <class Check>
void roundTrip(const MdfImage& image, Check check) {
  auto stream = image.stream();
  FilePtr file(cMdf_open(stream.get()));
  ASSERT_NE(file, nullptr);
  check(file.get());
  test_streams::StreamPtr saved(cIO_memoryAlloc_ctor());
  ASSERT_TRUE(cMdf_save(file.get(), saved.get()));
  FilePtr reopened(cMdf_open(saved.get()));
  ASSERT_NE(reopened, nullptr);
  check(reopened.get());
}

TEST(HostileBounds, TwoHundredThousandChainedDataGroups) {
  roundTrip(chainedDataGroups(),
            [](cMdf* file) { EXPECT_EQ(cMdf_getDataGroups(file)->size(), kCount); });
}

TEST(HostileBounds, TwoHundredThousandChainedChannels) {
  roundTrip(chainedChannels(), [](cMdf* file) { EXPECT_EQ(channelCount(file), kCount); });
}

}  // namespace
