/*
 * Checks how raw record bytes become bus messages. A list of decode rules says where each field's
 * bits lie and how to convert them; a decoder walks that list over one record, plus any
 * variable-length data, and fills a message or reports it as invalid. The tests build records and
 * rules by hand, so bit offsets in the rules must agree with the byte positions written into the
 * records. Further tests cover the choice of a decoder from channel names and compare decoding
 * through a prepared plan with decoding by the rules alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "decode/decodePlan.h"
#include "velquin/cMdfDecoders.h"

namespace {

// Offsets and sizes are in bits, so byte 8 is offset 64. The field comes from the name in the last
// step; tests that need a field the name does not give must set it after this call.
cMdfDecodeRule makeRule(const char* name, uint64_t bitOffset, uint64_t bitCount,
                        cMdfValueKind_t kind = cMdfValueKind_unsigned,
                        const cMdfBlock_t* variableLengthSource = nullptr) {
  cMdfDecodeRule rule;
  cMdfDecodeRule_init(&rule);
  rule.name = name;
  rule.bitOffset = bitOffset;
  rule.bitCount = bitCount;
  rule.valueKind = kind;
  rule.littleEndian = true;
  rule.variableLengthSource = variableLengthSource;
  cMdfDecodeRule_mapName(&rule);
  return rule;
}

// Any non-null pointer marks a rule as variable-length; decoders never look
// behind it.
const cMdfBlock_t* const kSomeSource = reinterpret_cast<const cMdfBlock_t*>(&kSomeSource);

// Drops its rules at the end of the scope, which frees conversions set on them. An input points at
// the vector inside, so this object has to live as long as the input is used.
struct Rules {
  cMdfDecodeRule_vector rules;
  ~Rules() {
    for (auto& rule : rules) cMdfDecodeRule_drop(&rule);
  }
};

// Record of a classic CAN data frame group as a logger lays it out.
struct CanRecord {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(24);
  CanRecord(double time, uint8_t bus, uint32_t id, bool ide, uint8_t dlc, uint8_t length,
            uint8_t flags /* Dir, EDL, BRS, ESI from bit 0 */) {
    std::memcpy(&bytes[0], &time, 8);
    bytes[8] = bus;
    std::memcpy(&bytes[9], &id, 4);
    // The IDE flag shares byte 12 with the top five bits of the 29-bit id. For 0x18DAF110 that
    // byte is 0x18, and the flag makes it 0x98. It has to be set after the id is copied, or the
    // copy would erase it.
    bytes[12] |= uint8_t(ide << 7);
    bytes[13] = dlc;
    bytes[14] = length;
    bytes[15] = flags;
    for (int i = 0; i < 8; ++i) bytes[16 + i] = uint8_t(0xA0 + i);
  }
};

// The offsets mirror the byte layout of CanRecord and must change with it. The id takes bits 72 to
// 100 and IDE is bit 12 * 8 + 7 = 103, the top bit of the same byte 12. The payload rule comes
// last, either as bytes in the record or as a variable-length entry.
void addCanDataFrameRules(cMdfDecodeRule_vector& rules, bool variableLengthBytes = false) {
  rules.push_back(makeRule("Timestamp", 0, 64, cMdfValueKind_float));
  rules.push_back(makeRule("CAN_DataFrame.BusChannel", 64, 8));
  rules.push_back(makeRule("CAN_DataFrame.ID", 72, 29));
  rules.push_back(makeRule("CAN_DataFrame.IDE", 12 * 8 + 7, 1));
  rules.push_back(makeRule("CAN_DataFrame.DLC", 104, 4));
  rules.push_back(makeRule("CAN_DataFrame.DataLength", 112, 8));
  rules.push_back(makeRule("CAN_DataFrame.Dir", 120, 1));
  rules.push_back(makeRule("CAN_DataFrame.EDL", 121, 1));
  rules.push_back(makeRule("CAN_DataFrame.BRS", 122, 1));
  rules.push_back(makeRule("CAN_DataFrame.ESI", 123, 1));
  if (variableLengthBytes)
    rules.push_back(
        makeRule("CAN_DataFrame.DataBytes", 128, 64, cMdfValueKind_byteArray, kSomeSource));
  else
    rules.push_back(makeRule("CAN_DataFrame.DataBytes", 128, 64, cMdfValueKind_byteArray));
}

// Keeps pointers to the record, the variable data and the rules, not copies, so they must outlive
// the input. No plan is set and the record index is 0; tests that need either one fill it in
// afterwards.
cMdfDecoderInput inputFor(const std::vector<uint8_t>& record, const cMdfDecodeRule_vector& rules,
                          const std::vector<uint8_t>& variable = {}) {
  return cMdfDecoderInput{
      record.data(), record.size(), variable.data(), variable.size(), &rules, nullptr, 0};
}

