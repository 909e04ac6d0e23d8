#ifndef VELQUIN_TABLE_STRAIGHTFRAMES_H
#define VELQUIN_TABLE_STRAIGHTFRAMES_H

// The batches of a file whose selected messages all lie in one data group
// of plain CAN data frames in time order: decoded straight into the batch's
// columns by the column decoder, with no message in between. The merge
// would give that group's messages in record order, so the rows are the
// same; any other file goes through the merge.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "velquin/cMdf.h"
#include "velquin/cMdfBatch.h"
#include "velquin/cMdfCanFrameColumns.h"

class cMdfStraightFrames {
 public:
  // Null when the file's selected messages do not lie in one such group, or
  // memory runs out.
  static std::unique_ptr<cMdfStraightFrames> open(cMdf* file, uint32_t kinds);

  // Writes rows from..to of the batch (sized for them); returns the row
  // after the last one written. Fewer than asked for at the end of the
  // records, or when memory ran out (*failed true).
  size_t fill(cMdfBatch& batch, size_t from, size_t to, uint64_t startTimeNs, bool* failed);

  // At most the rows still to come: the records the group's data has room
  // for, less those decoded.
  uint64_t rowsLeft() const { return m_recordsLeft; }

 private:
  cMdfStraightFrames(std::unique_ptr<cMdfCanFrameColumns> decoder, uint64_t records);

  std::unique_ptr<cMdfCanFrameColumns> m_decoder;
  uint64_t m_recordsLeft;
  std::vector<double> m_seconds;
  std::vector<uint64_t> m_payloadEnds;
  std::vector<uint8_t> m_payload;
};

#endif
