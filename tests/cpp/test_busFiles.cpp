// Every fixture file the writer produced is opened and every data group is
// walked through the message container; each step must be what the writer
// put in. Files with faults must end or skip as documented, never crash.

#include <gtest/gtest.h>

#include <cstring>

#include "fixture_expectations.h"
#include "velquin/cIO_memoryAlloc.h"
#include "velquin/cMdf.h"
#include "velquin/cMdfBusMsgContainer.h"

namespace {

using OpenFile = velquin_test::OpenFixture;

// Compares one decoded message with its expected step, first the header that the record types
// share, then the fields of the type in hand. The caller has already matched the type, so reading
// the union member for it is valid here.
void expectMessage(const velquin_test::ExpectedRecord& step, const cBusMsg_s& message,
                   cMdfRecord_type type, const std::string& where) {
  SCOPED_TRACE(where);
  // Timestamps are compared for exact equality, with no tolerance, so a change in the order of the
  // floating-point steps that compute them can fail here.
  EXPECT_EQ(message.can.timestamp, step.f("timestamp"));
  EXPECT_EQ(message.can.id, step.u("id"));
  EXPECT_EQ(message.can.type, type);
  // An error frame has no payload, so its data pointer must be null and the length and byte checks
  // below are skipped.
  if (type == cMdfRecord_type_CAN_ErrorFrame) {
    EXPECT_EQ(message.canError.busChannel, step.u("bus"));
    EXPECT_EQ(message.canError.errorType, step.u("error_type"));
    EXPECT_EQ(message.canError.data, nullptr);
    return;
  }
  // Oversize logged lengths are clamped to the record's array.
  const uint64_t capacity = type == cMdfRecord_type_LIN_Frame ? 8 : 64;
  // The clamp applies only to steps flagged oversize. A flagged CAN length of 100 is expected as
  // 64 and a flagged LIN length of 12 as 8, while an unflagged length must come back unchanged.
  uint64_t length = step.u("data_length");
  if (step.flag("oversize") && length > capacity) length = capacity;
  EXPECT_EQ(message.can.dataLength, length);
  const std::vector<uint8_t> data = step.bytes("data");
  if (type == cMdfRecord_type_LIN_Frame) {
    const cLinMsg& lin = message.lin;
    // The pointer must aim into this very record, so the payload doesn't depend on a buffer held
    // elsewhere.
    EXPECT_EQ(lin.data, lin.dataBytes);
    EXPECT_EQ(lin.busChannel, step.u("bus"));
    EXPECT_EQ(lin.dir, step.flag("dir"));
    EXPECT_EQ(lin.receivedDataByteCount, step.u("received"));
    // This has to stop the helper, because the next line reads data.size() bytes from an array of
    // 8. It leaves only this function, and the walk in the caller goes on.
    ASSERT_LE(data.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(lin.dataBytes, lin.dataBytes + data.size()), data);
    return;
  }
  const cCanMsg& can = message.can;
  EXPECT_EQ(can.data, can.dataBytes);
  EXPECT_EQ(can.ide, step.flag("ide"));
  EXPECT_EQ(can.dir, step.flag("dir"));
  EXPECT_EQ(can.edl, step.flag("edl"));
  EXPECT_EQ(can.brs, step.flag("brs"));
  EXPECT_EQ(can.esi, step.flag("esi"));
  EXPECT_EQ(can.remote, step.flag("remote"));
  EXPECT_EQ(can.busChannel, step.u("bus"));
  EXPECT_EQ(can.dlc, step.u("dlc"));
  // Guards the 64-byte array in the same way before the payload is copied out for comparison.
  ASSERT_LE(data.size(), 64u);
  EXPECT_EQ(std::vector<uint8_t>(can.dataBytes, can.dataBytes + data.size()), data);
}

class BusFile : public testing::TestWithParam<const char*> {};

TEST_P(BusFile, EveryRecordDecodesToWhatWasWritten) {
  if (velquin_test::fixtureDir().empty()) GTEST_SKIP() << "VELQUIN_FIXTURE_DIR is not set";
  const std::string name = GetParam();
  const velquin_test::Expectation expected = velquin_test::loadExpectation(name + ".mf4");
  ASSERT_TRUE(expected.loaded) << name;
  OpenFile file(name + ".mf4");
  // Hostile files may be refused; if they open, their walks must match.
  if (file.mdf == nullptr && expected.header.at("opens") == "any") return;
  // From here a null file is a failure, since the only files allowed to stay closed are those
  // whose expectation says "any".
  ASSERT_NE(file.mdf, nullptr);

  cdeq_cMdfBlockP* groups = cMdf_getDataGroups(file.mdf);
  ASSERT_NE(groups, nullptr);
  ASSERT_EQ(groups->size(), expected.groups.size());
  for (size_t g = 0; g < groups->size(); ++g) {
    cMdfBlock_DG_t* group = cMdfBlock_t_to_cMdfBlock_DG_t_mut((*groups)[g].get());
    // The container is built once per group and used for both walks, then released after them.
    cMdfBusMsgContainer* container = cMdfBusMsgContainer_ctor(group);
    ASSERT_NE(container, nullptr);
    const auto& steps = expected.groups[g];
    // Twice: a container can be walked again and gives the same steps.
    for (int walk = 0; walk < 2; ++walk) {
      size_t index = 0;
      // A null message marks the end of the walk. The index moves in step with the iterator, so it
      // always names the expected step for the current message.
      for (auto it = cMdfBusMsgContainer_begin(container); it.message != nullptr;
           cMdfBusMsgContainer_next(&it), ++index) {
        const std::string where =
            name + " dg " + std::to_string(g) + " step " + std::to_string(index);
        // Must come before steps[index] is read: a walk that yields more messages than expected
        // stops here instead of indexing past the end.
        ASSERT_LT(index, steps.size()) << where;
        const auto type = static_cast<cMdfRecord_type>(steps[index].type());
        ASSERT_EQ(it.type, type) << where;
        // An Invalid step still takes up a place in the sequence, but it has no decoded fields to
        // compare.
        if (type != cMdfRecord_type_Invalid) expectMessage(steps[index], *it.message, type, where);
      }
      // Catches the opposite case, a walk that ended before all expected steps were seen.
      EXPECT_EQ(index, steps.size()) << name << " dg " << g;
    }
    cMdfBusMsgContainer_dtor(container);
  }
}

// The record map's decode plans are a shortcut: decoding every record with
// and without them must give the same bytes.
TEST_P(BusFile, PlansDecodeLikeTheRules) {
  if (velquin_test::fixtureDir().empty()) GTEST_SKIP() << "VELQUIN_FIXTURE_DIR is not set";
  const std::string name = GetParam();
  OpenFile file(name + ".mf4");
  if (file.mdf == nullptr) return;  // whether it opens is checked above
  for (cMdfBlockRef& handle : *cMdf_getDataGroups(file.mdf)) {
    cMdfBlock_DG_t* group = cMdfBlock_t_to_cMdfBlock_DG_t_mut(handle.get());
    cMdfBlock_DG_iteratorState state;
    cMdfBlock_DG_iteratorState_init(&state, group);
    size_t index = 0;
    // Nothing else in the loop moves the state on, so this call both returns the current record
    // and advances, and its null result ends the loop.
    while (const cMdfDecoderInput* input = cMdfBlock_DG_at(group, &state)) {
      // Working on a copy leaves the input for the planned decode untouched, so the two decodes
      // differ in the plan alone.
      cMdfDecoderInput byRules = *input;
      byRules.plan = nullptr;
      cBusMsg_s planned, ruled;
      // Both records are cleared in full because memcmp below also compares padding and fields
      // that a decoder leaves unwritten.
      std::memset(&planned, 0, sizeof planned);
      std::memset(&ruled, 0, sizeof ruled);
      ASSERT_EQ(state.decoder(input, &planned), state.decoder(&byRules, &ruled)) << index;
      // Each data pointer refers to its own record, so the two would differ even after identical
      // decoding. They are cleared before the byte comparison.
      planned.can.data = ruled.can.data = nullptr;
      EXPECT_EQ(std::memcmp(&planned, &ruled, sizeof planned), 0) << name << " record " << index;
      ++index;
    }
    cMdfBlock_DG_iteratorState_drop(&state);
  }
}

// Names carry no extension, as the tests add ".mf4" themselves. The last argument turns the name
// into the test's suffix, so it must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, BusFile,
    testing::Values("sorted_can", "sorted_can_multi", "sorted_can_fd", "sorted_can_fd_sd", "lin",
                    "conversions", "generic_groups", "unsorted_can", "unsorted_can_fd_vlsd",
                    "unsorted_rid1", "unsorted_rid2", "unsorted_rid4", "unsorted_rid8",
                    "unsorted_finalized", "unfinished_two_groups", "short_record_sorted",
                    "short_record_unsorted", "unknown_record_id", "oversize_lengths",
                    "truncated_data", "empty", "padded_texts", "text_comment",
                    "unsupported_data_type", "unsorted_vlsd_groups_last", "hostile_vlsd_count",
                    "hostile_dt_length", "hostile_record_id_size", "hostile_record_length"),
    [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
