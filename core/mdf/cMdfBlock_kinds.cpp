// The one place that maps a block kind to its constructor. A kind missing
// here cannot be loaded: the loader logs "Could not parse block at offset".
#include "mdf/cMdfBlock_kinds.h"

#include "velquin/cMdfBlock_AT.h"
#include "velquin/cMdfBlock_CA.h"
#include "velquin/cMdfBlock_CC.h"
#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfBlock_CH.h"
#include "velquin/cMdfBlock_CN.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfBlock_DL.h"
#include "velquin/cMdfBlock_DT.h"
#include "velquin/cMdfBlock_DZ.h"
#include "velquin/cMdfBlock_EV.h"
#include "velquin/cMdfBlock_FH.h"
#include "velquin/cMdfBlock_HD.h"
#include "velquin/cMdfBlock_HL.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/cMdfBlock_SD.h"
#include "velquin/cMdfBlock_SI.h"
#include "velquin/cMdfBlock_SR.h"
#include "velquin/cMdfBlock_TX.h"

namespace {

struct cMdfBlockKind {
  cMdfBlockType_t type;
  cMdfBlock_t* (*ctor)();
  bool chained;  // link 0 is the next sibling
};

const cMdfBlockKind kKinds[] = {
    {cMdfBlockType_ID, cMdfBlock_ID_ctor, false},
    {cMdfBlockType_HD, cMdfBlock_HD_ctor, false},
    {cMdfBlockType_FH, cMdfBlock_FH_ctor, true},
    {cMdfBlockType_TX, cMdfBlock_TX_ctor, false},
    {cMdfBlockType_MD, cMdfBlock_MD_ctor, false},
    {cMdfBlockType_SI, cMdfBlock_SI_ctor, false},
    {cMdfBlockType_DG, cMdfBlock_DG_ctor, true},
    {cMdfBlockType_CG, cMdfBlock_CG_ctor, true},
    {cMdfBlockType_CN, cMdfBlock_CN_ctor, true},
    {cMdfBlockType_CC, cMdfBlock_CC_ctor, false},
    {cMdfBlockType_DT, cMdfBlock_DT_ctor, false},
    {cMdfBlockType_SD, cMdfBlock_SD_ctor, false},
    {cMdfBlockType_EV, cMdfBlock_EV_ctor, true},
    {cMdfBlockType_AT, cMdfBlock_AT_ctor, true},
    {cMdfBlockType_CH, cMdfBlock_CH_ctor, true},
    {cMdfBlockType_SR, cMdfBlock_SR_ctor, true},
    {cMdfBlockType_RD, cMdfBlock_RD_ctor, false},
    {cMdfBlockType_CA, cMdfBlock_CA_ctor, false},
    // A data list's first link is the next list of its chain.
    {cMdfBlockType_DL, cMdfBlock_DL_ctor, true},
    {cMdfBlockType_DZ, cMdfBlock_DZ_ctor, false},
    {cMdfBlockType_HL, cMdfBlock_HL_ctor, false},
};

const cMdfBlockKind* findKind(cMdfBlockType_t type) {
  for (const cMdfBlockKind& kind : kKinds) {
    if (kind.type == type) return &kind;
  }
  return nullptr;
}

}  // namespace

cMdfBlock_t* cMdfBlock_constructKind(cMdfBlockType_t type) {
  const cMdfBlockKind* kind = findKind(type);
  return kind ? kind->ctor() : nullptr;
}

bool cMdfBlock_kindIsChained(cMdfBlockType_t type) {
  const cMdfBlockKind* kind = findKind(type);
  return kind && kind->chained;
}
