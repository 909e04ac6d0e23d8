// Seeded damage: every byte of a small valid file changed, and the file cut
// at every length. Each variant either refuses to load or loads a tree that
// saves and loads again to the same shape; the sanitizers check the rest.
#include <gtest/gtest.h>

#include <string>

#include "mdf_image.h"
#include "velquin/cMdfBlock.h"
#include "velquin/cMdfBlock_HD.h"
#include "velquin/cMdfBlock_ID.h"

using test_mdf::LogCapture;
using test_mdf::MdfImage;

namespace {

MdfImage sample() {
  MdfImage image;
  image.id("UnFinMF ", 4);
  image.hd({0, 300, 0, 0, 0, 200}, 1600000000000000000ull, 60, 0);
  image.text(200, std::string("<HDcomment><common_properties/></HDcomment>\0\0\0\0", 48), "##MD");
  image.fh(300, 400, 500, 11).fh(400, 0, 500, 22).text(500, std::string("tool\0\0\0\0", 8));
  return image;
}

// Histories and comment of a loaded tree, or "-" when it did not load.
std::string shapeOf(const cMdfBlockRef& root) {
  const cMdfBlock_ID_t* id = carc_cMdfBlock_to_cMdfBlock_ID_t(root.handle());
  if (!id) return "-";
  const cMdfBlock_HD_t* hd = carc_cMdfBlock_to_cMdfBlock_HD_t(id->headerBlock.handle());
  return std::to_string(hd->fileHistories.size()) + "|" + std::string(cMdfBlock_HD_getComment(hd)) +
         "|" + std::to_string(hd->startTimeNs);
}

void expectSavesToSameShape(const MdfImage& image, const std::string& what) {
  auto stream = image.stream();
  cMdfBlockRef root = cMdfBlockRef::adopt(cMdfBlock_loadTree(stream.get()));
  if (!root) return;
  auto out = test_streams::memoryWith({});
  cMdfBlockSaveContext context;
  context.stream = out.get();
  ASSERT_EQ(cMdfBlock_save(root.get(), &context, nullptr), 1) << what;
  ASSERT_FALSE(context.failed) << what;
  cIO_seek(out.get(), 0, cIO_seekDirection_start);
  cMdfBlockRef again = cMdfBlockRef::adopt(cMdfBlock_loadTree(out.get()));
  EXPECT_EQ(shapeOf(again), shapeOf(root)) << what;
}

TEST(DamagedFile, EveryByteChangedLoadsSoundlyOrNotAtAll) {
  const MdfImage original = sample();
  LogCapture quiet;
  for (size_t at = 0; at < original.bytes.size(); ++at) {
    for (unsigned char value : {0x00, 0xFF, 0x01, 0x40}) {
      MdfImage damaged = original;
      damaged.bytes[at] = value;
      expectSavesToSameShape(damaged, "byte " + std::to_string(at) + " = " + std::to_string(value));
    }
  }
}

TEST(DamagedFile, EveryCutLoadsSoundlyOrNotAtAll) {
  const MdfImage original = sample();
  LogCapture quiet;
  for (size_t length = 0; length < original.bytes.size(); ++length) {
    MdfImage cut = original;
    cut.bytes.resize(length);
    expectSavesToSameShape(cut, "cut at " + std::to_string(length));
  }
  EXPECT_NE(shapeOf(cMdfBlockRef::adopt(cMdfBlock_loadTree(original.stream().get()))), "-");
}

}  // namespace
