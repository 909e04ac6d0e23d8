// The source's lifetime, the MDF step of opening it and what it serves once
// open. The container step is in cMdfSourceUnwrap.cpp.
#include "velquin/cMdfSource.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "velquin/cIO_buffer.h"
#include "velquin/cIO_memoryView.h"
#include "velquin/cIO_view.h"
#include "velquin/cMdfInflateLimits.h"

cMdfSource::cMdfSource(cMdfSourceLimits limits, cMdfPasswordLookup passwords)
    : m_limits(std::move(limits)), m_passwords(std::move(passwords)) {}

cMdfSource::~cMdfSource() { close(); }

// The file goes first because it was opened on the buffer, and the buffer before the stream it
// reads from. Resetting the pointers makes a second call harmless, as when the destructor follows
// an explicit close.
void cMdfSource::close() {
  if (m_file) cMdf_close(m_file);
  // The buffer closes the stream below it exactly when the source owned it.
  if (m_buffered) {
    cIO_close(m_buffered);
  } else if (m_stream && ownsStream()) {
    cIO_close(m_stream);
  }
  m_file = nullptr;
  m_buffered = nullptr;
  m_stream = nullptr;
  m_readsGiven = false;
}

// Copies the current reason into the source, so later calls that clear or replace it do not change
// the recorded failure.
bool cMdfSource::fail(cMdfSourceStep step) {
  m_failure.step = step;
  m_failure.reason.code = cReason_getCode();
  std::snprintf(m_failure.reason.text, sizeof m_failure.reason.text, "%s", cReason_getText());
  return false;
}

bool cMdfSource::fail(cMdfSourceStep step, cReasonCode code, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // Formatted before the reason is cleared, so an argument may point into the current reason text.
  // Passing the result on through "%s" keeps percent signs in it from being read as a format
  // again.
  char text[cReason_textSize];
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  cReason_clear();
  cReason_set(code, "%s", text);
  return fail(step);
}

bool cMdfSource::openMdf() {
  if (!m_stream || m_file) return fail(cMdfSourceStep::mdf, cReasonCode_io, "no stream to open");
  // Bytes in memory (a mapped file, say) are read where they lie: a window
  // over them would copy each block twice, and the block tree's seeks all
  // over the file would refill it again and again.
  if (!cIO_holdsInMemory(m_stream)) {
    m_buffered = cIO_bufferAlloc_ctor(m_stream, ownsStream(), m_limits.readAheadBytes);
    if (!m_buffered) {
      return fail(cMdfSourceStep::memory, cReasonCode_memory,
                  "the read-ahead buffer could not be allocated");
    }
  }
  m_file = cMdf_open(m_buffered ? m_buffered : m_stream);
  if (!m_file || !withinInflateLimits()) {
    if (m_file) cMdf_close(m_file);
    m_file = nullptr;
    return fail(cMdfSourceStep::mdf);
  }
  return true;
}

// The process-wide limits hold for every file (cMdf_open checked them); the
// source's size limit holds for what its containers left of it.
bool cMdfSource::withinInflateLimits() {
  const uint64_t size = m_limits.unpack.maxUnpackedSize;
  // A size limit of 0 means that the source sets none.
  if (size == 0) return true;
  // The min keeps the subtraction from wrapping when more was unpacked than allowed. With a limit
  // of 10 GiB and 4 GiB unpacked, 6 GiB are left: a process-wide total of 16 GiB drops to 6, while
  // a block limit of 1 GiB stays.
  const uint64_t left = size - std::min(size, unpackedBytes());
  cMdfInflateLimits limits = cMdf_getInflateLimits();
  limits.totalBytes = std::min(limits.totalBytes, left);
  limits.blockBytes = std::min(limits.blockBytes, left);
  return cMdf_checkInflateLimits(m_file, limits);
}

void cMdfSource::lookAtSize() {
  if (!m_sizeChange.empty() || !m_stream || m_givenSize < 0) return;
  const int64_t now = cIO_getSizeNow(m_stream);
  if (now < 0 || now == m_givenSize) return;
  char note[cReason_textSize];
  std::snprintf(note, sizeof note,
                "the source changed while it was read: %lld bytes when opened, %lld now; what "
                "was read of it may be incomplete or mixed",
                static_cast<long long>(m_givenSize), static_cast<long long>(now));
  m_sizeChange = note;
}

const std::string& cMdfSource::sizeChange() {
  if (m_readsGiven) lookAtSize();
  return m_sizeChange;
}

// The vector holds plain pointers taken from the file's references and does not keep the groups
// alive.
std::vector<cMdfBlock_DG_t*> cMdfSource::dataGroups() const {
  std::vector<cMdfBlock_DG_t*> groups;
  const cdeq_cMdfBlockP* list = cMdf_getDataGroups(m_file);
  if (!list) return groups;
  for (const cMdfBlockRef& block : *list) {
    if (cMdfBlock_DG_t* group = cMdfBlock_t_to_cMdfBlock_DG_t_mut(block.get())) {
      groups.push_back(group);
    }
  }
  return groups;
}

cIO_s* cMdfSource::memoryStream(const void* data, uint64_t size) {
  return cIO_memoryView_ctor(data, size);
}

cMdfSource::Walker cMdfSource::walker(cMdfBlock_DG_t* group) {
  return Walker(cMdfBusMsgContainer_ctor(group));
}

// Without an open file the result wraps a null handle.
cMdfSource::Merge cMdfSource::merge(uint32_t kinds, cMdfMessageMerge_order order) const {
  return Merge(m_file ? cMdfMessageMerge_ctor(m_file, kinds, order) : nullptr);
}
