#ifndef VELQUIN_CMDFBATCH_H
#define VELQUIN_CMDFBATCH_H

// The bus messages of a file as column batches: every data group's messages
// of the selected kinds, in the one time order of the message merge (ties in
// data-group order, then record order), cut into batches of at most N rows.
// Memory stays bounded by the batch size, whatever the size of the file.
//
//   cMdfBatchProducer producer(source, 1u << cMdfRecord_type_CAN_DataFrame, 65536);
//   while (const cMdfBatch* batch = producer.next()) {
//     for (size_t row = 0; row < batch->rows; ++row) use(batch->timeNs[row], ...);
//   }
//   if (producer.failed()) report(producer.failure());
//
// Every column has one value per row, whatever the row's kind; a field the
// kind lacks holds 0 (cMdfBatch_hasField says which kinds fill which field).
// The payload of row i is payload[payloadOffsets[i] .. payloadOffsets[i+1]);
// remote and error frames carry none.
//
// The columns leave as Arrow (cMdfArrow.h) with the names of the DataFrames:
//   "TimeStamp"               timestamp[ns, tz=UTC] (null where not finite)
//   "Kind"                    dictionary<int8, utf8> of the kind names; only
//                             when more than one kind is selected
//   "BusChannel"              uint8   every kind
//   "ID"                      uint32  CAN data, CAN remote, LIN
//   "IDE"                     bool    CAN data, CAN remote
//   "DLC"                     uint8   CAN data, CAN remote
//   "ReceivedDataBytesCount"  uint8   LIN
//   "DataLength"              uint8   CAN data, CAN remote (the length asked
//                                     for), LIN
//   "Dir"                     bool    CAN data, CAN remote, LIN
//   "EDL", "ESI", "BRS"       bool    CAN data
//   "ErrorType"               uint8   CAN error (1 to 5 as logged, else 0)
//   "DataBytes"               binary  CAN data, LIN
// Only the columns of the selected kinds appear, in this order (each kind's
// alone in the order of its DataFrame); in a row of a kind without the
// field the value is null.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "velquin/cMdf.h"
#include "velquin/cMdfRecord_type.h"

#ifdef __cplusplus
#include <memory>
#include <string>
#include <vector>

#include "velquin/cMdfMessageMerge.h"
#include "velquin/cReason.h"

class cMdfSource;
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The time of a row whose time stamp is not finite, or lies beyond what 64
// bits of nanoseconds since 1970 hold (numpy's NaT).
#define cMdfBatch_noTime INT64_MIN

// The fields of a row, each one column, named after the message record's
// member that fills it (cBusMsgKinds.h gives which kinds fill it, its column
// name and its Arrow format), in the order of the Arrow columns: an order
// that keeps each kind's DataFrame order.
typedef enum cMdfBatchField {
  cMdfBatchField_busChannel,
  cMdfBatchField_id,
  cMdfBatchField_ide,
  cMdfBatchField_dlc,
  cMdfBatchField_receivedDataByteCount,
  cMdfBatchField_dataLength,
  cMdfBatchField_dir,
  cMdfBatchField_edl,
  cMdfBatchField_esi,
  cMdfBatchField_brs,
  cMdfBatchField_errorType,
  cMdfBatchField_dataBytes,
  cMdfBatchField_count
} cMdfBatchField;

// A message's time as a row's: the start time plus the time stamp in
// seconds, rounded to the nearest nanosecond as the message filter rounds
// it; cMdfBatch_noTime when not finite or beyond 64 bits of nanoseconds.
int64_t cMdfBatch_absoluteNs(uint64_t startTimeNs, double seconds);

// Whether messages of the kind fill the field.
bool cMdfBatch_hasField(cMdfRecord_type kind, cMdfBatchField field);

// The kinds a batch can hold: bits 1 << cMdfRecord_type.
#define cMdfBatch_everyKind                                                          \
  ((1u << cMdfRecord_type_CAN_DataFrame) | (1u << cMdfRecord_type_CAN_RemoteFrame) | \
   (1u << cMdfRecord_type_CAN_ErrorFrame) | (1u << cMdfRecord_type_LIN_Frame))

// Beside the kinds: the batches also carry their rows' source numbers, as
// an int32 column "Source" behind the time (merged batches, cMdfBatchMerge.h).
#define cMdfBatch_sourceColumn (1u << 31)

// The most rows a batch may have: the payload offsets are 32 bits.
#define cMdfBatch_maxRows (1u << 24)

// The columns of a batch as plain pointers, for C callers.
typedef struct cMdfBatchView {
  size_t rows;
  const int64_t* timeNs;
  const uint8_t* kind;
  const uint8_t* busChannel;
  const uint32_t* id;
  const uint8_t *ide, *dir, *edl, *esi, *brs, *remote;
  const uint8_t* errorType;
  const uint8_t* receivedDataBytesCount;
  const uint8_t* dlc;
  const uint8_t* dataLength;
  const int32_t* payloadOffsets;
  const uint8_t* payload;
} cMdfBatchView;

