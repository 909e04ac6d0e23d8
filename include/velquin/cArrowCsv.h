#ifndef VELQUIN_CARROWCSV_H
#define VELQUIN_CARROWCSV_H

// CSV text of Arrow record batches (a struct array of columns, through the
// Arrow C data interface), for exports: one line per row, the values
// separated by commas and each line ended by "\n", as pyarrow's CSV writer
// writes them with its default options. Strings, dictionary strings and
// binary values are quoted (a quote in a string doubled); a null is nothing
// between its commas. Binary values are written as lower-case hex digits and
// times (nanoseconds in UTC) as 2023-11-14T22:13:20.500000000+00:00, so that
// the text is the one the export's columns of text would give.
//
// Columns: booleans, 8- to 64-bit integers, strings and binary values
// (32- and 64-bit offsets), timestamps in nanoseconds in UTC, and
// dictionaries of strings with integer indices.
//
// Making the text of a batch takes two calls: the bound, which checks the
// batch and tells how many bytes its text may take, then the text itself
// into memory of that size.

#include <stdbool.h>
#include <stddef.h>

#include "velquin/cMdfArrow.h"

#ifdef __cplusplus
extern "C" {
#endif

// *bound: at most the bytes of the batch's text, with the line of the
// column names first when header is true. False, with the reason in the
// calling thread's slot (cReason.h), when a column's type has no text here
// or the batch contradicts its own structure (a dictionary index outside
// its dictionary, offsets that go back).
bool cArrowCsv_bound(const struct ArrowSchema* schema, const struct ArrowArray* batch, bool header,
                     size_t* bound);

// Writes the text of a batch cArrowCsv_bound accepted into out, which holds
// at least the bound's bytes; the bytes written.
size_t cArrowCsv_write(const struct ArrowSchema* schema, const struct ArrowArray* batch,
                       bool header, char* out);

#ifdef __cplusplus
}
#endif

#endif
