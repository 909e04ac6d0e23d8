// What an open source says about its file beyond its messages: the header's
// times and named values, and why data groups give no message.
#include "velquin/cMdfBlock_HD.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/cMdfMetaData.h"
#include "velquin/cMdfRecordAccess.h"
#include "velquin/cMdfRecordBytes.h"
#include "velquin/cMdfSource.h"

namespace {

// Goes from the root, the identification block, to the header it links to. Null without a file or
// when the root is of another type.
const cMdfBlock_HD_t* headerOf(const cMdf* file) {
  const cMdfBlock_ID_t* identification =
      file ? carc_cMdfBlock_to_cMdfBlock_ID_t(file->root) : nullptr;
  return identification ? cMdfBlock_t_to_cMdfBlock_HD_t(identification->headerBlock.get())
                        : nullptr;
}

}  // namespace

// 0 also stands for a missing header, so callers cannot tell the two apart here.
uint64_t cMdfSource::startTimeNs() const {
  const cMdfBlock_HD_t* header = headerOf(m_file);
  return header ? header->startTimeNs : 0;
}

double cMdfSource::startTimeSeconds() const { return cMdf_getStartTime(m_file, true); }

// On false neither output is written, so callers must not read them then.
bool cMdfSource::timeOffsets(int* timeZoneMinutes, int* daylightSavingMinutes) const {
  const cMdfBlock_HD_t* header = headerOf(m_file);
  // Bit 1 of the time flags: the offsets are valid.
  if (!header || !(header->timeFlags & 0x2)) return false;
  *timeZoneMinutes = header->timeZoneOffsetMinutes;
  *daylightSavingMinutes = header->daylightSavingOffsetMinutes;
  return true;
}

// Empty without an open file. The map's key leads each value, followed by the fields of its
// record.
std::vector<cMdfSourceMetaValue> cMdfSource::metaData() const {
  std::vector<cMdfSourceMetaValue> values;
  if (!m_file) return values;
  cMdfMetaDataMap map;
  cMdf_getMetaData(&map, m_file);
  values.reserve(map.size());
  for (const auto& entry : map) {
    const cMdfMetaData& record = entry.second;
    values.push_back({entry.first, record.name, record.description, record.unit, record.type,
                      record.value, record.readOnly});
  }
  return values;
}

// Gives one list per data group, even an empty one, so that index i belongs to the group at index
// i of dataGroups(). Skipping groups without notes would break that match.
std::vector<std::vector<std::string>> cMdfSource::decodeNotes() const {
  std::vector<std::vector<std::string>> groups;
  for (const cMdfBlock_DG_t* group : dataGroups()) {
    std::vector<std::string> notes;
    for (const cReason& reason : cMdfBlock_DG_decodeNotes(group).reasons) {
      notes.emplace_back(reason.text);
    }
    // Damage found in the group's record data comes behind the decode notes, so each list reads
    // reasons first, damage second.
    std::vector<std::string> damage;
    cMdfRecordBytes_damage(group->data.get(), &damage);
    notes.insert(notes.end(), damage.begin(), damage.end());
    groups.push_back(std::move(notes));
  }
  return groups;
}

void cMdfSource::logDecodeNotes() const {
  for (cMdfBlock_DG_t* group : dataGroups()) cMdfBlock_DG_logDecodeNotes(group);
}
