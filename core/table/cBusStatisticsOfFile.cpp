// The frames of a file, through its batch producer (the one time-ordered
// merge), into the statistics.

#include "velquin/cBusStatistics.h"
#include "velquin/cMdfBatch.h"

namespace {

constexpr size_t batchRows = 65536;

}  // namespace

bool cBusStatistics_addFile(cBusStatistics* statistics, cMdf* file, uint64_t startNs,
                            uint32_t kinds, const cMdfMessageFilter* filter) {
  if (!statistics || !file) return false;
  cMdfBatchProducer producer(file, startNs, kinds, batchRows, filter);
  while (const cMdfBatch* batch = producer.next()) statistics->add(batch->view());
  return !producer.failed();
}
