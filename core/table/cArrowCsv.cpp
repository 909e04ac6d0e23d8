// CSV text of Arrow record batches (cArrowCsv.h). The bound checks every
// column once; the writer then goes row by row, each value straight from its
// buffer into the text.
#include "velquin/cArrowCsv.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "velquin/cReason.h"

namespace {

// A new kind needs a branch in readColumn, a writer in valueTextOf and its own case in
// columnBound. The default there looks only for integers, so a kind left to it would add nothing
// to the bound and the text would outgrow its buffer.
enum class Kind {
  boolean,
  int8,
  uint8,
  int16,
  uint16,
  int32,
  uint32,
  int64,
  uint64,
  binary,
  largeBinary,
  string,
  largeString,
  time,
  dictionary
};

// Ties a one-letter Arrow format to its kind and to the room a value needs; integerOf searches by
// format, columnBound by kind.
struct Integer {
  char format;
  Kind kind;
  size_t width;  // the longest text of a value
};
// The widths count the minus sign: -128 takes 4 characters. Both 64-bit kinds need 20, the signed
// one for 19 digits and a sign, the unsigned one for 20 digits.
constexpr Integer kIntegers[] = {{'c', Kind::int8, 4},   {'C', Kind::uint8, 3},
                                 {'s', Kind::int16, 6},  {'S', Kind::uint16, 5},
                                 {'i', Kind::int32, 11}, {'I', Kind::uint32, 10},
                                 {'l', Kind::int64, 20}, {'L', Kind::uint64, 20}};

// Compared whole, so timestamps in another unit or zone are refused: timeText counts in
// nanoseconds and writes a fixed +00:00.
constexpr char kTimeFormat[] = "tsn:UTC";
// Measured on a sample: each time takes the same 37 characters, quotes included. It must keep step
// with what timeText writes.
constexpr size_t kTimeWidth = sizeof("\"2023-11-14T22:13:20.500000000+00:00\"") - 1;
constexpr size_t kBooleanWidth = sizeof("false") - 1;

// Gives null for a null, empty or longer format; the test of the second character keeps a long
// format from matching by its first letter alone.
const Integer* integerOf(const char* format) {
  if (!format || !format[0] || format[1]) return nullptr;
  for (const Integer& integer : kIntegers) {
    if (integer.format == format[0]) return &integer;
  }
  return nullptr;
}

bool isLarge(Kind kind) { return kind == Kind::largeBinary || kind == Kind::largeString; }

// A binary or string array's offsets: 32 or 64 bits wide.
int64_t offsetAt(const void* offsets, bool large, int64_t at) {
  return large ? static_cast<const int64_t*>(offsets)[at]
               : static_cast<const int32_t*>(offsets)[at];
}

// Widens an index without changing its value. The default stands for int64; indexAt reads uint64
// itself before it comes here.
int64_t signedAt(Kind kind, const void* values, int64_t at) {
  switch (kind) {
    case Kind::int8:
      return static_cast<const int8_t*>(values)[at];
    case Kind::uint8:
      return static_cast<const uint8_t*>(values)[at];
    case Kind::int16:
      return static_cast<const int16_t*>(values)[at];
    case Kind::uint16:
      return static_cast<const uint16_t*>(values)[at];
    case Kind::int32:
      return static_cast<const int32_t*>(values)[at];
    case Kind::uint32:
      return static_cast<const uint32_t*>(values)[at];
    default:
      return static_cast<const int64_t*>(values)[at];
  }
}

// A dictionary index; a negative one as the largest, which no dictionary reaches.
uint64_t indexAt(Kind kind, const void* values, int64_t at) {
  if (kind == Kind::uint64) return static_cast<const uint64_t*>(values)[at];
  const int64_t index = signedAt(kind, values, at);
  return index < 0 ? UINT64_MAX : static_cast<uint64_t>(index);
}

// Arrow bitmaps run from the lowest bit of each byte: position 10 is bit 2 of byte 1. Boolean
// values are packed the same way as validity.
bool bitAt(const uint8_t* bits, int64_t at) { return (bits[at >> 3] >> (at & 7)) & 1; }

// Offsets of `rows` values from `first` on that never go back; the bytes they span.
bool offsetsSpan(const void* offsets, bool large, int64_t first, int64_t rows, uint64_t* bytes) {
  *bytes = 0;
  // Comes before the first read because an empty array may lack its offsets buffer, which
  // bufferedAs lets through.
  if (rows == 0) return true;
  int64_t previous = offsetAt(offsets, large, first);
  if (previous < 0) return false;
  const int64_t start = previous;
  // N values have N + 1 offsets, hence the inclusive end: offsets 4, 4, 9 for two rows span 5
  // bytes. Since none goes back, the differences taken later as lengths cannot be negative when
  // cast to size_t.
  for (int64_t at = first + 1; at <= first + rows; ++at) {
    const int64_t next = offsetAt(offsets, large, at);
    if (next < previous) return false;
    previous = next;
  }
  *bytes = static_cast<uint64_t>(previous - start);
  return true;
}

// One column of a batch, read row by row.
struct Column {
  Kind kind = Kind::boolean;
  Kind indexKind = Kind::int32;       // of a dictionary's indices
  const uint8_t* validity = nullptr;  // null: every row holds a value
  const void* values = nullptr;       // values, indices, or the offsets of binary and strings
  const uint8_t* bytes = nullptr;     // of binary and strings
  int64_t first = 0;                  // the batch's first row in the buffers
  // Borrowed from the batch, like the buffer pointers, so a column must not outlive it.
  const ArrowArray* dictionary = nullptr;
  // Filled by dictionaryEntries for writing only; empty while the bound is worked out.
  std::vector<std::string> entries;  // a dictionary's values as text

