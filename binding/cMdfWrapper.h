#ifndef VELQUIN_BINDING_CMDFWRAPPER_H
#define VELQUIN_BINDING_CMDFWRAPPER_H

// velquin.MdfFile: an opened MDF bus-logging file. Construction converts the
// arguments and opens the data source through the core's source
// (cMdfSource.h), which unwraps containers and opens the MDF file; the
// methods iterate messages and read the header's metadata.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "CXX/Extensions.hxx"
#include "velquin/cMdfBatch.h"
#include "velquin/cMdfSource.h"

class cMdfBatchFeed;

class cMdfWrapper : public Py::PythonClass<cMdfWrapper> {
 public:
  cMdfWrapper(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds);
  ~cMdfWrapper() override;

  static void init_type();

  // The stored start time of the measurement, in nanoseconds since 1970 UTC.
  uint64_t startTimeNs() const;

  Py::Object getIterator(const Py::Tuple& args);
  // For the iterator get_iterator returns: copies of its merge's next
  // messages (at most capacity); 0 at the end.
  size_t nextMessagesOf(cMdfMessageMerge* merge, cBusMsg_s* out, size_t capacity);
  Py::Object getMetaData() const;
  Py::Object getFirstMeasurementTimeStamp() const;
  // The earliest first message's time in seconds from the start, or None.
  Py::Object getFirstTimestamp() const;
  Py::Object getStartTimeNs() const;
  // Releases the file (and its descriptor) now; every later call raises
  // ValueError. Closing a closed file does nothing.
  Py::Object close();
  // For the velquin command: the stored start time and, per data group, the
  // number of messages of each kind and of records that did not decode.
  Py::Object summarize() const;
  // For velquin.finalize: finalizes and sorts this file's tree in memory (its
  // messages stay the same) and writes it to the path given.
  Py::Object finalizeInto(const Py::Tuple& args);
  // For the velquin command: per data group, why records give no message.
  Py::Object decodeNotes() const;
  // For velquin.convert: this file's frames and those of the other files
  // given, merged in time order and filtered, into a velquin._MdfWriter (in
  // cMdfWriterWrapper.cpp).
  Py::Object writeFramesInto(const Py::Tuple& args);
  // The header's time zone and daylight-saving offsets in minutes, or None
  // when the file does not say them (for velquin.convert's output header).
  Py::Object timeOffsets() const;
  // MdfFile._take_damage (strict reading) and the look at the source's size
  // after each call.
  Py::Object takeDamage() const;
  void noteSizeChange() const;

  // The data-frame export, in cMdfDataFrames.cpp; keyword payload= says
  // how the payload column is built.
  Py::Object getDataFrame_CAN_DataFrame(const Py::Tuple& args, const Py::Dict& kwds);
  Py::Object getDataFrame_CAN_ErrorFrame(const Py::Tuple& args, const Py::Dict& kwds);
  Py::Object getDataFrame_CAN_RemoteFrame(const Py::Tuple& args, const Py::Dict& kwds);
  Py::Object getDataFrame_LIN_Frame(const Py::Tuple& args, const Py::Dict& kwds);
  Py::Object getDataFrameNotAvailable(const Py::Tuple& args, const Py::Dict& kwds);

  // The Arrow stream, in cMdfArrow.cpp. A reader that keeps a producer of
  // this file between calls lends it from here: close() drops it before the
  // file goes.
  class FileBorrower {
   public:
    virtual void fileClosing() = 0;

   protected:
    ~FileBorrower() = default;
  };
  Py::Object arrowStream(const Py::Tuple& args);
  Py::Object fleetArrowStream(const Py::Tuple& args);
  // The producer's next batch (null at the end), read under this file's
  // exclusive use; raises for a closed file or a read that failed.
  std::unique_ptr<cMdfBatch> nextBatchOf(std::unique_ptr<cMdfBatchProducer>& producer);
  // The borrower is gone: its producer (if close() left it one) is dropped.
  void endLoan(FileBorrower* borrower, std::unique_ptr<cMdfBatchProducer>& producer);

 private:
  // Refuses a call on a closed file. One call at a time reads the file: a
  // call from another thread waits (without the interpreter lock, so the
  // running call can take it back), while a call back into this object from
  // inside a running one (a file object's read, the logger) is refused, since
  // it would wait for itself.
  class ExclusiveUse {
   public:
    explicit ExclusiveUse(const cMdfWrapper& owner);
    ~ExclusiveUse();
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;

   private:
    const cMdfWrapper& m_owner;
  };

  // Whether core work on this file may run without the interpreter lock: not
  // when it reads through a Python file object.
  bool readsWithoutPython() const { return !m_readsPython; }
  // The open file; null once closed.
  cMdf* file() const { return m_source ? m_source->file() : nullptr; }
  // The stream of the data source, owned or not by the source; sets
  // m_streamOwner and m_readsPython.
  cIO_s* openDataSource(const Py::Object& source, bool* owned);

  static void registerDataFrameMethods();
  static void registerArrowMethods();
  // A feed of this file's batches, lent from it, and a stream of a feed as a
  // PyCapsule (columns: the kinds, with cMdfBatch_sourceColumn or not).
  std::unique_ptr<cMdfBatchFeed> feedOf(uint32_t kinds, size_t rows,
                                        const cMdfMessageFilter* filter);
  static Py::Object streamCapsule(std::unique_ptr<cMdfBatchFeed> feed, uint32_t columns);
  static void registerFinalizeMethod();
  static void registerWriteFramesMethod();
  static void registerDecodeNotesMethod();
  // _bus_statistics and _file_state, in cMdfBusStatistics.cpp.
  static void registerStatisticsMethods();
  static void registerAttachmentsMethod();
  // The attachments as stored, for velquin/_attachments.py: one tuple per
  // attachment (file name, MIME type, comment, flags, MD5, original size,
  // embedded bytes or None).
  Py::Object getAttachmentRecords() const;
  static void registerMessageMethods();
  static void registerLifetimeMethods();
  double earliestFirstTimestamp(bool* found) const;
  static uint32_t kindsFrom(const Py::Object& bits);

  // Members are released in reverse order: the stream owner (a file object's
  // adapter, or the bytes a source in memory reads) outlives the source,
  // which reads through it.
  Py::Object m_streamOwner;
  std::unique_ptr<cMdfSource> m_source;
  bool m_readsPython = false;
  std::unordered_set<FileBorrower*> m_borrowers;
  // What noteSizeChange found, and whether it was said.
  mutable std::string m_sizeChange;
  mutable bool m_sizeChangeSaid = false;
  mutable std::mutex m_use;
  mutable std::atomic<std::thread::id> m_user{};
};

#endif