// An entry is a four-byte count followed by the data. `count` and `present` are separate so that
// an entry can claim more bytes than it delivers.
std::vector<uint8_t> variableEntry(uint32_t count, uint8_t fill, uint32_t present) {
  std::vector<uint8_t> entry(4 + present, fill);
  std::memcpy(entry.data(), &count, 4);
  return entry;
}

TEST(Decoders, CanDataFrame) {
  Rules r;
  addCanDataFrameRules(r.rules);
  // Flags 0b0101 set bits 0 and 2, which are Dir and BRS; EDL and ESI stay off.
  const CanRecord record(1.25, 3, 0x18DAF110, true, 8, 8, 0b0101);
  const auto input = inputFor(record.bytes, r.rules);
  cBusMsg_s message;
  // Filled with junk so that a field the decoder forgets to set shows up in the checks.
  std::memset(&message, 0x5A, sizeof message);

  ASSERT_EQ(cMdfDecoders_decodeCanDataFrame(&input, &message), cMdfRecord_type_CAN_DataFrame);
  const cCanMsg& can = message.can;
  EXPECT_EQ(can.type, cMdfRecord_type_CAN_DataFrame);
  EXPECT_EQ(can.timestamp, 1.25);
  EXPECT_EQ(can.busChannel, 3);
  EXPECT_EQ(can.id, 0x18DAF110u);
  EXPECT_TRUE(can.ide);
  EXPECT_EQ(can.dlc, 8);
  EXPECT_EQ(can.dataLength, 8u);
  EXPECT_TRUE(can.dir && can.brs && !can.edl && !can.esi && !can.remote);
  // The payload pointer leads into the message itself, so a plain copy of the message would still
  // point at the old one.
  EXPECT_EQ(can.data, can.dataBytes);
  EXPECT_EQ(can.dataBytes[0], 0xA0);
  EXPECT_EQ(can.dataBytes[7], 0xA7);
  EXPECT_EQ(can.dataBytes[8], 0);  // cleared, not left from before
}

// Channels outside the bus-logging names (a logger's own flags, optional
// components) are passed over: the message is what the known fields say.
TEST(Decoders, UnknownChannelsArePassedOver) {
  const struct {
    cMdfDecoderFn decode;
    const char* extra;
    cMdfRecord_type type;
  } cases[] = {
      {cMdfDecoders_decodeCanDataFrame, "CAN_DataFrame.Flags", cMdfRecord_type_CAN_DataFrame},
      {cMdfDecoders_decodeCanRemoteFrame, "CAN_RemoteFrame.Flags", cMdfRecord_type_CAN_RemoteFrame},
      {cMdfDecoders_decodeCanErrorFrame, "CAN_ErrorFrame.DataBytes",
       cMdfRecord_type_CAN_ErrorFrame},
      {cMdfDecoders_decodeLinFrame, "LIN_Frame.Checksum", cMdfRecord_type_LIN_Frame},
  };
  for (const auto& c : cases) {
    Rules r;
    // The unknown channel appears both before and after the time stamp, once as a byte array and
    // once as a number, so neither its position nor its kind may stop the decoder.
    r.rules.push_back(makeRule(c.extra, 0, 64, cMdfValueKind_byteArray));
    r.rules.push_back(makeRule("Timestamp", 0, 64, cMdfValueKind_float));
    r.rules.push_back(makeRule(c.extra, 64, 8));
    const CanRecord record(1.5, 1, 0x123, false, 8, 8, 0);
    const auto input = inputFor(record.bytes, r.rules);
    cBusMsg_s message{};
    EXPECT_EQ(c.decode(&input, &message), c.type) << c.extra;
    // Type and time stamp are read through `can` for the LIN frame too, which relies on the
    // message kinds keeping these fields at the same place.
    EXPECT_EQ(message.can.type, c.type) << c.extra;
    EXPECT_EQ(message.can.timestamp, 1.5) << c.extra;
  }

  // An unknown variable-length channel ahead of the payload: its entry is
  // stepped over, the payload is the entry behind it.
  Rules r;
  r.rules.push_back(makeRule("CAN_DataFrame.Extra", 0, 64, cMdfValueKind_byteArray, kSomeSource));
  addCanDataFrameRules(r.rules, true);
  r.rules.push_back(makeRule("CAN_DataFrame.Foo", 0, 8));
  const CanRecord record(1.0, 1, 0x123, false, 8, 3, 0);
  // The first entry takes 4 + 2 = 6 bytes, so the payload's count is found at byte 6. Taking the
  // first entry for the payload would give 0x11 bytes instead of 0x22.
  std::vector<uint8_t> variable = variableEntry(2, 0x11, 2);
  const std::vector<uint8_t> payload = variableEntry(3, 0x22, 3);
  variable.insert(variable.end(), payload.begin(), payload.end());
  const auto input = inputFor(record.bytes, r.rules, variable);
  cBusMsg_s message{};
  ASSERT_EQ(cMdfDecoders_decodeCanDataFrame(&input, &message), cMdfRecord_type_CAN_DataFrame);
  EXPECT_EQ(message.can.id, 0x123u);
  EXPECT_EQ(message.can.dataLength, 3u);
  EXPECT_EQ(message.can.dataBytes[0], 0x22);
  EXPECT_EQ(message.can.dataBytes[2], 0x22);
}

