// The one list of block kinds: the id a block of the kind starts with, its
// smallest header (the least length a block of the kind may state, with the
// links every block of it has) and its constructor. What the links and fields
// of a kind are is described beside its record (mdf/cMdfBlockKind.h).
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

const cMdfBlockKindRow kKinds[] = {
    {"", {cMdfBlockType_ID, 64, 0}, cMdfBlock_ID_ctor},
    {"##CC", {cMdfBlockType_CC, 80, 4}, cMdfBlock_CC_ctor},
    {"##CG", {cMdfBlockType_CG, 104, 6}, cMdfBlock_CG_ctor},
    {"##CN", {cMdfBlockType_CN, 160, 8}, cMdfBlock_CN_ctor},
    {"##DG", {cMdfBlockType_DG, 64, 4}, cMdfBlock_DG_ctor},
    {"##DT", {cMdfBlockType_DT, 24, 0}, cMdfBlock_DT_ctor},
    {"##FH", {cMdfBlockType_FH, 56, 2}, cMdfBlock_FH_ctor},
    {"##HD", {cMdfBlockType_HD, 104, 6}, cMdfBlock_HD_ctor},
    {"##MD", {cMdfBlockType_MD, 24, 0}, cMdfBlock_MD_ctor},
    {"##SD", {cMdfBlockType_SD, 24, 0}, cMdfBlock_SD_ctor},
    {"##SI", {cMdfBlockType_SI, 56, 3}, cMdfBlock_SI_ctor},
    {"##TX", {cMdfBlockType_TX, 24, 0}, cMdfBlock_TX_ctor},
    {"##EV", {cMdfBlockType_EV, 96, 5}, cMdfBlock_EV_ctor},
    {"##AT", {cMdfBlockType_AT, 96, 4}, cMdfBlock_AT_ctor},
    {"##CH", {cMdfBlockType_CH, 64, 4}, cMdfBlock_CH_ctor},
    {"##SR", {cMdfBlockType_SR, 64, 2}, cMdfBlock_SR_ctor},
    {"##RD", {cMdfBlockType_RD, 24, 0}, cMdfBlock_RD_ctor},
    {"##CA", {cMdfBlockType_CA, 56, 1}, cMdfBlock_CA_ctor},
    {"##DL", {cMdfBlockType_DL, 40, 1}, cMdfBlock_DL_ctor},
    {"##DZ", {cMdfBlockType_DZ, 48, 0}, cMdfBlock_DZ_ctor},
    {"##HL", {cMdfBlockType_HL, 40, 1}, cMdfBlock_HL_ctor},
};

}  // namespace

const cMdfBlockKindRow* cMdfBlock_findKind(cMdfBlockType_t type) {
  for (const cMdfBlockKindRow& kind : kKinds) {
    if (kind.smallest.type == type) return &kind;
  }
  return nullptr;
}

cMdfBlock_t* cMdfBlock_constructKind(cMdfBlockType_t type) {
  const cMdfBlockKindRow* kind = cMdfBlock_findKind(type);
  return kind ? kind->ctor() : nullptr;
}
