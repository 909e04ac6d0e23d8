#ifndef VELQUIN_BINDING_MESSAGEFILTERARGS_H
#define VELQUIN_BINDING_MESSAGEFILTERARGS_H

// A filter as velquin/_filters.py normalizes it, turned into the merge's:
// None, or a tuple (start, end, channels, ids) of offsets in nanoseconds
// from the start of the measurement (or None), a tuple of bus channels (or
// None) and a tuple of (first, last) identifier ranges (or None).

#include <cstdint>
#include <vector>

#include "CXX/Objects.hxx"
#include "velquin/cMdfSource.h"

class MessageFilterArgs {
 public:
  explicit MessageFilterArgs(const Py::Object& normalized);
  MessageFilterArgs(const MessageFilterArgs&) = delete;
  MessageFilterArgs& operator=(const MessageFilterArgs&) = delete;

  // Null when the filter keeps everything; valid while this lives.
  const cMdfMessageFilter* filter() const { return m_given ? &m_filter : nullptr; }

 private:
  bool m_given = false;
  cMdfMessageFilter m_filter{};
  std::vector<uint8_t> m_channels;
  std::vector<uint32_t> m_idRanges;
};

#endif
