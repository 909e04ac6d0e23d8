/*
 * Checks opening, querying and saving through the file handle, including null arguments and a
 * refused file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mdf_image.h"
#include "velquin/cMdf.h"
#include "velquin/cMdfBlock_HD.h"
#include "velquin/cMdfBlock_ID.h"

using test_mdf::MdfImage;
using test_mdf::OpenFile;

namespace {

TEST(FileHandle, StartTimeAndNullHandles) {
  MdfImage image;
  // Time in nanoseconds, then two offsets in minutes: the local time adds both, 120 * 60 = 7200
  // seconds.
  image.id().hd({0, 0, 0, 0, 0, 0}, 1500000000000000000ull, 60, 60);
  OpenFile open(image);
  ASSERT_NE(open.file, nullptr);
  EXPECT_EQ(cMdf_getStartTime(open.file, true), 1500000000.0);
  EXPECT_EQ(cMdf_getStartTime(open.file, false), 1500007200.0);
  EXPECT_TRUE(cMdf_getDataGroups(open.file)->empty());
  EXPECT_EQ(cMdf_getStartTime(nullptr, true), 0.0);
  EXPECT_EQ(cMdf_getDataGroups(nullptr), nullptr);
  EXPECT_EQ(cMdf_open(nullptr), nullptr);
  EXPECT_FALSE(cMdf_save(nullptr, open.stream.get()));
  EXPECT_FALSE(cMdf_save(open.file, nullptr));
  cMdf_close(nullptr);
}

TEST(FileHandle, RefusedFileLeavesTheStreamOpen) {
  MdfImage image;
  // A text block stands where the header block belongs, so opening fails; the caller still owns a
  // usable stream.
  image.id().text(64, std::string("x\0", 2));
  auto stream = image.stream();
  EXPECT_EQ(cMdf_open(stream.get()), nullptr);
  EXPECT_EQ(cIO_getSize(stream.get()), static_cast<int64_t>(image.bytes.size()));
}

}  // namespace
