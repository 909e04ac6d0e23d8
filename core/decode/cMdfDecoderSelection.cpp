/*
 * Picks the record decoder for a channel group from its rules' names and writes notes on what it
 * cannot read. Rule names are cut to their prefixes, and a single prefix found in the table of
 * known groups gives decoder and record type. A group whose source or flags do not mark it as a
 * bus group must also have the frame's structure in its rules before its names are believed.
 * Groups that will be decoded then get notes on unsupported data types and a missing time stamp.
 */
#include <cinttypes>
#include <cstdio>
#include <set>
#include <string>

#include "decode/groupDecoder.h"
#include "velquin/cMdfBlock_CN.h"
#include "velquin/cMdfBlock_SI.h"
#include "velquin/cMdfBlock_TX.h"
#include "velquin/cMdfDecoders.h"

using velquin::decode::addNote;
using velquin::decode::printable;

namespace {

struct KnownGroup {
  const char* prefix;
  cMdfDecoderFn decoder;
  cMdfRecord_type type;
};

// The whole prefix must equal an entry, so "CAN_DataFrame2" finds none. The four LIN error kinds
// have entries so that they can be reported as recognised, though their decoders give no message.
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

constexpr int kSourceClassBus = 2;
// Channel group flags: the group holds bus events (plain: one event per
// record, as bus loggers write them).
constexpr uint16_t kFlagBusEvent = 1u << 1;
constexpr uint16_t kFlagPlainBusEvent = 1u << 2;

// "Prefix" of every "Prefix.Field" rule name.
std::set<std::string> prefixesOf(const cMdfDecodeRule_vector& rules) {
  std::set<std::string> prefixes;
  for (const cMdfDecodeRule& rule : rules) {
    // Cut at the first dot: "CAN_DataFrame.ID" gives "CAN_DataFrame". A name without a dot, such
    // as "Timestamp", adds nothing, so a time channel does not count as a second event kind.
    const size_t dot = rule.name.find('.');
    if (dot != std::string::npos) prefixes.insert(rule.name.substr(0, dot));
  }
  return prefixes;
}

std::string joined(const std::set<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : ", ") + text;
  return out;
}

// Why a group's records are not bus events, or "" when they are: a bus
// source says so; a group without a source says so by its flags.
std::string notBusBecause(const cMdfBlock_CG_t* group) {
  const cMdfBlock_SI_t* source = cMdfBlock_t_to_cMdfBlock_SI_t(group->acquisitionSource.get());
  if (source != nullptr) {
    // A source that is present decides alone; the group's flags are looked at only without one.
    if (cMdfBlock_SI_getType(source) == kSourceClassBus) return "";
    return "acquisition source is not a bus (source type " +
           std::to_string(source->sourceTypeStored) + ")";
  }
  if ((group->flags & (kFlagBusEvent | kFlagPlainBusEvent)) != 0) return "";
  return "no acquisition source and not flagged as bus events";
}

// The fields a frame of the kind cannot go without, and what they must be:
// a group that is no bus group by its source or flags is read as the kind
// its channel names give only when its channels have the frame's structure.
struct RequiredField {
  cMdfDecodeRuleField_t field;
  const char* name;
  cMdfValueKind_t kind;
};

struct FrameStructure {
  cMdfRecord_type type;
  // Two slots per kind; kNothing fills those a kind does not need, and the check skips them.
  RequiredField fields[2];
};

constexpr RequiredField kNothing = {cMdfDecodeRuleField_none, "", cMdfValueKind_unsigned};
constexpr FrameStructure kFrameStructures[] = {
    {cMdfRecord_type_CAN_DataFrame,
     {{cMdfDecodeRuleField_ID, "ID", cMdfValueKind_unsigned},
      {cMdfDecodeRuleField_DataBytes, "DataBytes", cMdfValueKind_byteArray}}},
    {cMdfRecord_type_CAN_RemoteFrame,
     {{cMdfDecodeRuleField_ID, "ID", cMdfValueKind_unsigned}, kNothing}},
    // Every field of an error frame may be missing: the bus could not tell.
    {cMdfRecord_type_CAN_ErrorFrame, {kNothing, kNothing}},
    {cMdfRecord_type_LIN_Frame,
     {{cMdfDecodeRuleField_LIN_ID, "ID", cMdfValueKind_unsigned},
      {cMdfDecodeRuleField_LIN_DataBytes, "DataBytes", cMdfValueKind_byteArray}}},
};

