#ifndef VELQUIN_CMDFRECORDBYTES_H
#define VELQUIN_CMDFRECORDBYTES_H

/* The bytes a data group's data link (its records) or a channel's
 * signal-data link (its values) leads to, as one stream whatever holds them:
 * a ##DT or ##SD block, a ##DZ block, a ##DL list of such blocks (with the
 * lists chained behind it) or a ##HL header list leading to one. Positions
 * count from the first record byte; a read runs on across block boundaries.
 * A ##DZ block is inflated when a read first reaches it and kept while reads
 * stay in it (two inflated blocks at most), so a walk inflates each once. A
 * block that does not inflate as it states is damaged: its bytes are skipped
 * (a read stops in front of them, one that starts in them fails, -1), it is
 * never inflated again, and the bytes behind it stay readable
 * (cMdfRecordBytes_resumeAfter). The damage is logged once at warning level,
 * noted in the thread's damage slot at each read that meets it (cReason.h)
 * and kept on the block for the data group's notes. */

#include <stdbool.h>
#include <stdint.h>

#include "velquin/cIO.h"
#include "velquin/cMdfBlock.h"

#ifdef __cplusplus
#include <string>
#include <vector>

extern "C" {
#endif

/* ##DT, ##SD, ##DZ, ##DL or ##HL. */
bool cMdfRecordBytes_isStorage(const cMdfBlock_t* block);
/* A new stream over the bytes; the caller closes it (cIO_close). Null when
 * the block is not a storage kind or memory runs out. The tree must outlive
 * the stream. */
cIO_s* cMdfRecordBytes_open(const cMdfBlock_t* storage);
/* The bytes of a stream made by cMdfRecordBytes_open from position on, where
 * they lie in memory (an inflated ##DZ block, or a stored block of a file
 * that cIO_view lends), without a copy: the first byte and, in *available,
 * how many follow it within its block (at least 1; fewer where the file lends
 * its bytes a piece at a time: ask again behind them). Null, *available 0, where
 * they do not or position is at the end; read them then. The stream's
 * position does not move. The bytes stay valid until the next read or view
 * through the stream (which may inflate another block in their place). */
const uint8_t* cMdfRecordBytes_view(cIO_s* records, uint64_t position, uint64_t* available);
/* Where the bytes go on behind the damaged blocks that stopped a read of
 * [from, to): the first byte behind the first run of damaged blocks among
 * those the range reaches; UINT64_MAX when none of them is damaged (the
 * read stopped at the end of the bytes or of what may be inflated). */
uint64_t cMdfRecordBytes_resumeAfter(cIO_s* records, uint64_t from, uint64_t to);
/* The length the blocks state for the bytes (0 when not a storage kind). */
uint64_t cMdfRecordBytes_size(const cMdfBlock_t* storage);
/* cMdfBlockType_SD when the bytes are signal data, else cMdfBlockType_DT. */
cMdfBlockType_t cMdfRecordBytes_originalKind(const cMdfBlock_t* storage);

#ifdef __cplusplus
}

/* The ##DT, ##SD and ##DZ blocks holding the bytes, in order. */
void cMdfRecordBytes_parts(const cMdfBlock_t* storage, std::vector<const cMdfBlock_t*>* parts);
/* Appends why damaged blocks of the bytes were skipped, as far as reads
 * found out, each once. */
void cMdfRecordBytes_damage(const cMdfBlock_t* storage, std::vector<std::string>* notes);
#endif

#endif