// A virtual channel's raw value is the record's index in its group.
TEST(Decoders, VirtualChannelsTakeTheRecordIndex) {
  Rules r;
  r.rules.push_back(makeRule("t", 0, 0));
  // The name "t" maps to no field, so the field is set by hand. A virtual channel has no bits in
  // the record, hence the size 0.
  r.rules.back().field = cMdfDecodeRuleField_Timestamp;
  r.rules.back().fromRecordIndex = true;
  r.rules.back().conversion = cMdfConversionRule_linear(0.25, 10.0);
  // Claims 32 bits of the record, which are zero here. Index 1 and 7 in the result show that the
  // index wins over these bits.
  r.rules.push_back(makeRule("CAN_DataFrame.BusChannel", 0, 32));
  r.rules.back().fromRecordIndex = true;
  r.rules.push_back(makeRule("CAN_DataFrame.ID", 72, 29));
  const CanRecord record(0.0, 1, 0x42, false, 0, 0, 0);
  // The index passes through the conversion like any raw value: index 7 gives 10 + 0.25 * 7 =
  // 11.75. The id has no such flag and still comes from the record.
  for (uint64_t index : {0u, 1u, 7u}) {
    cMdfDecoderInput input = inputFor(record.bytes, r.rules);
    input.recordIndex = index;
    cBusMsg_s message{};
    ASSERT_EQ(cMdfDecoders_decodeCanDataFrame(&input, &message), cMdfRecord_type_CAN_DataFrame);
    EXPECT_EQ(message.can.timestamp, 10.0 + 0.25 * double(index));
    EXPECT_EQ(message.can.busChannel, index);
    EXPECT_EQ(message.can.id, 0x42u);
  }
}

TEST(Decoders, VariableLengthPayloads) {
  Rules r;
  addCanDataFrameRules(r.rules, true);
  const CanRecord record(2.0, 1, 0x7FF, false, 15, 64, 0b0010);
  // The payload array holds 64 bytes, so a count of 65 makes the whole record invalid instead of
  // being cut. A short entry is accepted: 20 claimed and 5 delivered gives 5 bytes of 0x77 and
  // zeros after them.
  const struct {
    std::vector<uint8_t> variable;
    cMdfRecord_type expected;
    uint64_t bytesFilled;  // payload bytes that must equal the fill value
  } cases[] = {
      {variableEntry(64, 0x77, 64), cMdfRecord_type_CAN_DataFrame, 64},
      {variableEntry(65, 0x77, 65), cMdfRecord_type_Invalid, 0},
      // A count larger than what was delivered: the missing bytes read as 0.
      {variableEntry(20, 0x77, 5), cMdfRecord_type_CAN_DataFrame, 5},
      {{1, 0}, cMdfRecord_type_CAN_DataFrame, 0},  // not even a whole count
  };
  for (const auto& c : cases) {
    const auto input = inputFor(record.bytes, r.rules, c.variable);
    cBusMsg_s message{};
    ASSERT_EQ(cMdfDecoders_decodeCanDataFrame(&input, &message), c.expected);
    if (c.expected != cMdfRecord_type_CAN_DataFrame) {
      // An invalid record leaves no payload pointer, so a caller cannot pick up data from it.
      EXPECT_EQ(message.can.data, nullptr);
      continue;
    }
    EXPECT_TRUE(message.can.edl);
    for (uint64_t i = 0; i < 64; ++i)
      EXPECT_EQ(message.can.dataBytes[i], i < c.bytesFilled ? 0x77 : 0) << i;
  }
}