#ifdef __cplusplus
}

// One batch: `rows` values in every column, owned by the batch.
struct cMdfBatch {
  size_t rows = 0;
  std::vector<int64_t> timeNs;  // cMdfBatch_noTime for none
  std::vector<uint8_t> kind;    // cMdfRecord_type
  std::vector<uint8_t> busChannel;
  std::vector<uint32_t> id;
  // Flags as bytes of 0 or 1.
  std::vector<uint8_t> ide, dir, edl, esi, brs, remote;
  std::vector<uint8_t> errorType;
  std::vector<uint8_t> receivedDataBytesCount;
  std::vector<uint8_t> dlc;
  std::vector<uint8_t> dataLength;
  std::vector<int32_t> payloadOffsets;  // rows + 1 of them, the first 0
  std::vector<uint8_t> payload;
  // Batches of several sources merged (cMdfBatchMerge.h): each row's source
  // number; empty otherwise.
  std::vector<int32_t> source;

  // No rows.
  void clear();
  // For producers: every per-row column sized to `rows` (payloadOffsets to
  // rows + 1, its first 0); rows itself and the payload are left.
  void resizeRows(size_t rows);
  cMdfBatchView view() const;
};

class cMdfStraightFrames;
class cMdfBatchPreparer;

class cMdfBatchProducer {
 public:
  // kinds: bits 1 << cMdfRecord_type (of cMdfBatch_everyKind; others are
  // ignored). batchRows is clamped to 1 .. cMdfBatch_maxRows. The merge
  // keeps only the rows the filter passes (null: every row; copied). The
  // source (and its file) must outlive the producer.
  cMdfBatchProducer(const cMdfSource& source, uint32_t kinds, size_t batchRows,
                    const cMdfMessageFilter* filter = nullptr);
  // The same over an open file, with its start time.
  cMdfBatchProducer(cMdf* file, uint64_t startTimeNs, uint32_t kinds, size_t batchRows,
                    const cMdfMessageFilter* filter = nullptr);
  ~cMdfBatchProducer();
  cMdfBatchProducer(const cMdfBatchProducer&) = delete;
  cMdfBatchProducer& operator=(const cMdfBatchProducer&) = delete;

  // The next batch, of 1 to batchRows rows, valid until the next call or
  // take(); null at the end (and from then on) or on failure.
  const cMdfBatch* next();
  // Hands the batch next() gave over to the caller (null when there was
  // none); the producer fills a new one next time.
  std::unique_ptr<cMdfBatch> take();

  uint32_t kinds() const { return m_kinds; }
  size_t batchRows() const { return m_batchRows; }
  // Whether the walk ended early: memory ran out.
  bool failed() const { return m_failure.code != cReasonCode_none; }
  const cReason& failure() const { return m_failure; }

 private:
  void fail(const char* text);
  void startMerge(cMdfMessageMerge* merge, const cMdfMessageFilter* filter);
  void append(size_t row, const cBusMsg_s& message, cMdfRecord_type type);
  bool fill();
  bool fillStraight();
  void prepareStraight();
  size_t fillRows(size_t from, size_t to);
  void startPreparing();

  std::unique_ptr<cMdfMessageMerge, void (*)(cMdfMessageMerge*)> m_merge;
  // Instead of the merge where the file allows (core/table/straightFrames.h).
  std::unique_ptr<cMdfStraightFrames> m_straight;
  uint64_t m_startTimeNs;
  uint32_t m_kinds;
  size_t m_batchRows;
  size_t m_payloadPerRow = cCanMsg_maxDataLength / 8;
  bool m_ended = false;
  bool m_takes = false;         // the caller has taken a batch
  bool m_sawFullBatch = false;  // a batch came back with batchRows rows
  cReason m_failure{};
  std::unique_ptr<cMdfBatch> m_batch;
  // Makes the next batch ready while one is filled, for callers that take
  // every batch (core/table/batchPreparer.h).
  std::unique_ptr<cMdfBatchPreparer> m_preparer;
};

extern "C" {
#endif

#ifdef __cplusplus
typedef cMdfBatchProducer cMdfBatchProducer_t;
#else
typedef struct cMdfBatchProducer cMdfBatchProducer_t;
#endif

// The producer for C callers. Null when the file is null or memory runs out; filter null keeps
// every row.
cMdfBatchProducer_t* cMdfBatchProducer_ctor(cMdf* file, uint64_t startTimeNs, uint32_t kinds,
                                            size_t batchRows, const cMdfMessageFilter* filter);
void cMdfBatchProducer_dtor(cMdfBatchProducer_t* producer);
// False at the end or on failure (then cMdfBatchProducer_failed); else the
// next batch in *view, valid until the next call.
bool cMdfBatchProducer_next(cMdfBatchProducer_t* producer, cMdfBatchView* view);
bool cMdfBatchProducer_failed(const cMdfBatchProducer_t* producer);

#ifdef __cplusplus
}
#endif

#endif
