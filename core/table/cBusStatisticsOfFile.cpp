// The frames of a file, through its batch producer (the one time-ordered
// merge), into the statistics.

#include <memory>

#include "velquin/cBusStatistics.h"
#include "velquin/cMdfBatch.h"

namespace {

constexpr size_t batchRows = 65536;

}  // namespace

bool cBusStatistics_addFile(cBusStatistics* statistics, cMdf* file, uint64_t startNs,
                            uint32_t kinds, const cMdfMessageFilter* filter) {
  if (!statistics || !file) return false;
  cMdfBatchProducer producer(file, startNs, kinds, batchRows, filter);
  // Taking each batch lets the producer make the next one on another core
  // while this one is counted.
  while (producer.next()) {
    const std::unique_ptr<cMdfBatch> batch = producer.take();
    statistics->add(batch->view());
  }
  return !producer.failed();
}
