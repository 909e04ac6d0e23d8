// A stream of batches as the interface's ArrowArrayStream. Its callbacks
// catch every exception: they return into a consumer that knows only error
// numbers and get_last_error.
#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "velquin/cMdfArrow.h"

namespace {

// The stream's private_data. The same kinds go to the schema and to each batch, which keeps their
// columns in step.
struct StreamOwned {
  // Null once the feed has ended or failed; getNext then reports the end of the stream.
  std::unique_ptr<cMdfBatchFeed> feed;
  uint32_t kinds = 0;
  std::string lastError;
};

StreamOwned& ownedOf(ArrowArrayStream* stream) {
  return *static_cast<StreamOwned*>(stream->private_data);
}

int getSchema(ArrowArrayStream* stream, ArrowSchema* out) {
  StreamOwned& owned = ownedOf(stream);
  if (cMdfArrow_exportSchema(owned.kinds, out)) return 0;
  owned.lastError = "could not allocate the schema";
  return ENOMEM;
}

// Returns 0 with a batch, 0 with a released array at the end, or an error number with its text
// kept in lastError.
int getNext(ArrowArrayStream* stream, ArrowArray* out) {
  StreamOwned& owned = ownedOf(stream);
  try {
    // Fresh for each call: a null batch means failure if the feed wrote a text here, and the end
    // if it did not.
    std::string error;
    std::unique_ptr<cMdfBatch> batch = owned.feed ? owned.feed->next(&error) : nullptr;
    if (!batch) {
      if (!error.empty()) {
        owned.lastError = error;
        owned.feed.reset();  // a failed walk is not resumed
        return EIO;
      }
      owned.feed.reset();
      out->release = nullptr;  // the end of the stream
      return 0;
    }
    // The batch is moved into the export whatever its result. A false result and a bad_alloc both
    // go on to the ENOMEM below.
    if (cMdfArrow_exportBatch(std::move(batch), owned.kinds, out)) return 0;
  } catch (const std::bad_alloc&) {
  }
  owned.lastError = "could not allocate a batch";
  return ENOMEM;
}

// The text belongs to the stream: the pointer holds only until a later callback changes lastError
// or the stream is released.
const char* getLastError(ArrowArrayStream* stream) {
  const StreamOwned& owned = ownedOf(stream);
  return owned.lastError.empty() ? nullptr : owned.lastError.c_str();
}

// Deletes the feed too if it is still there, and with it the producer it may wrap.
void releaseStream(ArrowArrayStream* stream) {
  delete static_cast<StreamOwned*>(stream->private_data);
  stream->release = nullptr;
}

// Turns the producer's two steps, next and then take, into the feed's single call that gives the
// batch away.
class ProducerFeed : public cMdfBatchFeed {
 public:
  explicit ProducerFeed(std::unique_ptr<cMdfBatchProducer> producer)
      : m_producer(std::move(producer)) {}
  std::unique_ptr<cMdfBatch> next(std::string* error) override {
    // take moves out the batch that next has just filled, so the producer starts its following one
    // in another batch.
    if (m_producer->next()) return m_producer->take();
    // Asked only after next gave nothing, to tell a failure from the plain end, which leaves
    // *error as it was.
    if (m_producer->failed()) *error = m_producer->failure().text;
    return nullptr;
  }

 private:
  std::unique_ptr<cMdfBatchProducer> m_producer;
};

}  // namespace

std::unique_ptr<cMdfBatchFeed> cMdfBatchFeed_of(std::unique_ptr<cMdfBatchProducer> producer) {
  return std::make_unique<ProducerFeed>(std::move(producer));
}

// The feed is consumed even when this returns false. *out is written only after the one allocation
// has succeeded, so a failure leaves it unchanged.
bool cMdfArrow_exportStream(std::unique_ptr<cMdfBatchFeed> feed, uint32_t kinds,
                            ArrowArrayStream* out) {
  try {
    auto owned = std::make_unique<StreamOwned>();
    owned->feed = std::move(feed);
    owned->kinds = kinds;
    out->get_schema = getSchema;
    out->get_next = getNext;
    out->get_last_error = getLastError;
    out->release = releaseStream;
    out->private_data = owned.release();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

extern "C" bool cMdfArrow_exportFileStream(cMdf* file, uint64_t startTimeNs, uint32_t kinds,
                                           size_t batchRows, const cMdfMessageFilter* filter,
                                           ArrowArrayStream* out) {
  // The source flag alone does not count as a selection: at least one kind bit must be set.
  if (!file || (kinds & cMdfBatch_everyKind) == 0) return false;
  try {
    auto producer =
        std::make_unique<cMdfBatchProducer>(file, startTimeNs, kinds, batchRows, filter);
    // A merge that could not be created or a filter that could not be set shows up here, before a
    // stream exists to carry the error text.
    if (producer->failed()) return false;
    // kinds goes on unmasked: the producer drops the source flag for itself, but the schema needs
    // it to add the Source column.
    return cMdfArrow_exportStream(cMdfBatchFeed_of(std::move(producer)), kinds, out);
  } catch (const std::bad_alloc&) {
    return false;
  }
}
