// Record map and record access over data groups built in memory: layouts that
// the fixture files do not show, and hostile ones.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "velquin/cIO_memoryAlloc.h"
#include "velquin/cMdfBlock_DT.h"
#include "velquin/cMdfBlock_SD.h"
#include "velquin/cMdfBlock_SI.h"
#include "velquin/cMdfBlock_TX.h"
#include "velquin/cMdfBusMsgContainer.h"
#include "velquin/cMdfDecodeRule_derive.h"
#include "velquin/cMdfRecordAccess.h"
#include "velquin/zf_log.h"

namespace {

// Takes over the pointer a block constructor returns, so the reference releases the block and
// callers must not free it themselves.
cMdfBlockRef adopt(cMdfBlock_t* block) {
  return cMdfBlockRef::adopt(carc_cMdfBlock_from_ptr(block));
}

// The cast is unchecked: Kind has to be the type whose constructor made the block, because a
// mismatch would not be reported.
template <class Kind>
Kind* as(const cMdfBlockRef& ref) {
  return static_cast<Kind*>(ref.get());
}

// The bytes are copied by a write into the stream, so the vector may be a temporary.
cIO_s* memoryWith(const std::vector<uint8_t>& bytes) {
  cIO_s* stream = cIO_memoryAlloc_ctor();
  cIO_write(stream, bytes.data(), bytes.size());
  // The write leaves the position behind the last byte; without this rewind a reader would start
  // at the end.
  cIO_seek(stream, 0, cIO_seekDirection_start);
  return stream;
}

// Filled by position, so the usual integer channel needs three values, as in {"CAN_DataFrame.ID",
// 0, 8}. Byte offsets count from the first data byte of a record, behind any record id.
struct ChannelSpec {
  const char* name;
  uint32_t byteOffset;
  uint32_t bitCount;
  cMdfDataType_t dataType = cMdfDataType_uintLE;
  cMdfBlockRef data{};  // a VLSD channel's values
};

// Bit offset and composition are not covered by the spec; tests that need them set them on the
// returned block.
cMdfBlockRef makeChannel(const ChannelSpec& wanted) {
  cMdfBlockRef channel = adopt(cMdfBlock_CN_ctor());
  auto* cn = as<cMdfBlock_CN_t>(channel);
  cMdfBlockRef name = adopt(cMdfBlock_TX_ctor());
  as<cMdfBlock_TX_t>(name)->text = wanted.name;
  cn->name = name;
  cn->byteOffset = wanted.byteOffset;
  cn->bitCount = wanted.bitCount;
  cn->dataType = wanted.dataType;
  // The file's type: ours is the file's plus one; a signed integer for one we do not read.
  cn->dataTypeRaw = wanted.dataType == cMdfDataType_unsupported ? 2 : wanted.dataType - 1;
  // The presence of a data link alone decides the channel type. A fixed-length channel that still
  // carries a link therefore has to get it after this call, as the last test does.
  cn->channelType = wanted.data ? cMdfChannelType_VLSD : cMdfChannelType_fixedLength;
  cn->data = wanted.data;
  return channel;
}

// dataBytes excludes the record id: with 1-byte ids and dataBytes 4, a record takes 5 bytes in the
// payload.
cMdfBlockRef makeGroup(uint64_t recordId, uint32_t dataBytes, std::vector<ChannelSpec> channels,
                       bool busSource = true) {
  cMdfBlockRef group = adopt(cMdfBlock_CG_ctor());
  auto* cg = as<cMdfBlock_CG_t>(group);
  cg->recordId = recordId;
  cg->dataBytes = dataBytes;
  for (const ChannelSpec& wanted : channels) cg->channels.push_back(makeChannel(wanted));
  cMdfBlockRef source = adopt(cMdfBlock_SI_ctor());
  // The source class steers the choice of decoder: with 2 a channel named like a CAN frame is
  // decoded as one, with 6 the group is generic.
  as<cMdfBlock_SI_t>(source)->sourceClass = busSource ? 2 : 6;
  cg->acquisitionSource = source;
  return group;
}

// Such a group has no channels and no fixed data size, since each of its records states its own
// length in 4 bytes behind the id. No file is parsed here, so the flag word and the bool are both
// set by hand.
cMdfBlockRef makeVlsdGroup(uint64_t recordId) {
  cMdfBlockRef group = adopt(cMdfBlock_CG_ctor());
  as<cMdfBlock_CG_t>(group)->recordId = recordId;
  as<cMdfBlock_CG_t>(group)->flags = 1;
  as<cMdfBlock_CG_t>(group)->vlsd = true;
  return group;
}

// Owns a data group with its channel groups and an in-memory data block. Tests may change the
// blocks after construction, but the record map keeps what it was built from until it is updated
// again.
struct DataGroup {
  cMdfBlockRef ref = adopt(cMdfBlock_DG_ctor());
  cMdfBlock_DG_t* get() const { return as<cMdfBlock_DG_t>(ref); }

