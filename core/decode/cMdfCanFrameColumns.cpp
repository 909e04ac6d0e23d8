#include "velquin/cMdfCanFrameColumns.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "decode/canFrameLoad.h"
#include "decode/decodePlan.h"
#include "velquin/cMdfDecoders.h"
#include "velquin/cMdfRecordAccess.h"
#include "velquin/cMdfRecordBytes.h"

using velquin::decode::CanFrameFields;

namespace {

// The records are read in the pieces a walk of the messages reads them in
// (from the first record not yet whole, this many bytes or one record), so
// that a read which fails ends both at the same record.
constexpr uint64_t kWindowBytes = 64 * 1024;

}  // namespace

struct cMdfCanFrameColumns::Layout {
  cMdfDecodePlan::CanDataFrame fields;
  uint64_t recordLength = 0;
  bool hasPayload = false;
  uint64_t payloadOffset = 0;  // of the payload's first byte in the record
  uint64_t payloadCount = 0;   // the payload's bytes, at most kMaxRowPayload
  // Every field but the time stamp an integer small enough that storing it
  // is a plain cast (the plan's plain frames).
  bool plainIntegers = false;
};

namespace {

const cMdfRecordInfo* straightFrames(const cMdfBlock_DG_t* group) {
  if (!cMdfBlock_DG_isSorted(group)) return nullptr;
  const cMdfRecordMap& map = cMdfBlock_DG_recordMap(group);
  if (map.size() != 1) return nullptr;
  const cMdfRecordInfo& info = map.begin()->second;
  if (info.recordLength <= 0 || info.rules == nullptr || info.plan == nullptr ||
      info.decoder != cMdfDecoders_decodeCanDataFrame) {
    return nullptr;
  }
  const cMdfDecodePlan& plan = *info.plan;
  const uint64_t length = static_cast<uint64_t>(info.recordLength);
  if (!plan.canDataFrame.straight || plan.hasVariableLength || plan.usesRecordIndex ||
      plan.steps.size() != info.rules->size() || length < plan.loadBytes) {
    return nullptr;
  }
  return &info;
}

// One record into row `row` of the run; returns the payload bytes it took.
// plain: the layout's plainIntegers, which saves every field its checks.
// wholeCopy: a whole row's most payload bytes may be read from the payload's
// first byte on, whether or not the record holds them.
// The fields of one record into row `row` of the run; returns the row's
// payload length.
template <bool plain>
VELQUIN_ALWAYS_INLINE size_t storeFields(const cMdfCanFrameColumns::Layout& layout,
                                         const uint8_t* record, const cMdfCanFrameColumnsRun& run,
                                         size_t row) {
  const CanFrameFields fields = velquin::decode::loadCanFrame<plain>(layout.fields, record);
#define ROW_VALUE(member, ...) run.member[row] = fields.member;
  VELQUIN_CAN_DATA_FRAME_FIELDS(ROW_VALUE, ROW_VALUE, VELQUIN_SKIP, VELQUIN_SKIP)
#undef ROW_VALUE
  const size_t length = std::min<size_t>(fields.dataLength, cMdfCanFrameColumns::kMaxRowPayload);
  run.dataLength[row] = static_cast<uint8_t>(length);
  return length;
}

// A record's payload of `length` bytes into out. The message's payload
// array holds the field's bytes, then zeros; the logged length says how
// many of them the row has. wholeCopy: a whole row's most payload bytes may
// be read from the payload's first byte on and written from out on.
template <bool wholeCopy>
VELQUIN_ALWAYS_INLINE void copyPayload(const cMdfCanFrameColumns::Layout& layout,
                                       const uint8_t* record, size_t length, uint8_t* out) {
  size_t present = 0;
  if (layout.hasPayload && layout.payloadOffset < layout.recordLength) {
    present = std::min<uint64_t>(layout.payloadCount, layout.recordLength - layout.payloadOffset);
    if constexpr (wholeCopy) {
      // A copy of a fixed size is a few vector moves; what lies beyond the
      // row's bytes is overwritten by the next row or never read.
      std::memcpy(out, record + layout.payloadOffset, cMdfCanFrameColumns::kMaxRowPayload);
    } else {
      std::memcpy(out, record + layout.payloadOffset, std::min<size_t>(present, length));
    }
  }
  if (present < length) std::memset(out + present, 0, length - present);
}

template <bool plain, bool wholeCopy>
VELQUIN_ALWAYS_INLINE size_t decodeRecord(const cMdfCanFrameColumns::Layout& layout,
                                          const uint8_t* record, const cMdfCanFrameColumnsRun& run,
                                          size_t row, size_t payloadAt) {
  const size_t length = storeFields<plain>(layout, record, run, row);
  copyPayload<wholeCopy>(layout, record, length, run.payload + payloadAt);
  run.payloadEnds[row] = run.payloadStart + payloadAt + length;
  return length;
}

}  // namespace

