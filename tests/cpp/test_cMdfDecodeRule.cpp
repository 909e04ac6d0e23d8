/*
 * Checks how a decode rule gets its field from its channel name, and that a cloned rule stands on
 * its own. Rules are set up with init, then filled, and mapping reads the name to overwrite the
 * field. A rule that holds a conversion must be dropped to release it.
 */
#include <gtest/gtest.h>

#include "velquin/cMdfDecodeRule.h"

namespace {

TEST(DecodeRule, NamesMapOnlyOnExactMatch) {
  const struct {
    const char* name;
    cMdfDecodeRuleField_t field;
  } cases[] = {
      {"Timestamp", cMdfDecodeRuleField_Timestamp},
      {"CAN_DataFrame.ID", cMdfDecodeRuleField_ID},
      {"CAN_RemoteFrame.ID", cMdfDecodeRuleField_ID},
      {"CAN_DataFrame.ESI", cMdfDecodeRuleField_ESI},
      {"CAN_ErrorFrame.ErrorType", cMdfDecodeRuleField_ErrorType},
      {"LIN_Frame.ReceivedDataByteCount", cMdfDecodeRuleField_LIN_ReceivedDataByteCount},
      {"can_dataframe.id", cMdfDecodeRuleField_none},
      {"CAN_DataFrame.ID2", cMdfDecodeRuleField_none},
      {"CAN_DataFrame.I", cMdfDecodeRuleField_none},
      {"LIN_ChecksumError.ID", cMdfDecodeRuleField_none},
      {"CAN_ErrorFrame.ID", cMdfDecodeRuleField_ID},
      {"CAN_ErrorFrame.DLC", cMdfDecodeRuleField_none},
      {"", cMdfDecodeRuleField_none},
  };
  for (const auto& c : cases) {
    cMdfDecodeRule rule;
    cMdfDecodeRule_init(&rule);
    // Starts from a real field so that a miss is seen to write `none`, not merely to leave the
    // field alone.
    rule.field = cMdfDecodeRuleField_DLC;
    rule.name = c.name;
    cMdfDecodeRule_mapName(&rule);
    EXPECT_EQ(rule.field, c.field) << c.name;
  }
  cMdfDecodeRule embedded;
  cMdfDecodeRule_init(&embedded);
  // Eleven characters with a zero byte after "Timestamp". A comparison that stopped at the zero
  // byte would wrongly match.
  embedded.name = std::string("Timestamp\0x", 11);
  cMdfDecodeRule_mapName(&embedded);
  EXPECT_EQ(embedded.field, cMdfDecodeRuleField_none);
}

TEST(DecodeRule, CloneOwnsItsConversion) {
  cMdfConversionRule_valueTable table{{9.0, 12.0}, {10.0, 16.0}};
  cMdfDecodeRule rule;
  cMdfDecodeRule_init(&rule);
  rule.name = "CAN_DataFrame.DataLength";
  rule.conversion = cMdfConversionRule_lookupTable(table);
  cMdfDecodeRule copy = cMdfDecodeRule_clone(rule);
  // Dropping the source first shows that the copy has its own table and name.
  cMdfDecodeRule_drop(&rule);
  EXPECT_EQ(cMdfConversionRule_convert(&copy.conversion, 10.0), 16.0);
  EXPECT_EQ(copy.name, "CAN_DataFrame.DataLength");
  cMdfDecodeRule_drop(&copy);
}

}  // namespace