  DataGroup(uint8_t recordIdSize, std::vector<cMdfBlockRef> groups,
            const std::vector<uint8_t>& payload) {
    get()->recordIdSize = recordIdSize;
    for (auto& group : groups) get()->channelGroups.push_back(group);
    get()->data = adopt(cMdfBlock_DT_ctor_fromIO(memoryWith(payload)));
    // Has to come after the id size and the channel groups are set, because the map's keys and
    // entries are derived from them.
    cMdfBlock_DG_updateRecordMap(get());
  }

  // Positions reached after each record, until the walk ends.
  std::vector<uint64_t> walk() const {
    // A fresh state for each call, so every walk starts at the first record.
    cMdfBlock_DG_iteratorState state;
    cMdfBlock_DG_iteratorState_init(&state, get());
    std::vector<uint64_t> positions;
    // The cap ends a walk that returns records without advancing; the 100 positions it leaves then
    // fail the comparison instead of hanging the test.
    while (cMdfBlock_DG_at(get(), &state) != nullptr && positions.size() < 100)
      positions.push_back(state.position);
    cMdfBlock_DG_iteratorState_drop(&state);
    return positions;
  }
};

// One byte: the id; the container gives CAN data frames with that id.
std::vector<ChannelSpec> idOnly() { return {{"CAN_DataFrame.ID", 0, 8}}; }

// With no record ids, 30 bytes in records of 10 give three records, and the map files the group
// under key 0 rather than its id 7.
TEST(RecordAccess, SortedRecordsFollowEachOther) {
  DataGroup group(0, {makeGroup(7, 10, idOnly())}, std::vector<uint8_t>(30));
  ASSERT_EQ(cMdfBlock_DG_recordMap(group.get()).size(), 1u);
  EXPECT_EQ(cMdfBlock_DG_recordMap(group.get()).count(0), 1u);
  EXPECT_EQ(group.walk(), (std::vector<uint64_t>{10, 20, 30}));
}

// The records take 1 + 4 and 1 + 6 bytes, so the second starts at 5 and ends at 12. Both decoded
// channels sit at data byte 0, right behind the id: 0xAA for the first record, 0x03 for the
// second.
TEST(RecordAccess, UnsortedRecordsGoToTheirGroups) {
  DataGroup group(
      1, {makeGroup(1, 4, idOnly()), makeGroup(2, 6, {{"CAN_ErrorFrame.ErrorType", 0, 8}})},
      {0x01, 0xAA, 0xBB, 0xCC, 0xDD, 0x02, 0x03, 0x22, 0x33, 0x44, 0x55, 0x66});
  cMdfBusMsgContainer* container = cMdfBusMsgContainer_ctor(group.get());
  auto it = cMdfBusMsgContainer_begin(container);
  ASSERT_NE(it.message, nullptr);
  EXPECT_EQ(it.type, cMdfRecord_type_CAN_DataFrame);
  EXPECT_EQ(it.message->can.id, 0xAAu);
  cMdfBusMsgContainer_next(&it);
  ASSERT_NE(it.message, nullptr);
  EXPECT_EQ(it.type, cMdfRecord_type_CAN_ErrorFrame);
  EXPECT_EQ(it.message->canError.errorType, 3u);
  EXPECT_EQ(container->state.position, 12u);
  cMdfBusMsgContainer_next(&it);
  EXPECT_EQ(it.message, nullptr);
  // The end clears the container as well as the message, which marks the iterator as finished for
  // the further call below.
  EXPECT_EQ(it.container, nullptr);
  cMdfBusMsgContainer_next(&it);  // after the end: nothing changes
  EXPECT_EQ(it.message, nullptr);
  cMdfBusMsgContainer_dtor(container);
}

// A 6-byte record: id, length, then a 4-byte field standing in for the payload. The real bytes
// come from source, either a VLSD channel group or a signal data block, and its link makes the
// channel a VLSD one.
std::vector<ChannelSpec> withVariableBytes(cMdfBlockRef source) {
  return {{"CAN_DataFrame.ID", 0, 8},
          {"CAN_DataFrame.DataLength", 1, 8},
          {"CAN_DataFrame.DataBytes", 2, 32, cMdfDataType_byteArray, source}};
}

TEST(RecordAccess, VlsdRecordsBehindTheirParent) {
  // One block in two roles: the DataBytes channel links it and the data group lists it, which ties
  // records with id 3 to the parents with id 1.
  const cMdfBlockRef vlsd = makeVlsdGroup(3);
  const struct {
    const char* what;
    std::vector<uint8_t> payload;
    // Expected position after each parent, with the values it consumed. In the first case the
    // parent takes 1 + 6 bytes and its values 1 + 4 + 2, giving 14; the next parent takes 7 and
    // its empty values 5, giving 26. A lone VLSD record yields no position of its own, so in the
    // third case its 6 bytes show up only in the 13. Where values are incomplete, the parent is
    // not returned either.
    std::vector<uint64_t> positions;
  } cases[] = {
      {"parent then its values",
       {1,      0x10, 2, 0, 0, 0, 0, /**/ 3, 2, 0, 0, 0, 0xA1, 0xA2, /**/ 1, 0x11, 0, 0, 0, 0, 0,
        /**/ 3, 0,    0, 0, 0},
       {14, 26}},
      {"parent followed by another parent: only the parent is consumed",
       {1, 0x10, 2, 0, 0, 0, 0, /**/ 1, 0x11, 0, 0, 0, 0, 0},
       {7, 14}},
      {"a VLSD record on its own is stepped over",
       {3, 1, 0, 0, 0, 0xFF, /**/ 1, 0x10, 0, 0, 0, 0, 0},
       {13}},
      {"values cut short end the walk", {1, 0x10, 2, 0, 0, 0, 0, /**/ 3, 2, 0, 0, 0, 0xA1}, {}},
      {"a huge count is not believed",
       {1, 0x10, 2, 0, 0, 0, 0, /**/ 3, 0xFF, 0xFF, 0xFF, 0xFF},
       {}},
      {"a lone VLSD record running past the end", {3, 0xFF, 0xFF, 0xFF, 0x7F, 0}, {}},
  };
  for (const auto& c : cases) {
    DataGroup group(1, {makeGroup(1, 6, withVariableBytes(vlsd)), vlsd}, c.payload);
    EXPECT_EQ(group.walk(), c.positions) << c.what;
  }

  // The first case once more through the container, since positions alone do not show that the
  // values reach the decoded message.
  DataGroup group(1, {makeGroup(1, 6, withVariableBytes(vlsd)), vlsd}, cases[0].payload);
  cMdfBusMsgContainer* container = cMdfBusMsgContainer_ctor(group.get());
  auto it = cMdfBusMsgContainer_begin(container);
  ASSERT_EQ(it.type, cMdfRecord_type_CAN_DataFrame);
  EXPECT_EQ(it.message->can.dataLength, 2u);
  EXPECT_EQ(it.message->can.dataBytes[0], 0xA1);
  EXPECT_EQ(it.message->can.dataBytes[1], 0xA2);
  cMdfBusMsgContainer_dtor(container);
}

// The last 4 bytes of each 6-byte record are a little-endian offset into the signal data: 0, 7 and
// 0xFF.
TEST(RecordAccess, SignalDataEntries) {
  // Entries: count 3 at offset 0, count 100 at offset 7 of which only 2 bytes exist.
  const std::vector<uint8_t> signal = {3, 0, 0, 0, 0xB1, 0xB2, 0xB3, 100, 0, 0, 0, 0xC1, 0xC2};
  cMdfBlockRef sd = adopt(cMdfBlock_SD_ctor_fromIO(memoryWith(signal)));
  const std::vector<uint8_t> payload = {0x10,      3, 0,    0, 0, 0, /**/ 0x11, 2, 7, 0, 0, 0,
                                        /**/ 0x12, 0, 0xFF, 0, 0, 0};
  DataGroup group(0, {makeGroup(0, 6, withVariableBytes(sd))}, payload);
  cMdfBlock_DG_iteratorState state;
  cMdfBlock_DG_iteratorState_init(&state, group.get());
  // Each entry keeps its 4-byte count in front, corrected to the bytes that exist. The entry at 7
  // has its count in bytes 7 to 10 of 13, so 100 becomes 2. Offset 255 lies past the end and gives
  // an empty entry, while the record itself is still returned.
  const std::vector<std::vector<uint8_t>> expected = {
      {3, 0, 0, 0, 0xB1, 0xB2, 0xB3}, {2, 0, 0, 0, 0xC1, 0xC2}, {0, 0, 0, 0}};
  for (const auto& entry : expected) {
    const cMdfDecoderInput* input = cMdfBlock_DG_at(group.get(), &state);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(input->variableLengthData,
                                   input->variableLengthData + input->variableLengthLength),
              entry);
  }
  EXPECT_EQ(cMdfBlock_DG_at(group.get(), &state), nullptr);
  cMdfBlock_DG_iteratorState_drop(&state);
}