const char* kindName(cMdfValueKind_t kind) {
  return kind == cMdfValueKind_byteArray ? "a byte array" : "an integer";
}

// "" when the rules have the structure of a frame of the type, else what
// is missing or of another kind.
std::string structureMismatch(cMdfRecord_type type, const std::string& prefix,
                              const cMdfDecodeRule_vector& rules) {
  for (const FrameStructure& structure : kFrameStructures) {
    if (structure.type != type) continue;
    for (const RequiredField& required : structure.fields) {
      if (required.field == cMdfDecodeRuleField_none) continue;
      const cMdfDecodeRule* found = nullptr;
      for (const cMdfDecodeRule& rule : rules) {
        // With several rules for one field, the last one is checked. Rules that only read an
        // invalidation bit do not stand in for the field itself.
        if (rule.field == required.field && !rule.invalidates) found = &rule;
      }
      const std::string channel = "'" + printable(prefix) + "." + required.name + "'";
      if (found == nullptr) return "no channel " + channel;
      // The kind alone is not enough: a channel of unsupported data type keeps the unsigned kind
      // its rule was initialised with, and would pass as an integer ID.
      if (found->valueKind != required.kind || found->unsupportedDataType) {
        return "channel " + channel + " is not " + kindName(required.kind);
      }
    }
    return "";
  }
  return "not a frame";
}

// Notes on a group that is going to be decoded: one for each mapped channel of unsupported type,
// and one when no rule gives the time. Channels without a message field are skipped, as the
// decoders pass over them too.
void noteFields(const std::string& where, const cMdfDecodeRule_vector& rules,
                cMdfDecodeNotes* notes) {
  bool timed = false;
  for (const cMdfDecodeRule& rule : rules) {
    if (rule.field == cMdfDecodeRuleField_none) continue;
    timed |= rule.field == cMdfDecodeRuleField_Timestamp;
    if (rule.unsupportedDataType) {
      addNote(notes, cReasonCode_unsupported,
              where + ": channel '" + printable(rule.name) + "' has unsupported data type " +
                  std::to_string(rule.fileDataType) + " (" +
                  cMdfBlock_CN_dataTypeName(rule.fileDataType) +
                  "): read as an unsigned big-endian value");
    }
  }
  if (!timed) {
    addNote(notes, cReasonCode_malformed,
            where + ": no time master: every message has time stamp 0");
  }
}

}  // namespace

