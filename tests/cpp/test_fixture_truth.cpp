// Every fixture file of tests/fixtures/make_fixtures.py against its truth: whether it
// opens, and every record of every data group walked through the message container
// (new fixtures are covered as soon as make_fixtures.py writes them). Start time and
// header-comment metadata are checked in test_cMdf_fixtures.cpp, before and after a save.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fixture_expectations.h"
#include "velquin/cIO.h"
#include "velquin/cMdf.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfBusMsgContainer.h"

namespace {

using velquin_test::Expectation;
using velquin_test::ExpectedRecord;

std::vector<std::string> fixtureNames() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(velquin_test::fixtureDir(), error)) {
    if (entry.path().extension() == ".mf4") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An opened fixture; file is null when the reader refused it.
struct OpenFixture {
  explicit OpenFixture(const std::string& name)
      : stream(cIO_file_open(velquin_test::fixturePath(name).c_str(), cIO_file_modeRead)),
        file(stream ? cMdf_open(stream) : nullptr) {}
  ~OpenFixture() {
    cMdf_close(file);
    if (stream) cIO_close(stream);
  }
  OpenFixture(const OpenFixture&) = delete;
  OpenFixture& operator=(const OpenFixture&) = delete;

  cIO_s* stream;
  cMdf* file;
};

std::vector<uint8_t> payloadOf(const uint8_t* data, uint64_t length) {
  return data ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>();
}

// What CAN and LIN frames share: id, direction, bus and payload.
template <class Frame>
void expectFrame(const ExpectedRecord& want, const Frame& got) {
  EXPECT_EQ(got.id, want.u("id"));
  EXPECT_EQ(got.dir, want.flag("dir"));
  EXPECT_EQ(got.busChannel, want.u("bus"));
  EXPECT_LE(got.dataLength, sizeof got.dataBytes);
  // Beyond the payload's capacity, clamping or refusing the length is the reader's choice.
  if (!want.flag("oversize")) {
    EXPECT_EQ(got.dataLength, want.u("data_length"));
    EXPECT_EQ(payloadOf(got.data, got.dataLength), want.bytes("data"));
  }
}

void expectMessage(const ExpectedRecord& want, const cBusMsg_s& got) {
  EXPECT_EQ(got.can.timestamp, want.f("timestamp"));
  switch (want.type()) {
    case 1:
    case 2:
      expectFrame(want, got.can);
      EXPECT_EQ(got.can.ide, want.flag("ide"));
      EXPECT_EQ(got.can.edl, want.flag("edl"));
      EXPECT_EQ(got.can.brs, want.flag("brs"));
      EXPECT_EQ(got.can.esi, want.flag("esi"));
      EXPECT_EQ(got.can.remote, want.flag("remote"));
      EXPECT_EQ(got.can.dlc, want.u("dlc"));
      break;
    case 3:
      EXPECT_EQ(got.canError.busChannel, want.u("bus"));
      EXPECT_EQ(got.canError.errorType, want.u("error_type"));
      EXPECT_EQ(got.canError.id, want.u("id"));
      EXPECT_EQ(got.canError.dataLength, 0u);
      break;
    case 4:
      expectFrame(want, got.lin);
      EXPECT_EQ(got.lin.receivedDataByteCount, want.u("received"));
      break;
    default:
      break;
  }
}

void expectSteps(cMdfBlock_DG_t* group, const std::vector<ExpectedRecord>& want,
                 bool optionalLastStep) {
  cMdfBusMsgContainer* container = cMdfBusMsgContainer_ctor(group);
  ASSERT_NE(container, nullptr);
  size_t index = 0;
  for (cMdfBusMsgContainer_iter it = cMdfBusMsgContainer_begin(container); it.message;
       cMdfBusMsgContainer_next(&it), ++index) {
    SCOPED_TRACE("step " + std::to_string(index));
    if (index >= want.size()) {
      // A record the truth leaves to the reader may give one more step, but never a message.
      EXPECT_TRUE(optionalLastStep && index == want.size()) << "more records than expected";
      EXPECT_EQ(it.type, cMdfRecord_type_Invalid);
      continue;
    }
    ASSERT_EQ(static_cast<int>(it.type), want[index].type());
    if (it.type != cMdfRecord_type_Invalid) expectMessage(want[index], *it.message);
  }
  EXPECT_GE(index, want.size()) << "fewer records than expected";
  cMdfBusMsgContainer_dtor(container);
}

TEST(FixtureTruth, EveryFileOpensOrIsRefusedAsItsTruthSays) {
  std::vector<std::string> names = fixtureNames();
  ASSERT_GT(names.size(), 30u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Expectation truth = velquin_test::loadExpectation(name);
    ASSERT_TRUE(truth.loaded);
    OpenFixture open(name);
    ASSERT_NE(open.stream, nullptr);
    if (truth.header["opens"] == "any") continue;
    EXPECT_EQ(open.file != nullptr, truth.opens());
  }
}

TEST(FixtureTruth, EveryRecordOfEveryFileDecodesToItsTruth) {
  for (const std::string& name : fixtureNames()) {
    SCOPED_TRACE(name);
    Expectation truth = velquin_test::loadExpectation(name);
    OpenFixture open(name);
    if (open.file == nullptr) continue;  // refusals are checked above
    cdeq_cMdfBlockP* groups = cMdf_getDataGroups(open.file);
    ASSERT_NE(groups, nullptr);
    ASSERT_EQ(groups->size(), truth.groups.size());
    const bool optionalLastStep = truth.header.count("optional_last_step") != 0;
    for (size_t g = 0; g < groups->size(); ++g) {
      SCOPED_TRACE("data group " + std::to_string(g));
      cMdfBlock_DG_t* group = cMdfBlock_t_to_cMdfBlock_DG_t_mut((*groups)[g].get());
      ASSERT_NE(group, nullptr);
      expectSteps(group, truth.groups[g], optionalLastStep);
    }
  }
}

}  // namespace
