#include <gtest/gtest.h>

#include "velquin/cIO.h"

namespace {

// A stream that offers no operation at all: every dispatch must answer with
// the fixed "missing operation" result instead of calling through null.
const cIO_vtable_t kEmptyTable = {nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(CioDispatch, MissingOperationsAnswerMinusTwo) {
  cIO_s stream{&kEmptyTable};
  char byte = 0;
  EXPECT_EQ(cIO_read(&stream, &byte, 1), -2);
  EXPECT_EQ(cIO_write(&stream, &byte, 1), -2);
  EXPECT_EQ(cIO_tell(&stream), -2);
  EXPECT_EQ(cIO_seek(&stream, 0, cIO_seekDirection_start), -2);
  EXPECT_EQ(cIO_close(&stream), 0);
  EXPECT_EQ(cIO_getSize(&stream), -2);
}

TEST(CioDispatch, NullStreamIsNeutral) {
  uint64_t location = 0;
  EXPECT_EQ(cIO_close(nullptr), 0);
  EXPECT_EQ(cIO_getSize(nullptr), -1);
  EXPECT_FALSE(cIO_pushLocation(nullptr, &location));
  EXPECT_FALSE(cIO_popLocation(nullptr, &location));
  cIO_cat(nullptr, nullptr);
}

}  // namespace
