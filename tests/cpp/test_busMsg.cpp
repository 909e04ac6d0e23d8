/*
 * Checks the bus message records and their helpers: payload length codes, identifier folding,
 * ordering by time and cloning. The clone tests fill a source, clone it into another record and
 * then look at what was copied, clamped or cleared. The last test relies on the record types
 * sharing one union, so that a header written through one member can be read through another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "velquin/cBusMsg.h"

namespace {

// The last two cases show that only the low four bits count: 0x1F is treated as 15 and gives 64,
// and 0xF8 is treated as 8 and gives 8.
TEST(BusMsg, DlcTable) {
  const struct {
    uint8_t dlc;
    uint8_t bytes;
  } cases[] = {{0, 0},   {5, 5},   {8, 8},   {9, 12},  {10, 16},   {11, 20},
               {12, 24}, {13, 32}, {14, 48}, {15, 64}, {0x1F, 64}, {0xF8, 8}};
  for (const auto& c : cases) EXPECT_EQ(cCanMsg_dlcToNob(c.dlc), c.bytes) << int(c.dlc);
}

TEST(BusMsg, GenericIdFolds) {
  EXPECT_EQ(cCANMsg_toGenericId(false, 0x123), 0x123u);
  // A standard identifier keeps its low 11 bits, so 0x1ABC becomes 0x2BC. An extended one gets bit
  // 31 set, which turns 0x18DAF110 into 0x98DAF110 and keeps the two ranges apart.
  EXPECT_EQ(cCANMsg_toGenericId(false, 0x1ABC), 0x2BCu);
  EXPECT_EQ(cCANMsg_toGenericId(true, 0x18DAF110), 0x98DAF110u);
  EXPECT_EQ(cLINMsg_toGenericId(0xFF), 0x7Fu);
}

// The comparison function is a template argument, so one table serves the three record types. NaN
// is neither smaller nor greater than a number, hence the expected 0 on either side.
template <typename Record, int (*Cmp)(const Record*, const Record*)>
void expectTimestampOrder() {
  Record a{}, b{};
  const struct {
    double lhs, rhs;
    int expected;
  } cases[] = {{1.5, 2.0, -1}, {2.0, 1.5, 1}, {1.5, 1.5, 0}, {NAN, 1.0, 0}, {1.0, NAN, 0}};
  for (const auto& c : cases) {
    a.timestamp = c.lhs;
    b.timestamp = c.rhs;
    EXPECT_EQ(Cmp(&a, &b), c.expected) << c.lhs << " vs " << c.rhs;
  }
}

TEST(BusMsg, CompareByTimestampOnly) {
  expectTimestampOrder<cCanMsg, cCanMsg_cmp>();
  expectTimestampOrder<cCanErrorMsg, cCanErrorMsg_cmp>();
  expectTimestampOrder<cLinMsg, cLinMsg_cmp>();
}

TEST(BusMsg, CanCloneIsSelfContained) {
  cCanMsg source{};
  source.timestamp = 3.25;
  source.id = 0x1FFFFFFF;
  source.ide = source.edl = source.brs = true;
  source.busChannel = 2;
  source.dlc = 3;
  source.dataBytes[0] = 1;
  source.dataBytes[1] = 2;
  source.dataBytes[2] = 3;
  source.dataBytes[3] = 0xEE;  // beyond dataLength: must not be copied
  source.dataLength = 3;
  source.data = source.dataBytes;

  cCanMsg copy{};
  cCanMsg_clone(&source, &copy);
  // Changing the source after the clone proves that the copy holds its own bytes: its first byte
  // must still be 1.
  source.dataBytes[0] = 0x55;

  EXPECT_EQ(copy.data, copy.dataBytes);
  EXPECT_EQ(copy.dataLength, 3u);
  EXPECT_EQ(copy.dataBytes[0], 1);
  EXPECT_EQ(copy.dataBytes[2], 3);
  for (int i = 3; i < 64; ++i) EXPECT_EQ(copy.dataBytes[i], 0) << i;
  EXPECT_EQ(copy.id, 0x1FFFFFFFu);
  EXPECT_TRUE(copy.ide && copy.edl && copy.brs && !copy.esi && !copy.remote);
  EXPECT_EQ(copy.busChannel, 2);
  EXPECT_EQ(copy.timestamp, 3.25);
}

TEST(BusMsg, CloneNeverCopiesPastTheArray) {
  cCanMsg can{};
  can.dataLength = 1000;
  cCanMsg canCopy{};
  cCanMsg_clone(&can, &canCopy);
  EXPECT_EQ(canCopy.dataLength, 64u);

  cLinMsg lin{};
  lin.dataLength = 200;
  lin.dataBytes[7] = 9;
  cLinMsg linCopy{};
  // The source's data pointer is null here, yet byte 7 must arrive, so the clone has to take the
  // payload from dataBytes.
  cLinMsg_clone(&lin, &linCopy);
  EXPECT_EQ(linCopy.dataLength, 8u);
  EXPECT_EQ(linCopy.dataBytes[7], 9);
  EXPECT_EQ(linCopy.data, linCopy.dataBytes);
}

TEST(BusMsg, ErrorCloneClearsPayload) {
  cCanErrorMsg source{};
  source.timestamp = 1.0;
  source.busChannel = 4;
  source.errorType = 3;
  cCanErrorMsg copy{};
  static const uint8_t junk[4] = {};
  // The target starts with a stale pointer and length, which the clone must overwrite rather than
  // leave in place.
  copy.data = junk;
  copy.dataLength = 4;
  cCanErrorMsg_clone(&source, &copy);
  EXPECT_EQ(copy.data, nullptr);
  EXPECT_EQ(copy.dataLength, 0u);
  EXPECT_EQ(copy.errorType, 3u);
  EXPECT_EQ(copy.busChannel, 4);
}

TEST(BusMsg, CloneWithNullChangesNothing) {
  cCanMsg can{};
  can.id = 7;
  cCanMsg_clone(nullptr, &can);
  cCanMsg_clone(&can, nullptr);
  EXPECT_EQ(can.id, 7u);
  cLinMsg lin{};
  lin.id = 7;
  cLinMsg_clone(nullptr, &lin);
  EXPECT_EQ(lin.id, 7u);
  cCanErrorMsg err{};
  err.busChannel = 7;
  cCanErrorMsg_clone(nullptr, &err);
  EXPECT_EQ(err.busChannel, 7);
}

TEST(BusMsg, CommonHeaderReadsThroughAnyMember) {
  cBusMsg_s message{};
  message.lin.timestamp = 2.5;
  message.lin.id = 0x21;
  message.lin.type = cMdfRecord_type_LIN_Frame;
  EXPECT_EQ(message.can.timestamp, 2.5);
  EXPECT_EQ(message.canError.id, 0x21u);
  EXPECT_EQ(message.can.type, cMdfRecord_type_LIN_Frame);
}

}  // namespace