  // Takes a position in the buffers, so first must already be added to the row.
  bool valid(int64_t at) const { return !validity || bitAt(validity, at); }
};

bool refuse(const ArrowSchema* field, const char* why) {
  return cReason_set(cReasonCode_unsupported, "column %s: %s", field->name ? field->name : "", why);
}

// The buffers an array of this layout has; the values (or the offsets) are
// there for any row. The bytes of strings and binary values may be missing
// where no value has any (checked with the offsets).
bool bufferedAs(const ArrowArray* array, int64_t buffers) {
  return array->n_buffers == buffers && (array->length == 0 || array->buffers[1]);
}

// The kind of a column of strings or binary values, or false.
bool bytesKindOf(const char* format, Kind* kind) {
  if (!format || !format[0] || format[1]) return false;
  switch (format[0]) {
    case 'z':
      *kind = Kind::binary;
      return true;
    case 'Z':
      *kind = Kind::largeBinary;
      return true;
    case 'u':
      *kind = Kind::string;
      return true;
    case 'U':
      *kind = Kind::largeString;
      return true;
    default:
      return false;
  }
}

// Checks the layout only; offsets and dictionary indices are left to columnBound, which walks the
// rows.
bool readColumn(const ArrowSchema* field, const ArrowArray* array, int64_t batchOffset,
                int64_t rows, Column* column) {
  if (!field || !array || array->length < batchOffset + rows) {
    return refuse(field, "shorter than the batch");
  }
  // A struct's offset applies to its children on top of their own: with a batch offset of 10 and a
  // child offset of 5, row 0 is element 15.
  column->first = array->offset + batchOffset;
  // Arrow uses a null count of -1 for "not counted", so anything but 0 has the bitmap read.
  column->validity = array->null_count != 0 && array->n_buffers > 0
                         ? static_cast<const uint8_t*>(array->buffers[0])
                         : nullptr;
  const char* format = field->format ? field->format : "";
  Kind bytesKind;
  // Tested before the plain integers because a dictionary column's format is that of its indices:
  // the other way round, its rows would come out as index numbers.
  if (field->dictionary) {
    const Integer* index = integerOf(format);
    Kind valueKind;
    if (!index || !bufferedAs(array, 2) || !array->dictionary ||
        !bytesKindOf(field->dictionary->format, &valueKind) ||
        (valueKind != Kind::string && valueKind != Kind::largeString) ||
        !bufferedAs(array->dictionary, 3)) {
      return refuse(field, "a dictionary that is not of strings by integer indices");
    }
    column->kind = Kind::dictionary;
    column->indexKind = index->kind;
    column->values = array->buffers[1];
    column->dictionary = array->dictionary;
  } else if (const Integer* integer = integerOf(format)) {
    if (!bufferedAs(array, 2)) return refuse(field, "integers without their buffers");
    column->kind = integer->kind;
    column->values = array->buffers[1];
  } else if (std::strcmp(format, "b") == 0) {
    if (!bufferedAs(array, 2)) return refuse(field, "booleans without their buffers");
    column->kind = Kind::boolean;
    column->values = array->buffers[1];
  } else if (std::strcmp(format, kTimeFormat) == 0) {
    if (!bufferedAs(array, 2)) return refuse(field, "times without their buffers");
    column->kind = Kind::time;
    column->values = array->buffers[1];
  } else if (bytesKindOf(format, &bytesKind)) {
    // The buffers are validity, offsets and bytes. Null bytes pass here; columnBound refuses them
    // once the offsets show that some value has a length.
    if (!bufferedAs(array, 3)) return refuse(field, "values without their buffers");
    column->kind = bytesKind;
    column->values = array->buffers[1];
    column->bytes = static_cast<const uint8_t*>(array->buffers[2]);
  } else {
    return refuse(field, "a type CSV text is not made of here");
  }
  return true;
}

// Both entry points read the batch through here, so the bound and the text rest on the same
// columns. At least one column is required because the last comma of each line is overwritten by
// the line end.
bool readColumns(const ArrowSchema* schema, const ArrowArray* batch, std::vector<Column>* columns) {
  if (!schema || !batch || !schema->format || std::strcmp(schema->format, "+s") != 0 ||
      batch->n_children != schema->n_children || schema->n_children <= 0 || batch->length < 0 ||
      batch->offset < 0) {
    return cReason_set(cReasonCode_unsupported, "CSV text is made of a batch of columns only");
  }
  // Writing looks only at the columns' own bitmaps, so a row marked null on the batch itself would
  // appear with whatever its columns hold.
  if (batch->null_count != 0 && batch->n_buffers > 0 && batch->buffers[0]) {
    return cReason_set(cReasonCode_unsupported, "a batch with rows null as a whole");
  }
  columns->resize(static_cast<size_t>(schema->n_children));
  for (int64_t at = 0; at < schema->n_children; ++at) {
    if (!readColumn(schema->children[at], batch->children[at], batch->offset, batch->length,
                    &(*columns)[static_cast<size_t>(at)])) {
      return false;
    }
  }
  return true;
}

// The worst case is a value made of quotes alone: 3 bytes become 6, and the enclosing pair makes
// 8. Hex text has two digits a byte and fits the same formula.
size_t quotedBound(size_t bytes) { return 2 * bytes + 2; }

// The longest text of a dictionary entry; false when an index leaves the dictionary.
bool dictionaryBound(const ArrowSchema* field, const Column& column, int64_t rows, size_t* width) {
  const ArrowArray* values = column.dictionary;
  const bool large = field->dictionary->format[0] == 'U';
  uint64_t bytes = 0;
  if (!offsetsSpan(values->buffers[1], large, values->offset, values->length, &bytes)) {
    return refuse(field, "dictionary offsets that go back");
  }
  if (bytes > 0 && !values->buffers[2])
    return refuse(field, "dictionary values without their bytes");
  // Each row is charged with the longest entry: entries of 3 and 5 bytes give a width of 12. An
  // empty dictionary leaves 0, which is enough, as only null rows then get through the loop over
  // the rows.
  size_t longest = 0;
  for (int64_t entry = 0; entry < values->length; ++entry) {
    const int64_t at = values->offset + entry;
    const int64_t length =
        offsetAt(values->buffers[1], large, at + 1) - offsetAt(values->buffers[1], large, at);
    longest = std::max(longest, quotedBound(static_cast<size_t>(length)));
  }
  // dictionaryText looks entries up without a range check and relies on this loop. Null rows are
  // passed over because the index stored under them may be anything.
  for (int64_t row = 0; row < rows; ++row) {
    const int64_t at = column.first + row;
    if (!column.valid(at)) continue;
    const uint64_t index = indexAt(column.indexKind, column.values, at);
    if (index >= static_cast<uint64_t>(values->length)) {
      return refuse(field, "an index outside its dictionary");
    }
  }
  *width = longest;
  return true;
}

// Adds to the bound instead of setting it, so that the columns sum up. Null rows count at full
// width, which makes the result an upper limit and not the exact size.
bool columnBound(const ArrowSchema* field, const Column& column, int64_t rows, uint64_t* bound) {
  const uint64_t count = static_cast<uint64_t>(rows);
  switch (column.kind) {
    case Kind::boolean:
      *bound += count * kBooleanWidth;
      return true;
    case Kind::time:
      *bound += count * kTimeWidth;
      return true;
    case Kind::binary:
    case Kind::largeBinary:
    case Kind::string:
    case Kind::largeString: {
      uint64_t bytes = 0;
      // Covers the batch's rows only, so a slice of a large array is not charged with the bytes
      // around it.
      if (!offsetsSpan(column.values, isLarge(column.kind), column.first, rows, &bytes)) {
        return refuse(field, "offsets that go back");
      }
      if (bytes > 0 && !column.bytes) return refuse(field, "values without their bytes");
      *bound += 2 * bytes + 2 * count;
      return true;
    }
    case Kind::dictionary: {
      size_t width = 0;
      if (!dictionaryBound(field, column, rows, &width)) return false;
      *bound += count * width;
      return true;
    }
    default:
      for (const Integer& integer : kIntegers) {
        if (integer.kind == column.kind) *bound += count * integer.width;
      }
      return true;
  }
}

// Text writers -------------------------------------------------------------------------

char* quoted(char* out, const uint8_t* bytes, size_t length) {
  *out++ = '"';
  const uint8_t* end = bytes + length;
  while (bytes < end) {
    // Copies up to and including the next quote, then writes a second one: a"b becomes "a""b".
    // Commas and line breaks need no treatment inside the enclosing quotes.
    const void* quote = std::memchr(bytes, '"', static_cast<size_t>(end - bytes));
    const uint8_t* stop = quote ? static_cast<const uint8_t*>(quote) + 1 : end;
    std::memcpy(out, bytes, static_cast<size_t>(stop - bytes));
    out += stop - bytes;
    if (quote) *out++ = '"';
    bytes = stop;
  }
  *out++ = '"';
  return out;
}

// The high half of a byte comes first: 0x0a 0xff becomes "0aff". An empty value is still a pair of
// quotes, unlike a null.
char* hexQuoted(char* out, const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  *out++ = '"';
  for (size_t at = 0; at < length; ++at) {
    *out++ = kDigits[bytes[at] >> 4];
    *out++ = kDigits[bytes[at] & 15];
  }
  *out++ = '"';
  return out;
}

// Needs a value below 100; a larger one would give a first character past '9'.
char* twoDigits(char* out, unsigned value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
  return out + 2;
}

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerDay = 86400 * kNsPerSecond;

// The date of a day counted from 1970-01-01, as "YYYY-MM-DD" (Howard
// Hinnant's civil_from_days); int64 nanoseconds reach the years 1677 to 2262.
void dateText(int64_t days, char* out) {
  // Counts from 0000-03-01 instead, so that the leap day ends a year. Day 0 becomes 719468: era 4,
  // day 135080 of it, year 369, day 306 of that year, month index 10, hence January 1 of 369 +
  // 1600 + 1 = 1970.
  days += 719468;
  // The calendar repeats every 400 years, which are 146097 days.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const unsigned month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  const unsigned year = static_cast<unsigned>(yearOfEra + era * 400 + (month <= 2));
  out = twoDigits(out, year / 100);
  out = twoDigits(out, year % 100);
  *out++ = '-';
  out = twoDigits(out, month);
  *out++ = '-';
  twoDigits(out, day);
}

// Times of a batch rise slowly: the date of the last day written is kept.
struct DateCache {
  // No time falls on this day, since int64 nanoseconds reach only about 106752 days either way;
  // the first call therefore fills the text.
  int64_t day = INT64_MIN;
  char text[10];
};

char* timeText(char* out, int64_t ns, DateCache* cache) {
  int64_t day = ns / kNsPerDay, within = ns % kNsPerDay;
  // Division rounds towards zero, so a time before 1970 is moved to the day before: -1 ns gives
  // day 0 and -1, then day -1 and 86399999999999, which is 23:59:59.999999999 on 1969-12-31.
  if (within < 0) {
    within += kNsPerDay;
    --day;
  }
  if (day != cache->day) {
    dateText(day, cache->text);
    cache->day = day;
  }
  *out++ = '"';
  std::memcpy(out, cache->text, sizeof cache->text);
  out += sizeof cache->text;
  const unsigned seconds = static_cast<unsigned>(within / kNsPerSecond);
  unsigned fraction = static_cast<unsigned>(within % kNsPerSecond);
  *out++ = 'T';
  out = twoDigits(out, seconds / 3600);
  *out++ = ':';
  out = twoDigits(out, seconds / 60 % 60);
  *out++ = ':';
  out = twoDigits(out, seconds % 60);
  *out++ = '.';
  // Filled from the last digit back, which keeps the leading zeros: 5000 ns gives 000005000.
  for (int digit = 8; digit >= 0; --digit) {
    out[digit] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  out += 9;
  std::memcpy(out, "+00:00\"", 7);
  return out + 7;
}

// The text of one value of a column, one function per kind of column, so that
// the row loop calls the column's own without asking its kind again.
using ValueText = char* (*)(char* out, const Column& column, int64_t at, DateCache* cache);

// The type must match the column's kind, since it sets the step through the buffer. to_chars takes
// the 8-bit types as numbers, not as characters.
template <class Integer>
char* integerText(char* out, const Column& column, int64_t at, DateCache*) {
  return std::to_chars(out, out + 20, static_cast<const Integer*>(column.values)[at]).ptr;
}

char* booleanText(char* out, const Column& column, int64_t at, DateCache*) {
  if (bitAt(static_cast<const uint8_t*>(column.values), at)) {
    std::memcpy(out, "true", 4);
    return out + 4;
  }
  std::memcpy(out, "false", 5);
  return out + 5;
}

char* timeValueText(char* out, const Column& column, int64_t at, DateCache* cache) {
  return timeText(out, static_cast<const int64_t*>(column.values)[at], cache);
}

// The position already includes the column's first row, which applies to the offsets alone: their
// values count from the start of the bytes.
template <bool large, bool binary>
char* bytesText(char* out, const Column& column, int64_t at, DateCache*) {
  const int64_t from = offsetAt(column.values, large, at);
  const size_t length = static_cast<size_t>(offsetAt(column.values, large, at + 1) - from);
  const uint8_t* bytes = column.bytes + from;
  return binary ? hexQuoted(out, bytes, length) : quoted(out, bytes, length);
}

// The entry is already quoted and escaped, so it is copied as it stands.
char* dictionaryText(char* out, const Column& column, int64_t at, DateCache*) {
  const std::string& text = column.entries[indexAt(column.indexKind, column.values, at)];
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

ValueText valueTextOf(Kind kind) {
  switch (kind) {
    case Kind::boolean:
      return booleanText;
    case Kind::int8:
      return integerText<int8_t>;
    case Kind::uint8:
      return integerText<uint8_t>;
    case Kind::int16:
      return integerText<int16_t>;
    case Kind::uint16:
      return integerText<uint16_t>;
    case Kind::int32:
      return integerText<int32_t>;
    case Kind::uint32:
      return integerText<uint32_t>;
    case Kind::int64:
      return integerText<int64_t>;
    case Kind::uint64:
      return integerText<uint64_t>;
    case Kind::binary:
      return bytesText<false, true>;
    case Kind::largeBinary:
      return bytesText<true, true>;
    case Kind::string:
      return bytesText<false, false>;
    case Kind::largeString:
      return bytesText<true, false>;
    case Kind::time:
      return timeValueText;
    case Kind::dictionary:
      return dictionaryText;
  }
  return nullptr;
}

// A dictionary's values as they stand in the text; a null value is no text.
void dictionaryEntries(const ArrowSchema* field, Column* column) {
  const ArrowArray* values = column->dictionary;
  const bool large = field->dictionary->format[0] == 'U';
  const uint8_t* validity =
      values->null_count != 0 ? static_cast<const uint8_t*>(values->buffers[0]) : nullptr;
  const uint8_t* bytes = static_cast<const uint8_t*>(values->buffers[2]);
  column->entries.resize(static_cast<size_t>(values->length));
  for (int64_t entry = 0; entry < values->length; ++entry) {
    const int64_t at = values->offset + entry;
    // The entry stays an empty string, so a row pointing at it looks just like a null row.
    if (validity && !bitAt(validity, at)) continue;
    const int64_t from = offsetAt(values->buffers[1], large, at);
    const size_t length = static_cast<size_t>(offsetAt(values->buffers[1], large, at + 1) - from);
    std::string& text = column->entries[static_cast<size_t>(entry)];
    // Grown to the worst case so that quoted can write in place, then cut to the length it used.
    text.resize(quotedBound(length));
    text.resize(static_cast<size_t>(quoted(&text[0], bytes + from, length) - &text[0]));
  }
}

size_t headerBound(const ArrowSchema* schema) {
  size_t bound = 0;
  for (int64_t at = 0; at < schema->n_children; ++at) {
    const char* name = schema->children[at]->name;
    bound += quotedBound(name ? std::strlen(name) : 0) + 1;
  }
  return bound;
}

char* headerText(char* out, const ArrowSchema* schema) {
  for (int64_t at = 0; at < schema->n_children; ++at) {
    const char* name = schema->children[at]->name;
    out = quoted(out, reinterpret_cast<const uint8_t*>(name ? name : ""),
                 name ? std::strlen(name) : 0);
    *out++ = ',';
  }
  out[-1] = '\n';
  return out;
}

}  // namespace

// Two rows of an int8 and a boolean column start with 4 separators and add 2 * 4 and 2 * 5, which
// makes 22; a header with the names a and b adds 10.
extern "C" bool cArrowCsv_bound(const ArrowSchema* schema, const ArrowArray* batch, bool header,
                                size_t* bound) {
  std::vector<Column> columns;
  if (!readColumns(schema, batch, &columns)) return false;
  // A comma or the end of the line behind every value.
  uint64_t total = static_cast<uint64_t>(batch->length) * columns.size();
  for (size_t at = 0; at < columns.size(); ++at) {
    if (!columnBound(schema->children[at], columns[at], batch->length, &total)) return false;
  }
  *bound = static_cast<size_t>(total) + (header ? headerBound(schema) : 0);
  return true;
}

// Does not check offsets, indices or room again: the same schema and batch must have passed
// cArrowCsv_bound, and out must hold the bytes it gave for the same header flag. A refused layout
// returns 0, as does a batch without rows or header. The text has no terminating null.
extern "C" size_t cArrowCsv_write(const ArrowSchema* schema, const ArrowArray* batch, bool header,
                                  char* out) {
  std::vector<Column> columns;
  if (!readColumns(schema, batch, &columns)) return 0;
  std::vector<ValueText> texts(columns.size());
  for (size_t at = 0; at < columns.size(); ++at) {
    // Done once for the batch, so a string shared by many rows is escaped a single time.
    if (columns[at].kind == Kind::dictionary) dictionaryEntries(schema->children[at], &columns[at]);
    texts[at] = valueTextOf(columns[at].kind);
  }
  char* const begin = out;
  if (header) out = headerText(out, schema);
  // Shared by the time columns; where their days differ, the date is worked out again.
  DateCache dates;
  for (int64_t row = 0; row < batch->length; ++row) {
    for (size_t number = 0; number < columns.size(); ++number) {
      const Column& column = columns[number];
      const int64_t at = column.first + row;
      // A null leaves nothing before the comma while an empty string leaves a pair of quotes, so
      // the two stay distinct: 1, null and an empty string give 1,,"".
      if (column.valid(at)) out = texts[number](out, column, at, &dates);
      *out++ = ',';
    }
    out[-1] = '\n';
  }
  return static_cast<size_t>(out - begin);
}