TEST(Decoders, LengthsNeverExceedTheArrays) {
  Rules can;
  can.rules.push_back(makeRule("CAN_DataFrame.DataLength", 0, 8));
  // 80 bytes wide, and partly beyond the 40-byte record.
  can.rules.push_back(makeRule("CAN_DataFrame.DataBytes", 8, 80 * 8, cMdfValueKind_byteArray));
  std::vector<uint8_t> record(40, 0x33);
  // A logged length of 200 is cut to 64, the size of the CAN payload array; the same byte is cut
  // to 8 for LIN below. Code that loops up to dataLength relies on this limit.
  record[0] = 200;
  auto input = inputFor(record, can.rules);
  cBusMsg_s message{};
  ASSERT_EQ(cMdfDecoders_decodeCanDataFrame(&input, &message), cMdfRecord_type_CAN_DataFrame);
  EXPECT_EQ(message.can.dataLength, 64u);
  // The payload starts at byte 1 of the record, so the 40-byte record holds only indexes 0 to 38.
  // The rest reads as zero, though the rule asks for 80 bytes.
  EXPECT_EQ(message.can.dataBytes[38], 0x33);
  EXPECT_EQ(message.can.dataBytes[39], 0);  // record ended at byte 40

  Rules lin;
  lin.rules.push_back(makeRule("LIN_Frame.DataLength", 0, 8));
  lin.rules.push_back(makeRule("LIN_Frame.DataBytes", 8, 16 * 8, cMdfValueKind_byteArray));
  // Reuses the message just filled by the CAN decoder, so the LIN decoder has to set its own
  // fields over the old content.
  input = inputFor(record, lin.rules);
  ASSERT_EQ(cMdfDecoders_decodeLinFrame(&input, &message), cMdfRecord_type_LIN_Frame);
  EXPECT_EQ(message.lin.dataLength, 8u);
  EXPECT_EQ(message.lin.dataBytes[7], 0x33);
}

TEST(Decoders, RemoteFrame) {
  Rules r;
  r.rules.push_back(makeRule("Timestamp", 0, 64, cMdfValueKind_float));
  r.rules.push_back(makeRule("CAN_RemoteFrame.BusChannel", 64, 8));
  r.rules.push_back(makeRule("CAN_RemoteFrame.ID", 72, 29));
  r.rules.push_back(makeRule("CAN_RemoteFrame.IDE", 12 * 8 + 7, 1));
  r.rules.push_back(makeRule("CAN_RemoteFrame.DLC", 104, 4));
  r.rules.push_back(makeRule("CAN_RemoteFrame.DataLength", 112, 8));
  r.rules.push_back(makeRule("CAN_RemoteFrame.Dir", 120, 1));
  // The record carries bytes 0xA0 to 0xA7 at the payload position, but no rule reads them. The
  // message keeps the logged length of 4 and points at an array of zeros.
  const CanRecord record(0.5, 2, 0x321, false, 4, 4, 1);
  const auto input = inputFor(record.bytes, r.rules);
  cBusMsg_s message{};
  ASSERT_EQ(cMdfDecoders_decodeCanRemoteFrame(&input, &message), cMdfRecord_type_CAN_RemoteFrame);
  EXPECT_TRUE(message.can.remote);
  EXPECT_EQ(message.can.id, 0x321u);
  EXPECT_EQ(message.can.dataLength, 4u);
  EXPECT_EQ(message.can.data, message.can.dataBytes);
  for (uint8_t b : message.can.dataBytes) EXPECT_EQ(b, 0);
}

TEST(Decoders, ErrorFrame) {
  // The logged value is kept for 1, 3 and 5, while 7 becomes 0, the same result as for a logged 0.
  const struct {
    uint8_t logged;
    uint32_t errorType;
  } kinds[] = {{3, 3}, {1, 1}, {5, 5}, {7, 0}, {0, 0}};
  Rules r;
  r.rules.push_back(makeRule("Timestamp", 0, 64, cMdfValueKind_float));
  r.rules.push_back(makeRule("CAN_ErrorFrame.BusChannel", 64, 8));
  r.rules.push_back(makeRule("CAN_ErrorFrame.ErrorType", 72, 8));
  for (const auto& k : kinds) {
    std::vector<uint8_t> record(10);
    const double time = 4.5;
    std::memcpy(record.data(), &time, 8);
    record[8] = 1;
    record[9] = k.logged;
    const auto input = inputFor(record, r.rules);
    cBusMsg_s message{};
    ASSERT_EQ(cMdfDecoders_decodeCanErrorFrame(&input, &message), cMdfRecord_type_CAN_ErrorFrame);
    EXPECT_EQ(message.canError.errorType, k.errorType);
    EXPECT_EQ(message.canError.timestamp, 4.5);
    // An error frame has no payload, so the pointer stays null, unlike in a remote frame, where it
    // points at zeros.
    EXPECT_EQ(message.canError.data, nullptr);
  }
  // The identifier an error frame may log fills the message's id.
  r.rules.push_back(makeRule("CAN_ErrorFrame.ID", 80, 16));
  // The id rule covers bytes 10 and 11 in little-endian order, so 0x34 followed by 0x12 reads as
  // 0x1234.
  std::vector<uint8_t> record(12);
  record[10] = 0x34;
  record[11] = 0x12;
  const auto input = inputFor(record, r.rules);
  cBusMsg_s message{};
  EXPECT_EQ(cMdfDecoders_decodeCanErrorFrame(&input, &message), cMdfRecord_type_CAN_ErrorFrame);
  EXPECT_EQ(message.canError.id, 0x1234u);
  EXPECT_EQ(message.canError.data, nullptr);
}