// Sorted records of 0 bytes would never advance, so they must end the walk at once rather than
// repeat the same position.
TEST(RecordAccess, UnreadableDataGroupsGiveNoRecords) {
  const std::vector<uint8_t> payload(64, 1);
  const struct {
    const char* what;
    uint8_t recordIdSize;
    uint32_t dataBytes;
  } cases[] = {
      {"record id size 3", 3, 4}, {"record id size 9", 9, 4}, {"sorted records of 0 bytes", 0, 0}};
  for (const auto& c : cases) {
    DataGroup group(c.recordIdSize, {makeGroup(1, c.dataBytes, idOnly())}, payload);
    EXPECT_TRUE(group.walk().empty()) << c.what;
  }
  // A data block whose header claims far more than its stream holds, and a
  // record length near the limit: the walk ends without reserving the claim.
  DataGroup claims(0, {makeGroup(1, 0x7FFFFFF0, idOnly())}, payload);
  // A record of 0x7FFFFFF0 bytes fits into the claimed 2^40, so comparing the two sizes cannot
  // rule it out; only the 64 bytes really in the stream end the walk.
  as<cMdfBlock_DT_t>(claims.get()->data)->header.length = uint64_t{1} << 40;
  EXPECT_TRUE(claims.walk().empty());

  DataGroup noData(0, {makeGroup(1, 4, idOnly())}, payload);
  // The constructor always attaches a data block, so it is removed afterwards, with the record map
  // already built.
  noData.get()->data.reset();
  EXPECT_TRUE(noData.walk().empty());
}

