#ifndef VELQUIN_CMDFSOURCE_H
#define VELQUIN_CMDFSOURCE_H

// One source of bus messages, opened the one way every caller opens it (the
// Python binding, the fuzz targets, the benchmarks): the stream of a file,
// of bytes in memory or of a caller's adapter; the "Generic File" containers
// around it peeled off level after level (compressed, encrypted, nested);
// the MDF file inside, read through a read-ahead buffer. It then serves a
// lazy walker per data group, the lazy time-ordered merge of them and the
// start time.
//
//   cMdfSource source(limits, passwords);
//   if (!source.open(stream, true)) report(source.failure());
//   cMdfSource::Merge merge = source.merge(kinds, cMdfMessageMerge_sortOutOfOrder);
//
// What it serves is read through the types of the headers below: a walker
// with cMdfBusMsgContainer_begin and _next, a merge with cMdfMessageMerge_next
// (and narrowed by cMdfMessageMerge_setFilter), the file handle by the
// tables' functions; a failure carries a cReason.
//
// Opening runs in two steps, so that a caller can tell whether the second
// still reads the stream it gave (a Python file object needs the interpreter
// lock; a decoded payload does not). One limits object bounds what this
// source unpacks: container payloads and the file's ##DZ blocks together.
// Not for two threads at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velquin/cGenericFileEncrypted.h"
#include "velquin/cGenericFileUnpack.h"
#include "velquin/cIO.h"
#include "velquin/cMdf.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfBusMsgContainer.h"
#include "velquin/cMdfMessageMerge.h"
#include "velquin/cReason.h"
#include "velquin/cUnpackBudget.h"

struct cMdfSourceLimits {
  // The size bounds container levels and ##DZ inflation together (one budget
  // for the source); the ratio concerns containers, whose input size is
  // known when they unpack.
  cUnpackLimits unpack = cUnpackLimits_default();
  // Container payloads beyond this go to an anonymous temporary file.
  uint64_t spillThreshold = cGenericFile_defaultSpillThreshold;
  std::string tempDirectory;  // empty: $TMPDIR, else /tmp
  // Real files nest a few levels; a crafted container that decompresses to
  // itself would otherwise be unwrapped for ever.
  int maxNestingLevels = 64;
  // The key derivation runs the count an encrypted container states.
  uint32_t maxKeyIterations = cGenericFile_maxIterations;
  uint64_t readAheadBytes = 262144;
};

// Which step refused the source; callers word each their own way.
enum class cMdfSourceStep {
  none,
  container,   // a container of an unknown kind, or nested too deep
  decompress,  // a compressed container, or any container past a limit
  password,    // no password for an encrypted container
  decrypt,     // wrong password or damaged encrypted container
  memory,      // the read-ahead buffer could not be allocated
  mdf          // the innermost stream is no MDF file this reader opens
};

struct cMdfSourceFailure {
  cMdfSourceStep step = cMdfSourceStep::none;
  cReason reason{};
};

// One named value of the header comment's <common_properties>, under its
// dotted path (document element, tree names, value name).
struct cMdfSourceMetaValue {
  std::string path;
  std::string name;
  std::string description;
  std::string unit;
  std::string type;   // the declared type, as text
  std::string value;  // character data without leading blanks, never converted
  bool readOnly = false;
};

// One data group's records: the messages of each kind a message object can
// be (CAN data, remote and error frames, LIN frames, in that order) and the
// records that gave none of them.
struct cMdfSourceGroupCount {
  uint64_t perKind[4] = {0, 0, 0, 0};
  uint64_t undecoded = 0;
};

// How a walk over every data group ended.
enum class cMdfSourceWalk { done, stopped, noMemory };

// How writing a finalized copy ended.
enum class cMdfSourceSave {
  written,
  notOpened,  // the destination could not be created (errno says why)
  notWritten  // a write, a seek or the close fell short
};

// The password of the encrypted container with this identifier: true with
// it in *password, false when there is none. The source wipes its copy as
// soon as the container is decrypted.
using cMdfPasswordLookup = std::function<bool(uint32_t identifier, std::string* password)>;

class cMdfSource {
 public:
  struct WalkerCloser {
    void operator()(cMdfBusMsgContainer* walker) const { cMdfBusMsgContainer_dtor(walker); }
  };
  struct MergeCloser {
    void operator()(cMdfMessageMerge* merge) const { cMdfMessageMerge_dtor(merge); }
  };
  using Walker = std::unique_ptr<cMdfBusMsgContainer, WalkerCloser>;
  using Merge = std::unique_ptr<cMdfMessageMerge, MergeCloser>;

  explicit cMdfSource(cMdfSourceLimits limits = cMdfSourceLimits(),
                      cMdfPasswordLookup passwords = cMdfPasswordLookup());
  ~cMdfSource();
  cMdfSource(const cMdfSource&) = delete;
  cMdfSource& operator=(const cMdfSource&) = delete;