TEST(Decoders, LinFrame) {
  Rules r;
  r.rules.push_back(makeRule("Timestamp", 0, 64, cMdfValueKind_float));
  r.rules.push_back(makeRule("LIN_Frame.BusChannel", 64, 8));
  // Six bits are enough for 0x3C and leave the top two bits of byte 9 out of the id.
  r.rules.push_back(makeRule("LIN_Frame.ID", 72, 6));
  r.rules.push_back(makeRule("LIN_Frame.Dir", 80, 1));
  r.rules.push_back(makeRule("LIN_Frame.ReceivedDataByteCount", 88, 4));
  r.rules.push_back(makeRule("LIN_Frame.DataLength", 96, 4));
  r.rules.push_back(makeRule("LIN_Frame.DataBytes", 104, 64, cMdfValueKind_byteArray));
  std::vector<uint8_t> record(21);
  const double time = 7.0;
  std::memcpy(record.data(), &time, 8);
  record[8] = 2;
  record[9] = 0x3C;
  record[10] = 1;
  record[11] = 4;
  record[12] = 4;
  for (int i = 0; i < 8; ++i) record[13 + i] = uint8_t(i + 1);
  const auto input = inputFor(record, r.rules);
  cBusMsg_s message{};
  ASSERT_EQ(cMdfDecoders_decodeLinFrame(&input, &message), cMdfRecord_type_LIN_Frame);
  const cLinMsg& lin = message.lin;
  EXPECT_EQ(lin.timestamp, 7.0);
  EXPECT_EQ(lin.busChannel, 2);
  EXPECT_EQ(lin.id, 0x3Cu);
  EXPECT_TRUE(lin.dir);
  // The received count and the data length come from separate rules and bytes. Both are 4 here,
  // yet all eight payload bytes are copied, as their number follows the rule's width.
  EXPECT_EQ(lin.receivedDataByteCount, 4);
  EXPECT_EQ(lin.dataLength, 4u);
  EXPECT_EQ(lin.data, lin.dataBytes);
  EXPECT_EQ(lin.dataBytes[0], 1);
  EXPECT_EQ(lin.dataBytes[7], 8);

  // A variable-length payload ends the rules: the unknown channel behind it
  // is never looked at.
  r.rules.insert(r.rules.begin() + 1,
                 makeRule("LIN_Frame.DataBytes", 0, 64, cMdfValueKind_byteArray, kSomeSource));
  r.rules.push_back(makeRule("LIN_Frame.Foo", 0, 8));
  const auto cut = inputFor(record, r.rules);
  ASSERT_EQ(cMdfDecoders_decodeLinFrame(&cut, &message), cMdfRecord_type_LIN_Frame);
  // The time stamp's rule stands before the inserted payload and is still decoded. The id's rule
  // stands behind it, so the 0x3C from the first decode has been cleared and is not set again.
  EXPECT_EQ(message.lin.timestamp, 7.0);
  EXPECT_EQ(message.lin.id, 0u);
}

