#ifndef VELQUIN_CMDFMETADATA_H
#define VELQUIN_CMDFMETADATA_H

/* The named values of the header comment's <common_properties>, keyed by their
 * dotted path (document element, tree names, value name). */

#include <string>
#include <unordered_map>

#include "velquin/cMdf.h"

struct cMdfMetaData {
  std::string name;
  std::string description;
  std::string unit;
  std::string type;   // the declared type, as text
  std::string value;  // character data without leading blanks, never converted
  bool readOnly;      // the "ro" attribute is exactly "true"
};

typedef std::unordered_map<std::string, cMdfMetaData> cMdfMetaDataMap;

/* Replaces the map's content by the values of the file's header comment and
 * returns it. Empty when there is no ##MD comment or the XML cannot be parsed
 * completely (entity declarations included: they are refused). */
cMdfMetaDataMap* cMdf_getMetaData(cMdfMetaDataMap* result, const cMdf* file);

cMdfMetaData* cMdfMetaData_init(cMdfMetaData* data);
void cMdfMetaData_drop(cMdfMetaData* data);
cMdfMetaData* cMdfMetaData_clone(cMdfMetaData* destination, cMdfMetaData source);

#endif
