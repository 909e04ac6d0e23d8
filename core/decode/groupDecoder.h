#ifndef VELQUIN_DECODE_GROUPDECODER_H
#define VELQUIN_DECODE_GROUPDECODER_H

// Which decoder a channel group's records go through, decided once when its
// data group's record map is built, and why a group gets none that gives
// messages.

#include <string>

#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfDecoders.h"

namespace velquin {
namespace decode {

struct GroupDecoder {
  cMdfDecoderFn decoder = cMdfDecoders_decodeGeneric;
  cMdfRecord_type type = cMdfRecord_type_Generic;
};

// For a channel group of fixed-length records and its rules. Appends to notes
// why its records give no message, or why some of their fields are not what
// the file means.
GroupDecoder chooseGroupDecoder(const cMdfBlock_CG_t* group, const cMdfDecodeRule_vector& rules,
                                cMdfDecodeNotes* notes);

// "channel group 'NAME' (##CG at offset 0x...)": its acquisition name, else
// the events its channels name.
std::string describeChannelGroup(const cMdfBlock_CG_t* group, const cMdfDecodeRule_vector* rules);

// Text from the file, safe to show: other than printable ASCII as \xNN.
std::string printable(const std::string& text);

void addNote(cMdfDecodeNotes* notes, cReasonCode code, const std::string& text);

}  // namespace decode
}  // namespace velquin

#endif