// Each decoder knows only its own message's fields: a rule for any other
// field, even one a neighbouring kind stores, makes the record give nothing.
TEST(Decoders, FieldsOfAnotherKindMakeTheRecordInvalid) {
  const struct {
    cMdfDecoderFn decode;
    cMdfDecodeRuleField_t field;
  } cases[] = {
      {cMdfDecoders_decodeCanDataFrame, cMdfDecodeRuleField_ErrorType},
      {cMdfDecoders_decodeCanDataFrame, cMdfDecodeRuleField_LIN_ID},
      {cMdfDecoders_decodeCanRemoteFrame, cMdfDecodeRuleField_BRS},
      {cMdfDecoders_decodeCanRemoteFrame, cMdfDecodeRuleField_EDL},
      {cMdfDecoders_decodeCanRemoteFrame, cMdfDecodeRuleField_ESI},
      {cMdfDecoders_decodeCanRemoteFrame, cMdfDecodeRuleField_DataBytes},
      {cMdfDecoders_decodeCanErrorFrame, cMdfDecodeRuleField_DLC},
      {cMdfDecoders_decodeLinFrame, cMdfDecodeRuleField_ID},
      {cMdfDecoders_decodeLinFrame, cMdfDecodeRuleField_BusChannel},
  };
  for (const auto& c : cases) {
    Rules r;
    r.rules.push_back(makeRule("Timestamp", 0, 64, cMdfValueKind_float));
    // "Other" maps to no field by itself, so the line below sets the field under test directly.
    // The valid time stamp ahead of it shows that one foreign field is enough to spoil the record.
    r.rules.push_back(makeRule("Other", 64, 8));
    r.rules.back().field = c.field;
    std::vector<uint8_t> record(16, 0x07);
    const auto input = inputFor(record, r.rules);
    cBusMsg_s message;
    std::memset(&message, 0x5A, sizeof message);
    EXPECT_EQ(c.decode(&input, &message), cMdfRecord_type_Invalid) << c.field;
    // The message starts as 0x5A bytes, so these checks prove that a failed decode resets type,
    // pointer and length. A caller that ignores the result finds no junk pointer or length.
    EXPECT_EQ(message.can.type, cMdfRecord_type_Generic) << c.field;
    EXPECT_EQ(message.can.data, nullptr) << c.field;
    EXPECT_EQ(message.can.dataLength, 0u) << c.field;
  }
}

TEST(Decoders, RecognisedButUndecodedKindsOnlyResetTheType) {
  const cMdfDecoderFn decoders[] = {cMdfDecoders_decodeGeneric, cMdfDecoders_decodeLinChecksumError,
                                    cMdfDecoders_decodeLinReceiveError,
                                    cMdfDecoders_decodeLinSyncError,
                                    cMdfDecoders_decodeLinTransmissionError};
  for (cMdfDecoderFn decode : decoders) {
    cBusMsg_s message{};
    message.can.id = 99;
    message.can.type = cMdfRecord_type_CAN_DataFrame;
    // A null input works because these decoders do not read it. They write only the type, and the
    // id of 99 stays as it was.
    EXPECT_EQ(decode(nullptr, &message), cMdfRecord_type_Invalid);
    EXPECT_EQ(message.can.type, cMdfRecord_type_Generic);
    EXPECT_EQ(message.can.id, 99u);
  }
}

TEST(Decoders, FloatsAndConversions) {
  Rules r;
  r.rules.push_back(makeRule("Timestamp", 0, 32, cMdfValueKind_float));
  // Half precision is accepted as well. 0x4200 has exponent 16 - 15 = 1 and fraction 0.5, so the
  // value is 1.5 * 2 = 3.
  r.rules.push_back(makeRule("CAN_ErrorFrame.BusChannel", 32, 16, cMdfValueKind_float));
  r.rules.push_back(makeRule("CAN_ErrorFrame.ErrorType", 48, 32));
  r.rules[2].conversion = cMdfConversionRule_linear(0.5, 1.0);
  std::vector<uint8_t> record(10);
  const float time = 1.5f;
  std::memcpy(record.data(), &time, 4);
  record[4] = 0x00;  // half precision 3.0 = 0x4200
  record[5] = 0x42;
  record[6] = 4;  // 4 * 0.5 + 1 = 3
  const auto input = inputFor(record, r.rules);
  cBusMsg_s message{};
  ASSERT_EQ(cMdfDecoders_decodeCanErrorFrame(&input, &message), cMdfRecord_type_CAN_ErrorFrame);
  EXPECT_EQ(message.canError.timestamp, 1.5);
  EXPECT_EQ(message.canError.busChannel, 3);
  EXPECT_EQ(message.canError.errorType, 3u);
}

TEST(Decoders, FieldStorageOfOddValues) {
  // The value is cut toward zero first, so 0.9 and -0.9 give false and 0. The byte then keeps the
  // low eight bits: 257 becomes 1 and -1 becomes 255. NaN and values too large for an integer set
  // the flag but store 0 in the byte.
  const struct {
    double value;
    bool flag;
    uint8_t byte;
  } cases[] = {{0.0, false, 0}, {0.9, false, 0},  {-0.9, false, 0},
               {1.0, true, 1},  {257.0, true, 1}, {-1.0, true, 255},
               {NAN, true, 0},  {1e300, true, 0}, {-1e300, true, 0}};
  for (const auto& c : cases) {
    Rules r;
    r.rules.push_back(makeRule("CAN_DataFrame.Dir", 0, 8));
    r.rules.push_back(makeRule("CAN_DataFrame.BusChannel", 0, 8));
    for (auto& rule : r.rules) {
      // A factor of 0 wipes out the raw value, so the offset reaches the field exactly as listed,
      // NaN included.
      rule.conversion = cMdfConversionRule_linear(0.0, c.value);
    }
    const std::vector<uint8_t> record(1);
    const auto input = inputFor(record, r.rules);
    cBusMsg_s message{};
    ASSERT_EQ(cMdfDecoders_decodeCanDataFrame(&input, &message), cMdfRecord_type_CAN_DataFrame);
    EXPECT_EQ(message.can.dir, c.flag) << c.value;
    EXPECT_EQ(message.can.busChannel, c.byte) << c.value;
  }
}

