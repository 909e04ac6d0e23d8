/*
 * Walks the records of a data group and decodes each into a bus message. begin rewinds the
 * container and calls next, which fetches a record, runs the state's decoder on it and then looks
 * for invalidation bits. The state and the single message buffer belong to the container, so its
 * iterators share them and each step overwrites the message before it. A caller who needs a
 * message longer has to copy it.
 */
#include "velquin/cMdfBusMsgContainer.h"

#include <cstring>
#include <new>

#include "decode/decodePlan.h"
#include "velquin/cMdfRecordAccess.h"

namespace {

// A record that flags one of its frame's channels invalid gives no message:
// the rule of the invalidation bit it sets, else null.
const cMdfDecodeRule* flaggedInvalid(const cMdfDecoderInput* input) {
  // The plan can rule out invalidation bits for the whole group, which saves the scan for each
  // record; without a plan the rules are scanned.
  if (input->plan != nullptr && !input->plan->checksInvalidation) return nullptr;
  if (input->rules == nullptr) return nullptr;
  for (const cMdfDecodeRule& rule : *input->rules) {
    if (!rule.invalidates) continue;
    // Bit offset 19 is bit 3 of byte 2. A bit beyond the end of the record counts as not set.
    const uint64_t byte = rule.bitOffset / 8;
    if (byte < input->recordLength && ((input->record[byte] >> (rule.bitOffset % 8)) & 1) != 0) {
      return &rule;
    }
  }
  return nullptr;
}

}  // namespace

extern "C" {

bool cMdfBusMsgContainer_init(cMdfBusMsgContainer* container, cMdfBlock_DG_t* group) {
  if (container == nullptr || group == nullptr) return false;
  container->group = group;
  cMdfBlock_DG_logDecodeNotes(group);
  std::memset(&container->message, 0, sizeof container->message);
  return cMdfBlock_DG_iteratorState_init(&container->state, group);
}

void cMdfBusMsgContainer_drop(cMdfBusMsgContainer* container) {
  if (container == nullptr) return;
  cMdfBlock_DG_iteratorState_drop(&container->state);
}

cMdfBusMsgContainer* cMdfBusMsgContainer_ctor(cMdfBlock_DG_t* group) {
  auto* container = new (std::nothrow) cMdfBusMsgContainer();
  if (container == nullptr) return nullptr;
  if (!cMdfBusMsgContainer_init(container, group)) {
    delete container;
    return nullptr;
  }
  return container;
}

void cMdfBusMsgContainer_dtor(cMdfBusMsgContainer* container) {
  if (container == nullptr) return;
  // Drop releases just the state, so it also serves a container that init set up in the caller's
  // own storage.
  cMdfBusMsgContainer_drop(container);
  delete container;
}

cMdfBusMsgContainer_iter cMdfBusMsgContainer_begin(cMdfBusMsgContainer* container) {
  cMdfBusMsgContainer_iter iter{nullptr, cMdfRecord_type_Invalid, container};
  if (container != nullptr) {
    container->state.position = 0;
    cMdfBusMsgContainer_next(&iter);
  }
  return iter;
}

void cMdfBusMsgContainer_next(cMdfBusMsgContainer_iter* iter) {
  if (iter == nullptr || iter->container == nullptr) return;
  cMdfBusMsgContainer* container = iter->container;
  const cMdfDecoderInput* input = cMdfBlock_DG_at(container->group, &container->state);
  if (input == nullptr) {
    // A null message marks the end. The type keeps its last value, so a loop has to test the
    // message; the null container makes further calls do nothing.
    iter->message = nullptr;
    iter->container = nullptr;
    return;
  }
  iter->type = container->state.decoder(input, &container->message);
  if (iter->type != cMdfRecord_type_Invalid) {
    // Checked just for records that decoded to a message, so the log does not count others as
    // skipped.
    if (const cMdfDecodeRule* invalidation = flaggedInvalid(input)) {
      cMdfBlock_DG_logSkippedInvalidRecord(container->group, invalidation->name.c_str());
      iter->type = cMdfRecord_type_Invalid;
    }
  }
  // Set for an Invalid record too, since null would end the walk; the caller tests the type before
  // using the message.
  iter->message = &container->message;
}

}  // extern "C"
