#ifndef VELQUIN_CMDFBUSMSGCONTAINER_H
#define VELQUIN_CMDFBUSMSGCONTAINER_H

/* Walks the records of one data group and decodes each into one message
 * buffer, handed out step by step in the style of a begin/next iterator:

 *   cMdfBusMsgContainer* c = cMdfBusMsgContainer_ctor(group);
 *   for (cMdfBusMsgContainer_iter it = cMdfBusMsgContainer_begin(c); it.message;
 *        cMdfBusMsgContainer_next(&it)) {
 *     if (it.type == cMdfRecord_type_CAN_DataFrame) use(&it.message->can);
 *   }
 *   cMdfBusMsgContainer_dtor(c);

 * Every record is one step; records that give no message have type 9. A
 * step's message is overwritten by the next step: copy it to keep it. */

#include <stdbool.h>

#include "velquin/cBusMsg.h"
#include "velquin/cMdfBlock_DG.h"

#ifdef __cplusplus
#include "velquin/cMdfRecordAccess.h"

/* Borrows its data group, which must outlive it. */
struct cMdfBusMsgContainer {
  cMdfBlock_DG_t* group;
  cMdfBlock_DG_iteratorState state;
  cBusMsg_s message;
};

extern "C" {
#endif

typedef struct cMdfBusMsgContainer cMdfBusMsgContainer;

typedef struct cMdfBusMsgContainer_iter {
  const cBusMsg_s* message;       /* null once the walk has ended */
  cMdfRecord_type type;           /* the decoder's result for this step */
  cMdfBusMsgContainer* container; /* null once the walk has ended */
} cMdfBusMsgContainer_iter;

/* On a constructed container (see ctor): clears it and binds the group;
 * false when either is null. */
bool cMdfBusMsgContainer_init(cMdfBusMsgContainer* container, cMdfBlock_DG_t* group);
void cMdfBusMsgContainer_drop(cMdfBusMsgContainer* container);
/* Null when memory runs out or the group is null. */
cMdfBusMsgContainer* cMdfBusMsgContainer_ctor(cMdfBlock_DG_t* group);
void cMdfBusMsgContainer_dtor(cMdfBusMsgContainer* container);

/* Starts a walk at the first record (a container can be walked again). */
cMdfBusMsgContainer_iter cMdfBusMsgContainer_begin(cMdfBusMsgContainer* container);
void cMdfBusMsgContainer_next(cMdfBusMsgContainer_iter* iter);

#ifdef __cplusplus
}
#endif

#endif