bool cMdfCanFrameColumns::fits(const cMdfBlock_DG_t* group) {
  return straightFrames(group) != nullptr;
}

cMdfCanFrameColumns::cMdfCanFrameColumns(const cMdfRecordInfo& info) : m_layout(new Layout) {
  m_layout->fields = info.plan->canDataFrame;
  m_layout->recordLength = static_cast<uint64_t>(info.recordLength);
  m_layout->plainIntegers = m_layout->fields.plain;
  const int bytesRule = m_layout->fields.dataBytes;
  if (bytesRule >= 0) {
    const cMdfDecodeRule& rule = (*info.rules)[static_cast<size_t>(bytesRule)];
    m_layout->hasPayload = true;
    m_layout->payloadOffset = rule.bitOffset / 8;
    m_layout->payloadCount = std::min<uint64_t>(rule.bitCount / 8, kMaxRowPayload);
  }
}

cMdfCanFrameColumns::~cMdfCanFrameColumns() {
  if (m_records != nullptr) cIO_close(m_records);
}

std::unique_ptr<cMdfCanFrameColumns> cMdfCanFrameColumns::open(cMdfBlock_DG_t* group) {
  const cMdfRecordInfo* info = straightFrames(group);
  if (info == nullptr) return nullptr;
  cMdfBlock_DG_logDecodeNotes(group);
  try {
    std::unique_ptr<cMdfCanFrameColumns> columns(new cMdfCanFrameColumns(*info));
    // Data that does not open gives no records, as it gives no messages.
    columns->m_group = group;
    columns->m_records = cMdfRecordBytes_open(group->data.get());
    if (columns->m_records == nullptr) {
      columns->m_ended = true;
    } else {
      const int64_t end = cIO_seek(columns->m_records, 0, cIO_seekDirection_end);
      columns->m_size = end > 0 ? static_cast<uint64_t>(end) : 0;
    }
    return columns;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

size_t cMdfCanFrameColumns::recordsInPiece() const {
  if (m_position < m_pieceStart || m_position - m_pieceStart > m_pieceLength) return 0;
  return static_cast<size_t>((m_pieceLength - (m_position - m_pieceStart)) /
                             m_layout->recordLength);
}

// Makes the piece start at the next record: the bytes where they lie when
// the record bytes lend a whole record there, else read into the window
// from there up to the end of the piece a walk of the messages would read.
// False when no whole record follows.
bool cMdfCanFrameColumns::movePiece(bool* failed) {
  for (;;) {
    if (placePiece(failed)) return true;
    // Stopped short at damaged blocks: on at the first whole record behind
    // them, as a walk of the messages goes on.
    if (*failed) return false;
    const uint64_t behind = cMdfBlock_DG_resumePosition(m_group, m_records, m_position,
                                                        m_position + m_layout->recordLength);
    if (behind == UINT64_MAX) return false;
    m_position = behind;
    m_ended = false;
  }
}

bool cMdfCanFrameColumns::placePiece(bool* failed) {
  const uint64_t length = m_layout->recordLength;
  if (m_ended || m_position > m_size || m_size - m_position < length) return false;
  uint64_t lent = 0;
  const uint8_t* view = cMdfRecordBytes_view(m_records, m_position, &lent);
  if (view != nullptr && lent >= length) {
    usePiece(view, lent, true);
    return true;
  }
  const uint64_t piece = std::min(std::max(length, kWindowBytes), m_size - m_position);
  try {
    if (m_window.size() < piece + kMaxRowPayload) m_window.resize(piece + kMaxRowPayload);
  } catch (const std::bad_alloc&) {
    *failed = true;
    return false;
  }
  const bool placed = cIO_seek(m_records, static_cast<int64_t>(m_position),
                               cIO_seekDirection_start) == static_cast<int64_t>(m_position);
  const int64_t got = placed ? cIO_read(m_records, m_window.data(), piece) : -1;
  const uint64_t arrived = got > 0 ? static_cast<uint64_t>(got) : 0;
  if (arrived < piece) m_ended = true;
  usePiece(m_window.data(), arrived, false);
  return arrived >= length;
}

void cMdfCanFrameColumns::usePiece(const uint8_t* bytes, uint64_t length, bool lent) {
  m_piece = bytes;
  m_pieceStart = m_position;
  m_pieceLength = length;
  m_pieceLent = lent;
}

bool cMdfCanFrameColumns::more(bool* failed) {
  *failed = false;
  return recordsInPiece() > 0 || movePiece(failed);
}

size_t cMdfCanFrameColumns::decode(const cMdfCanFrameColumnsRun& run, size_t* payloadBytes) {
  *payloadBytes = 0;
  // Copies the compiler can keep in registers: the stores into the byte
  // columns could change anything reached through a pointer.
  const Layout layout = *m_layout;
  const cMdfCanFrameColumnsRun out = run;
  const uint64_t length = layout.recordLength;
  const size_t rows = std::min(out.rows, recordsInPiece());
  const uint64_t offset = m_position - m_pieceStart;
  // The window has a row's most payload bytes of room behind its bytes;
  // lent bytes may end where memory does, so only the records whose whole
  // copy stays within the piece take it.
  size_t wholeCopies = rows;
  if (m_pieceLent) {
    const uint64_t reach = layout.payloadOffset + kMaxRowPayload;
    const uint64_t left = m_pieceLength - offset;
    wholeCopies = left < reach ? 0 : std::min<uint64_t>(rows, (left - reach) / length + 1);
  }
  const uint8_t* record = m_piece + offset;
  size_t used = 0;
  size_t row = 0;
  const auto decodeRows = [&](auto plain, auto wholeCopy, size_t end) {
    for (; row < end && out.payloadRoom - used >= kMaxRowPayload; ++row, record += length) {
      used += decodeRecord<decltype(plain)::value, decltype(wholeCopy)::value>(layout, record, out,
                                                                               row, used);
    }
  };
  if (layout.plainIntegers) {
    decodeRows(std::true_type(), std::true_type(), wholeCopies);
    decodeRows(std::true_type(), std::false_type(), rows);
  } else {
    decodeRows(std::false_type(), std::true_type(), wholeCopies);
    decodeRows(std::false_type(), std::false_type(), rows);
  }
  *payloadBytes = used;
  m_position += row * length;
  return row;
}

const uint8_t* cMdfCanFrameColumns::piece(size_t* records, uint64_t* readable) const {
  *records = recordsInPiece();
  *readable = 0;
  if (*records == 0) return nullptr;
  const uint64_t offset = m_position - m_pieceStart;
  // The window has a row's most payload bytes of room behind what it holds.
  *readable = m_pieceLength - offset + (m_pieceLent ? 0 : kMaxRowPayload);
  return m_piece + offset;
}

void cMdfCanFrameColumns::skip(size_t records) {
  m_position += std::min(records, recordsInPiece()) * m_layout->recordLength;
}

void cMdfCanFrameColumns::decodeFields(const uint8_t* records,
                                       const cMdfCanFrameColumnsRun& run) const {
  const Layout layout = *m_layout;
  const cMdfCanFrameColumnsRun out = run;
  const uint64_t length = layout.recordLength;
  const auto decodeRows = [&](auto plain) {
    const uint8_t* record = records;
    for (size_t row = 0; row < out.rows; ++row, record += length) {
      storeFields<decltype(plain)::value>(layout, record, out, row);
    }
  };
  if (layout.plainIntegers) {
    decodeRows(std::true_type());
  } else {
    decodeRows(std::false_type());
  }
}

void cMdfCanFrameColumns::copyPayloads(const uint8_t* records, uint64_t readable, size_t rows,
                                       const uint8_t* lengths, uint8_t* out,
                                       const uint8_t* outEnd) const {
  const Layout layout = *m_layout;
  const uint64_t length = layout.recordLength;
  // The whole copy reads past the record's field and writes past the row's
  // bytes: only while both stay within what may be read and written.
  const uint64_t reach = layout.payloadOffset + kMaxRowPayload;
  size_t wholeCopies = 0;
  if (readable >= reach) wholeCopies = std::min<uint64_t>(rows, (readable - reach) / length + 1);
  const uint8_t* record = records;
  size_t row = 0;
  for (; row < wholeCopies && outEnd - out >= static_cast<ptrdiff_t>(kMaxRowPayload);
       ++row, record += length) {
    copyPayload<true>(layout, record, lengths[row], out);
    out += lengths[row];
  }
  for (; row < rows && outEnd - out >= static_cast<ptrdiff_t>(lengths[row]);
       ++row, record += length) {
    copyPayload<false>(layout, record, lengths[row], out);
    out += lengths[row];
  }
}

void cMdfCanFrameColumns::decodeTimes(const uint8_t* records, size_t rows, double* times) const {
  const cMdfDecodePlan::FieldLoad load = m_layout->fields.timestamp;
  const uint64_t length = m_layout->recordLength;
  for (size_t row = 0; row < rows; ++row, records += length) {
    times[row] = velquin::decode::loadAs<double, false>(load, records);
  }
}

void cMdfCanFrameColumns::rewind() {
  m_position = 0;
  m_ended = m_records == nullptr;
  usePiece(nullptr, 0, false);
}
