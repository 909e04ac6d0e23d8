#ifndef VELQUIN_CMDFDECODERS_H
#define VELQUIN_CMDFDECODERS_H

/* One decoder per bus event kind turns one record into one message, in
 * place. The decoder of a channel group is chosen once from the names of its
 * rules, so no name is looked at while records are decoded. */

#include <stdbool.h>
#include <stdint.h>

#include "velquin/cBusMsg.h"
#include "velquin/cMdfDecodeRule.h"

#ifdef __cplusplus

/* What the record access hands a decoder for one record. The variable-length
 * data holds, in rule order, one entry per rule with a variable-length
 * source: a 32-bit little-endian byte count, then that many bytes. */
struct cMdfDecoderInput {
  const uint8_t* record; /* behind the record id */
  uint64_t recordLength;
  const uint8_t* variableLengthData;
  uint64_t variableLengthLength;
  const cMdfDecodeRule_vector* rules;
  /* Optional: what the record map worked out from the rules (see
   * cMdfRecordInfo); null decodes by the rules alone, with the same result. */
  const cMdfDecodePlan* plan;
  /* The record's index within its channel group (0 for the first): the value
   * of its virtual channels. */
  uint64_t recordIndex;
};

/* True with both outputs set when every prefixed rule name ("Prefix.Field")
 * shares one prefix; false with both untouched otherwise. A prefix that is
 * no known bus event gets the generic decoder and type 0. */
bool getOptimalDecoder(const cMdfDecodeRule_vector* rules, cMdfDecoderFn* decoder, uint32_t* type);

extern "C" {
#endif

cMdfRecord_type cMdfDecoders_decodeCanDataFrame(const cMdfDecoderInput* input, cBusMsg_s* message);
cMdfRecord_type cMdfDecoders_decodeCanRemoteFrame(const cMdfDecoderInput* input,
                                                  cBusMsg_s* message);
cMdfRecord_type cMdfDecoders_decodeCanErrorFrame(const cMdfDecoderInput* input, cBusMsg_s* message);
cMdfRecord_type cMdfDecoders_decodeLinFrame(const cMdfDecoderInput* input, cBusMsg_s* message);

/* Recognised but never decoded: set the message's type to 0 and give
 * cMdfRecord_type_Invalid without reading the input. */
cMdfRecord_type cMdfDecoders_decodeLinChecksumError(const cMdfDecoderInput* input,
                                                    cBusMsg_s* message);
cMdfRecord_type cMdfDecoders_decodeLinReceiveError(const cMdfDecoderInput* input,
                                                   cBusMsg_s* message);
cMdfRecord_type cMdfDecoders_decodeLinSyncError(const cMdfDecoderInput* input, cBusMsg_s* message);
cMdfRecord_type cMdfDecoders_decodeLinTransmissionError(const cMdfDecoderInput* input,
                                                        cBusMsg_s* message);
cMdfRecord_type cMdfDecoders_decodeGeneric(const cMdfDecoderInput* input, cBusMsg_s* message);

#ifdef __cplusplus
}
#endif

#endif
