#include "velquin/cMdfDecodeRule.h"

// Record information owns nothing: the rules and the decoder belong to the
// channel group and the program.

bool cMdfRecordInfo_init(cMdfRecordInfo* info) {
  *info = cMdfRecordInfo{0, 0, nullptr, nullptr, cMdfRecord_type_Generic};
  return true;
}

void cMdfRecordInfo_drop(cMdfRecordInfo*) {}

cMdfRecordInfo cMdfRecordInfo_clone(cMdfRecordInfo info) { return info; }
