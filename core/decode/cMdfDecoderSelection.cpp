#include <set>
#include <string>

#include "velquin/cMdfDecoders.h"

namespace {

struct KnownGroup {
  const char* prefix;
  cMdfDecoderFn decoder;
  cMdfRecord_type type;
};

constexpr KnownGroup kKnownGroups[] = {
    {"CAN_DataFrame", cMdfDecoders_decodeCanDataFrame, cMdfRecord_type_CAN_DataFrame},
    {"CAN_RemoteFrame", cMdfDecoders_decodeCanRemoteFrame, cMdfRecord_type_CAN_RemoteFrame},
    {"CAN_ErrorFrame", cMdfDecoders_decodeCanErrorFrame, cMdfRecord_type_CAN_ErrorFrame},
    {"LIN_Frame", cMdfDecoders_decodeLinFrame, cMdfRecord_type_LIN_Frame},
    {"LIN_ChecksumError", cMdfDecoders_decodeLinChecksumError, cMdfRecord_type_LIN_ChecksumError},
    {"LIN_ReceiveError", cMdfDecoders_decodeLinReceiveError, cMdfRecord_type_LIN_ReceiveError},
    {"LIN_SyncError", cMdfDecoders_decodeLinSyncError, cMdfRecord_type_LIN_SyncError},
    {"LIN_TransmissionError", cMdfDecoders_decodeLinTransmissionError,
     cMdfRecord_type_LIN_TransmissionError},
};

}  // namespace

bool getOptimalDecoder(const cMdfDecodeRule_vector* rules, cMdfDecoderFn* decoder, uint32_t* type) {
  if (rules == nullptr || decoder == nullptr || type == nullptr) return false;
  std::set<std::string> prefixes;
  try {
    for (const cMdfDecodeRule& rule : *rules) {
      const size_t dot = rule.name.find('.');
      if (dot != std::string::npos) prefixes.insert(rule.name.substr(0, dot));
    }
  } catch (...) {
    return false;
  }
  if (prefixes.size() != 1) return false;

  const std::string& prefix = *prefixes.begin();
  *decoder = cMdfDecoders_decodeGeneric;
  *type = cMdfRecord_type_Generic;
  for (const KnownGroup& group : kKnownGroups) {
    if (prefix == group.prefix) {
      *decoder = group.decoder;
      *type = group.type;
      break;
    }
  }
  return true;
}
