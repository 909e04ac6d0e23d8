// The streams whose bytes lie in memory, each answering for itself: a lender
// gives its bytes and their size when the stream is of its kind, null
// otherwise. cIO_view asks them in turn.
#pragma once

#include <cstdint>

#include "velquin/cIO.h"

namespace velquin_io {

// A file opened for reading, mapped; null when it cannot be (no regular
// file, empty, or the mapping fails), and the caller reads it another way.
cIO_s* openMappedFile(const char* path);

// The bytes of a mapped file from offset on, *available of them (not
// necessarily up to the end: ask again behind them), mapped in ahead; null
// for another kind of stream or an offset at or past the end.
bool isMappedFile(const cIO_s* stream);
const unsigned char* mappedFileLend(const cIO_s* stream, uint64_t offset, uint64_t* available);
// The size the mapped file's file has now; -1 for another kind of stream.
int64_t mappedFileSizeNow(const cIO_s* stream);
const unsigned char* memoryViewBytes(const cIO_s* stream, uint64_t* size);
const unsigned char* memoryAllocBytes(const cIO_s* stream, uint64_t* size);
// The stream a read-ahead buffer reads, at the same positions; null for
// another kind.
const cIO_s* bufferInner(const cIO_s* stream);

}  // namespace velquin_io