// The VLSD group in front is passed over, and the first group with fixed-size records is taken.
// Its 2-byte records split 6 bytes at 2, 4 and 6; the 3-byte group would give 3 and 6.
TEST(RecordAccess, SortedGroupWithSeveralChannelGroupsReadsTheFirst) {
  DataGroup group(0, {makeVlsdGroup(9), makeGroup(5, 2, idOnly()), makeGroup(6, 3, idOnly())},
                  std::vector<uint8_t>(6));
  ASSERT_EQ(cMdfBlock_DG_recordMap(group.get()).size(), 1u);
  // The key is 0 for lack of record ids, but the entry keeps the id of the group it came from.
  EXPECT_EQ(cMdfBlock_DG_recordMap(group.get()).at(0).recordId, 5u);
  EXPECT_EQ(group.walk(), (std::vector<uint64_t>{2, 4, 6}));
}

// Both groups have the same CAN channel name and differ only in their source, so the name by
// itself must not select a CAN decoder. The payload can be empty because the map is built from the
// channel groups.
TEST(RecordAccess, DecoderFollowsTheSource) {
  DataGroup bus(1, {makeGroup(1, 1, idOnly(), true)}, {});
  DataGroup ecu(1, {makeGroup(1, 1, idOnly(), false)}, {});
  EXPECT_EQ(cMdfBlock_DG_recordMap(bus.get()).at(1).messageType, cMdfRecord_type_CAN_DataFrame);
  EXPECT_EQ(cMdfBlock_DG_recordMap(ecu.get()).at(1).messageType, cMdfRecord_type_Generic);
  EXPECT_EQ(cMdfBlock_DG_recordMap(ecu.get()).at(1).decoder, cMdfDecoders_decodeGeneric);
}

