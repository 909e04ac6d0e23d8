/*
 * Reads and writes fixed-size values, raw bytes and strings at a cursor counted from the stream
 * position found at construction. Each typed call converts between the value and little-endian
 * bytes in a small local array, then passes it to transferIn or transferOut. Those seek to base
 * plus cursor before touching the stream, so other users may move the stream's position between
 * calls. The cursor advances only after a complete transfer, which leaves a failed field to be
 * tried again at the same place.
 */
#include "velquin/cSerializer.h"

#include <cstring>
#include <string>
#include <type_traits>

namespace {

// Strings grow by at most this much per read, so that a length field larger
// than the data behind it fails on the stream before it can exhaust memory.
constexpr uint64_t kStringChunk = uint64_t{1} << 20;

// A stream that does not land on the field would hand out (or overwrite) the
// bytes of another place as this field, so that is a failure too.
bool seekToField(cSerializer* serializer) {
  if (!serializer || !serializer->stream) return false;
  // The cursor is unsigned but the seek target is signed, so the range is checked before the cast.
  // The addition is then checked as well, because base and cursor can each fit while their sum
  // does not.
  if (serializer->cursor > static_cast<uint64_t>(INT64_MAX)) return false;
  int64_t target = 0;
  if (__builtin_add_overflow(serializer->base, static_cast<int64_t>(serializer->cursor), &target) ||
      target < 0) {
    return false;
  }
  return cIO_seek(serializer->stream, target, cIO_seekDirection_start) == target;
}

// A length of 0 succeeds without a seek, even if the cursor is out of range. Longer reads must
// deliver every byte; after a short one the cursor stays put, but the buffer's contents should not
// be used.
bool transferIn(cSerializer* serializer, void* buffer, uint64_t length) {
  if (!serializer || !serializer->stream) return false;
  if (length == 0) return true;
  // The stream reports its count as int64_t, so a greater length could not be compared with it.
  // With cursor and length both at most INT64_MAX, the later addition cannot overflow uint64_t.
  if (length > static_cast<uint64_t>(INT64_MAX) || !seekToField(serializer)) return false;
  if (cIO_read(serializer->stream, buffer, length) != static_cast<int64_t>(length)) return false;
  serializer->cursor += length;
  return true;
}

// Mirrors transferIn. After a short write some bytes may already be in the stream, but the
// unchanged cursor makes a repeated call start over at the same place.
bool transferOut(cSerializer* serializer, const void* data, uint64_t length) {
  if (!serializer || !serializer->stream) return false;
  if (length == 0) return true;
  if (length > static_cast<uint64_t>(INT64_MAX) || !seekToField(serializer)) return false;
  if (cIO_write(serializer->stream, data, length) != static_cast<int64_t>(length)) return false;
  serializer->cursor += length;
  return true;
}

// Maps a value's size to the unsigned type that carries its bits. There is no general definition,
// so a type of any other size fails to compile.
template <size_t N>
struct UnsignedOfSize;
template <>
struct UnsignedOfSize<1> {
  using type = uint8_t;
};
template <>
struct UnsignedOfSize<2> {
  using type = uint16_t;
};
template <>
struct UnsignedOfSize<4> {
  using type = uint32_t;
};
template <>
struct UnsignedOfSize<8> {
  using type = uint64_t;
};

// Assembling the value byte by byte is independent of the host's byte order;
// compilers turn it into one load on little-endian hosts.
template <typename T>
T fromLittleEndian(const unsigned char* bytes) {
  using U = typename UnsignedOfSize<sizeof(T)>::type;
  U bits = 0;
  // The inner cast widens the byte before the shift; without it, shifting by 56 for a 64-bit value
  // would exceed the width of int. The bytes 34 12 give 0x34 | 0x12 << 8 = 0x1234.
  for (size_t i = 0; i < sizeof(T); ++i)
    bits |= static_cast<U>(static_cast<U>(bytes[i]) << (8 * i));
  T value;
  // Copying the bits lets the same code serve signed and floating-point types, without a numeric
  // conversion or a cast between unrelated pointer types.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The inverse of fromLittleEndian: shifting the bits right by 0, 8, 16 and so on puts the lowest
// byte first, so 0x1234 is stored as 34 12.
template <typename T>
void toLittleEndian(T value, unsigned char* bytes) {
  using U = typename UnsignedOfSize<sizeof(T)>::type;
  U bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
}

template <typename T>
bool readLittleEndian(cSerializer* serializer, T* value) {
  unsigned char bytes[sizeof(T)];
  // The pointer is tested before the transfer, so a null one does not consume the field. The value
  // is assigned only after a full read and keeps its old content on failure.
  if (!value || !transferIn(serializer, bytes, sizeof bytes)) return false;
  *value = fromLittleEndian<T>(bytes);
  return true;
}

template <typename T>
bool writeLittleEndian(cSerializer* serializer, const T* value) {
  unsigned char bytes[sizeof(T)];
  if (!value) return false;
  toLittleEndian(*value, bytes);
  return transferOut(serializer, bytes, sizeof bytes);
}

}  // namespace

extern "C" {

cSerializer* cSerializer_ctor(cSerializer* serializer, cIO_s* stream) {
  if (!serializer) return nullptr;
  serializer->stream = stream;
  // A missing stream gets base -1, which seekToField turns down as a negative target while the
  // cursor is 0.
  serializer->base = stream ? cIO_tell(stream) : -1;
  serializer->cursor = 0;
  return serializer;
}

// Moves only the cursor and neither touches the stream nor checks its end. A skip that goes too
// far therefore shows up at the next transfer that has bytes to move.
bool cSerializer_skip(cSerializer* serializer, uint64_t count) {
  if (!serializer) return false;
  serializer->cursor += count;
  return true;
}

bool cSerializer_readU8(cSerializer* s, uint8_t* v) { return readLittleEndian(s, v); }
bool cSerializer_readU16(cSerializer* s, uint16_t* v) { return readLittleEndian(s, v); }
bool cSerializer_readU32(cSerializer* s, uint32_t* v) { return readLittleEndian(s, v); }
bool cSerializer_readU64(cSerializer* s, uint64_t* v) { return readLittleEndian(s, v); }
bool cSerializer_readI8(cSerializer* s, int8_t* v) { return readLittleEndian(s, v); }
bool cSerializer_readI16(cSerializer* s, int16_t* v) { return readLittleEndian(s, v); }
bool cSerializer_readI32(cSerializer* s, int32_t* v) { return readLittleEndian(s, v); }
bool cSerializer_readI64(cSerializer* s, int64_t* v) { return readLittleEndian(s, v); }
bool cSerializer_readF32(cSerializer* s, float* v) { return readLittleEndian(s, v); }
bool cSerializer_readF64(cSerializer* s, double* v) { return readLittleEndian(s, v); }

// Goes through a uint8_t because storing a byte such as 2 directly in a bool would not give a
// valid value. Any byte other than 0 reads as true.
bool cSerializer_readBool(cSerializer* s, bool* v) {
  uint8_t byte = 0;
  if (!v || !readLittleEndian(s, &byte)) return false;
  *v = byte != 0;
  return true;
}

// A single byte has no byte order, so this is the same as cSerializer_readU8.
bool cSerializer_readU8_BE(cSerializer* s, uint8_t* v) { return readLittleEndian(s, v); }

// Reads as little-endian and then reverses the bytes: 00 00 00 2A arrives as 0x2A000000 and
// becomes 42.
bool cSerializer_readU32_BE(cSerializer* s, uint32_t* v) {
  uint32_t swapped = 0;
  if (!v || !readLittleEndian(s, &swapped)) return false;
  *v = __builtin_bswap32(swapped);
  return true;
}

bool cSerializer_writeU8(cSerializer* s, const uint8_t* v) { return writeLittleEndian(s, v); }
bool cSerializer_writeU16(cSerializer* s, const uint16_t* v) { return writeLittleEndian(s, v); }
bool cSerializer_writeU32(cSerializer* s, const uint32_t* v) { return writeLittleEndian(s, v); }
bool cSerializer_writeU64(cSerializer* s, const uint64_t* v) { return writeLittleEndian(s, v); }
bool cSerializer_writeI8(cSerializer* s, const int8_t* v) { return writeLittleEndian(s, v); }
bool cSerializer_writeI16(cSerializer* s, const int16_t* v) { return writeLittleEndian(s, v); }
bool cSerializer_writeI32(cSerializer* s, const int32_t* v) { return writeLittleEndian(s, v); }
bool cSerializer_writeI64(cSerializer* s, const int64_t* v) { return writeLittleEndian(s, v); }
bool cSerializer_writeF32(cSerializer* s, const float* v) { return writeLittleEndian(s, v); }
bool cSerializer_writeF64(cSerializer* s, const double* v) { return writeLittleEndian(s, v); }

// Writes exactly 1 or 0, one byte, whatever the size of bool on the host.
bool cSerializer_writeBool(cSerializer* s, const bool* v) {
  if (!v) return false;
  const uint8_t byte = *v ? 1 : 0;
  return writeLittleEndian(s, &byte);
}

// A null buffer is accepted only with length 0, where nothing is copied.
bool cSerializer_readRaw(cSerializer* serializer, void* buffer, uint64_t length) {
  if (!buffer && length > 0) return false;
  return transferIn(serializer, buffer, length);
}

bool cSerializer_writeCsview(cSerializer* serializer, const char* data, uint64_t length) {
  if (!data && length > 0) return false;
  return transferOut(serializer, data, length);
}

}  // extern "C"

// Appends to the text rather than replacing it. On any failure the text is cut back to its
// original size and the cursor does not move, so the caller sees either the whole field or no
// change.
bool cSerializer_readCstr(cSerializer* serializer, std::string* text, uint64_t length) {
  if (!serializer || !serializer->stream || !text) return false;
  if (length == 0) return true;
  if (length > static_cast<uint64_t>(INT64_MAX) || !seekToField(serializer)) return false;
  const size_t original = text->size();
  try {
    // One seek before the loop is enough because the chunks are read back to back. A length of 2.5
    // MiB takes reads of 1, 1 and 0.5 MiB, and the string grows just ahead of each.
    for (uint64_t done = 0; done < length;) {
      const uint64_t chunk = length - done < kStringChunk ? length - done : kStringChunk;
      text->resize(original + done + chunk);
      if (cIO_read(serializer->stream, &(*text)[original + done], chunk) !=
          static_cast<int64_t>(chunk)) {
        text->resize(original);
        return false;
      }
      done += chunk;
    }
  } catch (...) {  // the string could not grow: report it like any other failure
    // Shrinking back needs no new memory, so this cannot fail in the way the growth did.
    text->resize(original);
    return false;
  }
  serializer->cursor += length;
  return true;
}

// Writes the characters alone, with neither a length nor a terminator, so a reader must learn the
// length from elsewhere.
bool cSerializer_writeCstr(cSerializer* serializer, std::string text) {
  return transferOut(serializer, text.data(), text.size());
}

bool cSerializer_writeCstrP(cSerializer* serializer, const std::string* text) {
  if (!text) return false;
  return transferOut(serializer, text->data(), text->size());
}
