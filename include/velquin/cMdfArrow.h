#ifndef VELQUIN_CMDFARROW_H
#define VELQUIN_CMDFARROW_H

// Column batches (cMdfBatch.h) handed out through the Arrow C data
// interface: a schema, one struct array per batch and a stream of them,
// which pyarrow, Polars, DuckDB and any other Arrow consumer import without
// copying the columns. The structures are the interface's own, declared as
// its published description gives them (and guarded by its macros, so a
// consumer's copy of the declarations may come first). Integer columns and
// the payload are the batch's own vectors; flags, validity and the
// kind codes are packed or narrowed once per batch.
//
// The columns and their types are listed in cMdfBatch.h.

#include <stdbool.h>
#include <stdint.h>

#include "velquin/cMdf.h"
#include "velquin/cMdfBatch.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

// The schema of batches of these kinds (bits 1 << cMdfRecord_type) into
// *out. False (out untouched) when no kind is selected or memory runs out.
bool cMdfArrow_exportSchema(uint32_t kinds, struct ArrowSchema* out);

// A stream over every message of the kinds in the file, in batches of at
// most batchRows rows; filter null keeps every row. The file must outlive
// the stream. False (out untouched) when memory runs out.
bool cMdfArrow_exportFileStream(cMdf* file, uint64_t startTimeNs, uint32_t kinds, size_t batchRows,
                                const cMdfMessageFilter* filter, struct ArrowArrayStream* out);

#ifdef __cplusplus
}

#include <memory>
#include <string>

// Where a stream gets its batches from: a producer, or a caller that wraps
// one (to take a lock around each batch, say).
class cMdfBatchFeed {
 public:
  virtual ~cMdfBatchFeed() = default;
  // The next batch, owned by the caller; null at the end, or on failure
  // with the reason in *error.
  virtual std::unique_ptr<cMdfBatch> next(std::string* error) = 0;
};

// One batch as a struct array of the kinds' columns; the array owns the
// batch, whose vectors it does not lend it empties (flags are packed into
// bitmaps, kinds into dictionary indices). False (out untouched) when
// memory runs out.
bool cMdfArrow_exportBatch(std::unique_ptr<cMdfBatch> batch, uint32_t kinds,
                           struct ArrowArray* out);

// A stream over the feed's batches, which owns the feed from then on (also
// when it fails). False (out untouched) when memory runs out.
bool cMdfArrow_exportStream(std::unique_ptr<cMdfBatchFeed> feed, uint32_t kinds,
                            struct ArrowArrayStream* out);

// A feed straight from a producer, which it owns.
std::unique_ptr<cMdfBatchFeed> cMdfBatchFeed_of(std::unique_ptr<cMdfBatchProducer> producer);

#endif

#endif