// Sorted takes both conditions, no record ids and a single channel group; each negative case
// breaks one of them, and a null group counts as not sorted.
TEST(RecordAccess, IsSorted) {
  DataGroup one(0, {makeGroup(1, 1, idOnly())}, {});
  DataGroup unsorted(1, {makeGroup(1, 1, idOnly())}, {});
  DataGroup two(0, {makeGroup(1, 1, idOnly()), makeGroup(2, 1, idOnly())}, {});
  EXPECT_TRUE(cMdfBlock_DG_isSorted(one.get()));
  EXPECT_FALSE(cMdfBlock_DG_isSorted(unsorted.get()));
  EXPECT_FALSE(cMdfBlock_DG_isSorted(two.get()));
  EXPECT_FALSE(cMdfBlock_DG_isSorted(nullptr));
}

// The return value is the full length including the 2-byte id, so adding it to the offset gives
// the next record: 0 + 5 = 5, then 5 + 11 = 16. The raw bytes leave out the id but keep a VLSD
// record's 4-byte length, hence 4 + 5 = 9.
TEST(RecordAccess, RawRecords) {
  const cMdfBlockRef vlsd = makeVlsdGroup(3);
  DataGroup group(2, {makeGroup(1, 3, idOnly()), vlsd},
                  {1, 0, 0xA, 0xB, 0xC, /**/ 3, 0, 5, 0, 0, 0, 1, 2, 3, 4, 5, /**/ 7, 0, 0});
  cMdfRawRecord raw;
  ASSERT_EQ(cMdfBlock_DG_getRecordDataRaw(nullptr, group.get(), 0, &raw), 5u);
  EXPECT_EQ(raw.recordId, 1u);
  EXPECT_EQ(raw.bytes, std::string("\x0A\x0B\x0C"));
  ASSERT_EQ(cMdfBlock_DG_getRecordDataRaw(nullptr, group.get(), 5, &raw), 2u + 9u);
  EXPECT_EQ(raw.recordId, 3u);
  EXPECT_EQ(raw.bytes.size(), 9u);
  // Marks a failed call. It cannot be 0 or a negative number, as the result is an unsigned length.
  const uint32_t none = 0xFFFFFFFFu;
  EXPECT_EQ(cMdfBlock_DG_getRecordDataRaw(nullptr, group.get(), 16, &raw), none);  // unknown id 7
  EXPECT_EQ(cMdfBlock_DG_getRecordDataRaw(nullptr, group.get(), 19, &raw), none);  // the end
  EXPECT_EQ(cMdfBlock_DG_getRecordDataRaw(nullptr, group.get(), 1000, &raw), none);
  EXPECT_EQ(cMdfBlock_DG_getRecordDataRaw(nullptr, nullptr, 0, &raw), none);
}

// Log records at warning level, collected while a test runs.
std::vector<std::string> gWarnings;
// The text is copied out between the two pointers, because the log's buffer lasts only for the
// call; starting at message_begin leaves out the prefix of the log line. Errors and other levels
// are ignored.
void collectWarnings(const zf_log_message* message, void*) {
  if (message->level == ZF_LOG_WARN)
    gWarnings.emplace_back(message->message_begin, static_cast<const char*>(message->write_pos));
}