TEST(DecoderSelection, ByTheOneSharedPrefix) {
  // The prefix is the part before the dot. "Timestamp" has none and does not count; two different
  // prefixes, or none at all, choose nothing. A single prefix that is unknown or in the wrong case
  // still chooses, but gets the generic decoder and type 0.
  const struct {
    std::vector<const char*> names;
    bool chosen;
    cMdfDecoderFn decoder;
    uint32_t type;
  } cases[] = {
      {{"Timestamp", "LIN_Frame.ID", "LIN_Frame.DataBytes"}, true, cMdfDecoders_decodeLinFrame, 4},
      {{"CAN_DataFrame.ID", "LIN_Frame.ID"}, false, nullptr, 77},
      {{"Timestamp"}, false, nullptr, 77},
      {{}, false, nullptr, 77},
      {{"Timestamp", "CAN_DataFrame.ID", "CAN_DataFrame.Foo"},
       true,
       cMdfDecoders_decodeCanDataFrame,
       1},
      {{"CAN_RemoteFrame.ID"}, true, cMdfDecoders_decodeCanRemoteFrame, 2},
      {{"CAN_ErrorFrame.ErrorType"}, true, cMdfDecoders_decodeCanErrorFrame, 3},
      {{"LIN_ChecksumError.ID"}, true, cMdfDecoders_decodeLinChecksumError, 5},
      {{"LIN_ReceiveError.ID"}, true, cMdfDecoders_decodeLinReceiveError, 6},
      {{"LIN_SyncError.Baudrate"}, true, cMdfDecoders_decodeLinSyncError, 7},
      {{"LIN_TransmissionError.ID"}, true, cMdfDecoders_decodeLinTransmissionError, 8},
      {{"CAN_DataFrameX.ID"}, true, cMdfDecoders_decodeGeneric, 0},
      {{"can_dataframe.ID"}, true, cMdfDecoders_decodeGeneric, 0},
  };
  for (const auto& c : cases) {
    Rules r;
    for (const char* name : c.names) r.rules.push_back(makeRule(name, 0, 8));
    cMdfDecoderFn decoder = nullptr;
    // No case expects 77 as a chosen type, so finding it again shows that a failed selection
    // leaves the outputs untouched.
    uint32_t type = 77;
    EXPECT_EQ(getOptimalDecoder(&r.rules, &decoder, &type), c.chosen);
    EXPECT_EQ(decoder, c.decoder);
    EXPECT_EQ(type, c.type);
  }
}

}  // namespace

