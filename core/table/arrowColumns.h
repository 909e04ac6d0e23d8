#ifndef VELQUIN_TABLE_ARROWCOLUMNS_H
#define VELQUIN_TABLE_ARROWCOLUMNS_H

// The Arrow columns of a batch, in their order: the schema and the arrays
// are both made from this one list, so they cannot disagree.

#include <cstdint>
#include <vector>

#include "velquin/cMdfBatch.h"

namespace arrowColumns {

enum class Source { time, kind, field, source };

struct Column {
  const char* name;
  const char* format;  // the interface's format string
  Source source;
  cMdfBatchField field;  // for Source::field
  // Null in rows of the selected kinds that lack the field.
  bool nullable;
};

// The columns of batches of these kinds (bits 1 << cMdfRecord_type, with
// cMdfBatch_sourceColumn or not).
std::vector<Column> of(uint32_t kinds);

// The kind names, in cMdfRecord_type order from CAN_DataFrame on: the
// values of the "Kind" dictionary, whose index is the type minus 1.
extern const char* const kKindNames[4];

// The children and dictionary a node of the interface (ArrowSchema or
// ArrowArray) owns, each allocated with new. A consumer may have moved one
// out (its release is then null): only its own struct is left to free.
template <class Node>
struct OwnedNodes {
  std::vector<Node*> children;
  Node* dictionary = nullptr;

  OwnedNodes() = default;
  OwnedNodes(const OwnedNodes&) = delete;
  OwnedNodes& operator=(const OwnedNodes&) = delete;
  ~OwnedNodes() {
    for (Node* child : children) drop(child);
    drop(dictionary);
  }
  static void drop(Node* node) {
    if (!node) return;
    if (node->release) node->release(node);
    delete node;
  }
};

}  // namespace arrowColumns

#endif
