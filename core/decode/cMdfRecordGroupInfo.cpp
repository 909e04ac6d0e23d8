#include "velquin/cMdfDecodeRule.h"

// Record information borrows the rules from the channel group; only the
// plan worked out from them is shared among its copies.

bool cMdfRecordInfo_init(cMdfRecordInfo* info) {
  *info = cMdfRecordInfo{0, 0, nullptr, nullptr, cMdfRecord_type_Generic, nullptr};
  return true;
}

void cMdfRecordInfo_drop(cMdfRecordInfo* info) {
  if (info != nullptr) info->plan.reset();
}

cMdfRecordInfo cMdfRecordInfo_clone(cMdfRecordInfo info) { return info; }