// A group's plan decodes its records along the shortest path the layout
// allows (plain casts, straight loads); every path gives the message the
// rules give, whatever the record bytes are.
TEST(Decoders, PlannedFramesDecodeAsTheRulesDo) {
  // Describes one record layout by the widths and kinds that vary. `plain` is the expected answer
  // to whether the plan may use plain casts for it.
  struct Layout {
    const char* name;
    size_t recordLength;
    uint64_t payloadBits;
    cMdfValueKind_t timeKind;
    uint64_t timeBits;
    cMdfValueKind_t busKind;
    uint64_t busBits;
    uint64_t idBits;
    uint64_t lengthBits;
    bool plain;
  };
  // The last three layouts each change one thing that rules out plain casts: a floating-point bus
  // channel, a 56-bit id or a 40-bit length. They must still give a straight plan.
  const Layout layouts[] = {
      {"classic", 40, 64, cMdfValueKind_float, 64, cMdfValueKind_unsigned, 8, 29, 8, true},
      {"fd", 96, 512, cMdfValueKind_float, 64, cMdfValueKind_unsigned, 8, 29, 8, true},
      {"twelve bytes", 44, 96, cMdfValueKind_float, 64, cMdfValueKind_unsigned, 8, 29, 8, true},
      {"integer time", 40, 64, cMdfValueKind_unsigned, 48, cMdfValueKind_unsigned, 8, 29, 8, true},
      {"no payload", 40, 0, cMdfValueKind_float, 64, cMdfValueKind_unsigned, 8, 29, 8, true},
      {"float bus", 40, 64, cMdfValueKind_float, 64, cMdfValueKind_float, 64, 29, 8, false},
      {"wide id", 40, 64, cMdfValueKind_float, 64, cMdfValueKind_unsigned, 8, 56, 8, false},
      {"wide length", 40, 64, cMdfValueKind_float, 64, cMdfValueKind_unsigned, 8, 29, 40, false},
  };
  for (const Layout& layout : layouts) {
    Rules r;
    // Time stamp, bus channel, id with its flags and the lengths from bytes
    // 0, 8, 16 and 24 on, the payload last.
    r.rules.push_back(makeRule("Timestamp", 0, layout.timeBits, layout.timeKind));
    r.rules.push_back(makeRule("CAN_DataFrame.BusChannel", 64, layout.busBits, layout.busKind));
    // The id starts at bit 131, behind the IDE bit at 128. Even the 56-bit id ends at bit 186,
    // just below Dir at 189 and BRS at 190, so the widest layout has no overlap.
    r.rules.push_back(makeRule("CAN_DataFrame.ID", 128 + 3, layout.idBits));
    r.rules.push_back(makeRule("CAN_DataFrame.IDE", 128, 1));
    r.rules.push_back(makeRule("CAN_DataFrame.DataLength", 192, layout.lengthBits));
    r.rules.push_back(makeRule("CAN_DataFrame.DLC", 192 + layout.lengthBits, 4));
    r.rules.push_back(makeRule("CAN_DataFrame.Dir", 189, 1));
    r.rules.push_back(makeRule("CAN_DataFrame.BRS", 190, 1));
    if (layout.payloadBits > 0) {
      // Puts the payload at the record's end, rounded down to a whole byte. For the classic layout
      // that is 40 * 8 - 64 = 256, or byte 32, which lies behind the length fields.
      const uint64_t at = (layout.recordLength * 8 - layout.payloadBits) & ~uint64_t{7};
      r.rules.push_back(
          makeRule("CAN_DataFrame.DataBytes", at, layout.payloadBits, cMdfValueKind_byteArray));
    }
    const auto plan = velquin::decode::buildDecodePlan(r.rules, layout.recordLength);
    // Without a straight plan, the comparison below would not test the short path, so the layout
    // stops here instead of passing for the wrong reason.
    ASSERT_TRUE(plan && plan->canDataFrame.straight) << layout.name;
    EXPECT_EQ(plan->canDataFrame.plain, layout.plain) << layout.name;
    for (unsigned seed = 0; seed < 64; ++seed) {
      std::vector<uint8_t> record(layout.recordLength);
      for (size_t i = 0; i < record.size(); ++i) {
        // Gives repeatable bytes that differ by seed, so a failure can be rerun. From seed 8 on,
        // the square term breaks up the even steps: for seed 9 and i = 1 the sum is 37 + 909 + 1 =
        // 947, which leaves 179.
        record[i] = uint8_t((i * 37 + seed * 101 + (seed >> 3) * i * i) & 0xFF);
      }
      // Every fourth seed sets the length bytes to all ones. An eight-bit length then reads 255,
      // above the 64-byte limit, so both paths have to cut it in the same way.
      if (seed % 4 == 0) std::fill(record.begin() + 24, record.begin() + 32, 0xFF);
      cMdfDecoderInput planned = inputFor(record, r.rules);
      planned.plan = plan.get();
      const cMdfDecoderInput byRules = inputFor(record, r.rules);
      cBusMsg_s viaPlan, viaRules;
      // The two messages start with different junk, so a field that either path leaves unset makes
      // them differ.
      std::memset(&viaPlan, 0x5A, sizeof viaPlan);
      std::memset(&viaRules, 0xA5, sizeof viaRules);
      ASSERT_EQ(cMdfDecoders_decodeCanDataFrame(&planned, &viaPlan),
                cMdfDecoders_decodeCanDataFrame(&byRules, &viaRules))
          << layout.name << " " << seed;
      const cCanMsg& a = viaPlan.can;
      const cCanMsg& b = viaRules.can;
      // Random bytes can form a NaN time stamp, which == would never call equal, so its bits are
      // compared. Payload pointers lead into two different messages, so only their being null is
      // compared. The fields are checked one by one because padding between them may still hold
      // the differing junk.
      const bool same = std::memcmp(&a.timestamp, &b.timestamp, sizeof a.timestamp) == 0 &&
                        a.id == b.id && a.dataLength == b.dataLength && a.type == b.type &&
                        a.ide == b.ide && a.dir == b.dir && a.edl == b.edl && a.esi == b.esi &&
                        a.brs == b.brs && a.remote == b.remote && a.busChannel == b.busChannel &&
                        a.dlc == b.dlc && (a.data == nullptr) == (b.data == nullptr) &&
                        std::memcmp(a.dataBytes, b.dataBytes, sizeof a.dataBytes) == 0;
      EXPECT_TRUE(same) << layout.name << " " << seed;
    }
  }
}