// Returns false for a null argument, or when the rules have no prefix or several; the outputs are
// then left untouched. A single unknown prefix still succeeds, with the generic decoder and type.
// Only names are looked at, not the group's source or structure.
bool getOptimalDecoder(const cMdfDecodeRule_vector* rules, cMdfDecoderFn* decoder, uint32_t* type) {
  if (rules == nullptr || decoder == nullptr || type == nullptr) return false;
  std::set<std::string> prefixes;
  try {
    prefixes = prefixesOf(*rules);
  } catch (...) {
    // An exception while collecting prefixes, such as running out of memory, becomes a plain false
    // for the caller.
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

namespace velquin {
namespace decode {

std::string printable(const std::string& text) {
  char out[128];
  return cReason_escape(out, sizeof out, text.data(), text.size());
}

void addNote(cMdfDecodeNotes* notes, cReasonCode code, const std::string& text) {
  cReason reason;
  // The text goes in as an argument, not as the format: it may hold channel names from the file,
  // and a percent sign in one must not be read as a conversion.
  cReason_format(&reason, code, "%s", text.c_str());
  notes->reasons.push_back(reason);
}

std::string describeChannelGroup(const cMdfBlock_CG_t* group, const cMdfDecodeRule_vector* rules) {
  std::string name(cMdfBlock_getText(group->acquisitionName.get()));
  // A group without an acquisition name is called by its rules' prefixes, for example
  // "CAN_DataFrame, LIN_Frame".
  if (name.empty() && rules != nullptr) name = joined(prefixesOf(*rules));
  char offset[32];
  snprintf(offset, sizeof offset, "0x%" PRIx64, group->offset);
  return "channel group '" + printable(name) + "' (##CG at offset " + offset + ")";
}

GroupDecoder chooseGroupDecoder(const cMdfBlock_CG_t* group, const cMdfDecodeRule_vector& rules,
                                cMdfDecodeNotes* notes) {
  GroupDecoder chosen;
  const std::string where = describeChannelGroup(group, &rules);
  const std::string notBus = notBusBecause(group);
  const std::set<std::string> prefixes = prefixesOf(rules);
  if (!notBus.empty()) {
    // Loggers and converters leave the source out or name an ECU, and
    // leave the bus-event flags unset: the channel names still say which
    // frames the records are, as asammdf reads them.
    uint32_t type = cMdfRecord_type_Generic;
    // The comparison relies on the enum's order: kinds above LIN_Frame are the recognised but
    // undecoded ones. Changing that order changes which groups are accepted, here and below.
    if (prefixes.size() != 1 || !getOptimalDecoder(&rules, &chosen.decoder, &type) ||
        type == cMdfRecord_type_Generic || type > cMdfRecord_type_LIN_Frame) {
      addNote(notes, cReasonCode_unsupported, where + ": " + notBus);
      // A fresh object, not chosen: getOptimalDecoder may already have written a decoder into
      // chosen.
      return GroupDecoder();
    }
    const std::string& prefix = *prefixes.begin();
    const std::string mismatch =
        structureMismatch(static_cast<cMdfRecord_type>(type), prefix, rules);
    if (!mismatch.empty()) {
      addNote(notes, cReasonCode_unsupported,
              where + ": " + notBus + ", and its channels named '" + printable(prefix) +
                  ".*' are no frame: " + mismatch);
      return GroupDecoder();
    }
    chosen.type = static_cast<cMdfRecord_type>(type);
    // Reason code none, because the group is still decoded. The prefix goes in unescaped, since by
    // now it equals a name from the table.
    addNote(notes, cReasonCode_none,
            where + ": " + notBus + ": read as " + prefix + " by its channel names");
    noteFields(where, rules, notes);
    return chosen;
  }
  if (prefixes.empty()) {
    addNote(notes, cReasonCode_unsupported,
            where + ": no channel named as a bus event's field (like 'CAN_DataFrame.ID')");
    return chosen;
  }
  if (prefixes.size() > 1) {
    addNote(notes, cReasonCode_unsupported,
            where + ": channels of several bus events (" + printable(joined(prefixes)) + ")");
    return chosen;
  }
  uint32_t type = cMdfRecord_type_Generic;
  // Exactly one prefix is left here, so the result is not checked. Should the call fail all the
  // same, type is still Generic and the group is reported as not decoded. The structure check is
  // not applied, because source or flags already mark the group as a bus group.
  getOptimalDecoder(&rules, &chosen.decoder, &type);
  chosen.type = static_cast<cMdfRecord_type>(type);
  if (chosen.type == cMdfRecord_type_Generic) {
    addNote(
        notes, cReasonCode_unsupported,
        where + ": '" + printable(*prefixes.begin()) + "' is not a bus event this reader decodes");
  } else if (chosen.type > cMdfRecord_type_LIN_Frame) {
    addNote(notes, cReasonCode_unsupported,
            where + ": '" + *prefixes.begin() + "' events are recognised, not decoded");
  } else {
    noteFields(where, rules, notes);
  }
  // Unlike the refusals above for groups not marked as bus, a Generic or LIN error group returns
  // with the decoder and type found for it. That decoder yields Invalid for every record.
  return chosen;
}

}  // namespace decode
}  // namespace velquin