  // Step 1: takes the stream (closed with the source when owned) and replaces
  // it by the payload of each container it holds. False, with failure() set
  // and every payload closed, when a container cannot be unwrapped.
  bool unwrap(cIO_s* stream, bool owned);
  // Whether step 2 reads the stream given to unwrap (it held no container).
  bool readsGivenStream() const { return m_readsGiven; }
  // Step 2: opens the innermost stream as MDF within the inflate limits that
  // the unpacking left. False, with failure() set, when it does not open.
  bool openMdf();
  bool open(cIO_s* stream, bool owned) { return unwrap(stream, owned) && openMdf(); }

  const cMdfSourceFailure& failure() const { return m_failure; }
  // Containers unwrapped so far.
  int levels() const { return m_unpack.levels; }
  // Bytes the containers unpacked to, all levels together.
  uint64_t unpackedBytes() const { return m_unpack.budget.unpacked; }
  // The innermost stream (after step 1): the payload of the last container,
  // or the given stream. Borrowed.
  cIO_s* innermost() const { return m_stream; }

  // Bytes in memory as a stream for unwrap, read where they lie: the caller
  // keeps them alive and unchanged while the source reads them. Null when
  // memory runs out.
  static cIO_s* memoryStream(const void* data, uint64_t size);

  // After step 2; null before it and after close.
  cMdf* file() const { return m_file; }
  // The stored start time in nanoseconds since 1970 UTC; 0 when none.
  uint64_t startTimeNs() const;
  // The same in seconds, as stored (UTC); 0.0 when none.
  double startTimeSeconds() const;
  // The header's time-zone and daylight-saving offsets in minutes: false when
  // the file does not say them.
  bool timeOffsets(int* timeZoneMinutes, int* daylightSavingMinutes) const;
  // The header comment's named values; empty when there is no comment or its
  // XML does not parse completely.
  std::vector<cMdfSourceMetaValue> metaData() const;

  // Per data group in file order, why its records (or some of them) give no
  // message, as worked out when the file opened, and the damaged blocks
  // reads stepped over since.
  std::vector<std::vector<std::string>> decodeNotes() const;
  // Logs, once per group, why groups give no message.
  void logDecodeNotes() const;

  // Finalizes and sorts the file's tree in memory (its messages stay the
  // same); false when memory runs out.
  bool finalizeAndSort();
  // Writes the tree to a new file at the path.
  cMdfSourceSave saveTo(const char* path) const;
  // The data groups in file order, borrowed from the file.
  std::vector<cMdfBlock_DG_t*> dataGroups() const;
  // A walker over one data group's records (of this source's file); null
  // when memory runs out.
  static Walker walker(cMdfBlock_DG_t* group);
  // Every data group's messages of the kinds (bits 1 << cMdfRecord_type) in
  // time order, ties in data-group order, then record order; null when
  // memory runs out. Borrows the file: release it before the source.
  Merge merge(uint32_t kinds, cMdfMessageMerge_order order) const;

  // The earliest time stamp (seconds from the start) of a group's first
  // record, among groups whose first record is a message of those four kinds
  // with a time; false when there is none (or memory runs out, *noMemory).
  bool earliestFirstTime(double* seconds, bool* noMemory) const;
  // Counts every data group's records, in file order. `stop` is asked after
  // each group and every 65536 records; true ends the walk (stopped).
  cMdfSourceWalk countRecords(std::vector<cMdfSourceGroupCount>* counts,
                              const std::function<bool()>& stop) const;

  // Releases the file and every stream the source owns; idempotent.
  void close();

  // Whether the given stream's size changed since unwrap began (a file being
  // written or cut while it is read): the note saying so, empty when it did
  // not. A container's is looked at when it was unwrapped (nothing reads it
  // after), a plain file's now: the caller holds what reading the stream
  // needs (the interpreter lock for a Python file object).
  const std::string& sizeChange();

 private:
  bool fail(cMdfSourceStep step);
  bool fail(cMdfSourceStep step, cReasonCode code, const char* format, ...)
      ZF_LOG_PRINTF_CHECK(4, 5);
  cIO_s* openLevel(cIO_s* input, const cGenericFileHeader& header);
  cIO_s* openEncrypted(cIO_s* input, const cGenericFileHeader& header);
  void replaceStream(cIO_s* payload);
  bool withinInflateLimits();
  bool ownsStream() const { return !m_readsGiven || m_ownsGiven; }

  cMdfSourceLimits m_limits;
  cMdfPasswordLookup m_passwords;
  cGenericFileUnpack m_unpack{};
  cMdfSourceFailure m_failure;
  bool m_ownsGiven = false;
  bool m_readsGiven = false;
  cIO_s* m_stream = nullptr;  // the given stream, or the last payload (owned)
  cIO_s* m_buffered = nullptr;
  cMdf* m_file = nullptr;
  int64_t m_givenSize = -1;  // when unwrap began
  std::string m_sizeChange;
  void lookAtSize();
};

#endif