TEST(DecodeRuleDerivation, LeavesInDepthFirstOrder) {
  // The parent of a composition gives no rule itself; only its leaves do.
  cMdfBlockRef composed = makeChannel({"CAN_DataFrame", 8, 0});
  auto* frame = as<cMdfBlock_CN_t>(composed);
  cMdfBlockRef id = makeChannel({"CAN_DataFrame.ID", 4, 29});
  // Together with byte offset 4 this gives bit 4 * 8 + 3 = 35 in the rule; the parent's own byte
  // offset 8 is not added.
  as<cMdfBlock_CN_t>(id)->bitOffset = 3;
  frame->composition.push_back(id);
  frame->composition.push_back(
      makeChannel({"CAN_DataFrame.DataBytes", 9, 64, cMdfDataType_byteArray}));
  frame->composition.push_back(makeChannel({"CAN_DataFrame.Dir", 8, 1, cMdfDataType_unsupported}));
  // The same channel linked a second time contributes once.
  frame->composition.push_back(id);

  cMdfBlockRef group = makeGroup(1, 20, {{"Timestamp", 0, 64, cMdfDataType_floatLE}});
  as<cMdfBlock_CG_t>(group)->channels.push_back(composed);

  // The log output is global to the process. It is put back before the first assertion, since a
  // failing ASSERT leaves the test and would keep the collector installed for later ones.
  const zf_log_sink saved = _zf_log_global_output;
  gWarnings.clear();
  zf_log_set_output_v(ZF_LOG_PUT_MSG, nullptr, collectWarnings);
  const cMdfDecodeRule_vector* rules = cMdfBlock_CG_getDecodingRules(as<cMdfBlock_CG_t>(group));
  _zf_log_global_output = saved;

  ASSERT_EQ(rules->size(), 4u);
  const char* names[] = {"Timestamp", "CAN_DataFrame.ID", "CAN_DataFrame.DataBytes",
                         "CAN_DataFrame.Dir"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ((*rules)[i].name, names[i]);
  EXPECT_EQ((*rules)[0].valueKind, cMdfValueKind_float);
  EXPECT_EQ((*rules)[1].bitOffset, 35u);
  EXPECT_EQ((*rules)[1].bitCount, 29u);
  EXPECT_EQ((*rules)[1].field, cMdfDecodeRuleField_ID);
  EXPECT_EQ((*rules)[2].valueKind, cMdfValueKind_byteArray);
  EXPECT_EQ((*rules)[3].valueKind, cMdfValueKind_unsigned);
  EXPECT_FALSE((*rules)[3].littleEndian);
  EXPECT_EQ(gWarnings, std::vector<std::string>{
                           "Unsupported channel data type: 2 (signed integer, little endian) of "
                           "##CN at offset 0x0 ('CAN_DataFrame.Dir'): read as an unsigned "
                           "big-endian value"});

  // Rebuilding keeps the vector in place.
  EXPECT_EQ(cMdfBlock_CG_getDecodingRules(as<cMdfBlock_CG_t>(group)), rules);
  // A second call must not append to the first result, which would give 8 rules.
  EXPECT_EQ(rules->size(), 4u);
}

// Both channels link the same block, so only the channel type can account for the different
// results.
TEST(DecodeRuleDerivation, VariableLengthSourceOnlyForVlsdChannels) {
  cMdfBlockRef sd = adopt(cMdfBlock_SD_ctor_fromIO(memoryWith({})));
  cMdfBlockRef group =
      makeGroup(1, 8, {{"CAN_DataFrame.DataBytes", 0, 64, cMdfDataType_byteArray, sd}});
  cMdfBlockRef fixed = makeChannel({"CAN_DataFrame.ID", 0, 8});
  // Set after makeChannel, which would have turned a channel with a link into a VLSD one.
  as<cMdfBlock_CN_t>(fixed)->data = sd;  // a data link on a fixed-length channel
  as<cMdfBlock_CG_t>(group)->channels.push_back(fixed);
  const cMdfDecodeRule_vector* rules = cMdfBlock_CG_getDecodingRules(as<cMdfBlock_CG_t>(group));
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].variableLengthSource, sd.get());
  EXPECT_EQ((*rules)[1].variableLengthSource, nullptr);
}

}  // namespace
