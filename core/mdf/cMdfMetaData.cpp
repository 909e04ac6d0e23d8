#include "velquin/cMdfMetaData.h"

// The system's Expat is built with DTD support, but its header declares the
// amplification limits only when told so.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>

#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "velquin/cMdfBlock_HD.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/cMdfBlock_TX.h"

namespace {

constexpr std::string_view kCommonProperties = "common_properties";
// Every value's key is built from the whole element stack, so a crafted
// comment with deep nesting and many values would cost time and memory that
// grow with the square of its size. No logger's comment comes near these
// limits; a comment beyond them is refused like malformed XML.
constexpr size_t kMaxDepth = 256;
constexpr size_t kMaxKeyLength = 1024;

struct ParseContext {
  XML_Parser parser;
  cMdfMetaDataMap* map;
  cMdfMetaData* target = nullptr;  // receives character data
  std::vector<std::string> elements;
};

const char* attribute(const XML_Char** attributes, const char* name) {
  for (const XML_Char** pair = attributes; pair && pair[0]; pair += 2) {
    if (std::strcmp(pair[0], name) == 0) return pair[1];
  }
  return nullptr;
}

std::string keyOf(const std::vector<std::string>& elements) {
  std::string key;
  for (const std::string& element : elements) {
    if (element == kCommonProperties) continue;
    if (!key.empty()) key += '.';
    key += element;
  }
  return key;
}

// Only <tree> and <e> inside the <common_properties> child of the document
// element count; named ones stand in paths by their name.
void enterElement(ParseContext* context, const XML_Char* element, const XML_Char** attributes) {
  if (context->elements.size() >= kMaxDepth) {
    XML_StopParser(context->parser, XML_FALSE);
    return;
  }
  context->elements.emplace_back(element);
  if (context->elements.size() < 3 || context->elements[1] != kCommonProperties) return;
  const bool isTree = std::strcmp(element, "tree") == 0;
  const bool isValue = std::strcmp(element, "e") == 0;
  if (!isTree && !isValue) return;
  const char* name = attribute(attributes, "name");
  if (!name) return;
  context->elements.back() = name;
  if (isTree) return;
  std::string key = keyOf(context->elements);
  if (key.size() > kMaxKeyLength) {
    XML_StopParser(context->parser, XML_FALSE);
    return;
  }
  if (context->map->count(key)) return;  // the first value of a path wins
  cMdfMetaData data;
  cMdfMetaData_init(&data);
  data.name = name;
  const char* description = attribute(attributes, "description");
  const char* unit = attribute(attributes, "unit");
  const char* type = attribute(attributes, "type");
  const char* readOnly = attribute(attributes, "ro");
  if (description) data.description = description;
  if (unit) data.unit = unit;
  if (type) data.type = type;
  data.readOnly = readOnly && std::strcmp(readOnly, "true") == 0;
  context->target = &context->map->emplace(std::move(key), std::move(data)).first->second;
}

// Callbacks run inside Expat: nothing may be thrown through it.
void XMLCALL startElement(void* user, const XML_Char* element, const XML_Char** attributes) {
  auto* context = static_cast<ParseContext*>(user);
  try {
    enterElement(context, element, attributes);
  } catch (...) {
    XML_StopParser(context->parser, XML_FALSE);
  }
}

void XMLCALL endElement(void* user, const XML_Char*) {
  auto* context = static_cast<ParseContext*>(user);
  if (!context->elements.empty()) context->elements.pop_back();
  context->target = nullptr;
}

void XMLCALL dataHandler(void* user, const XML_Char* text, int length) {
  auto* context = static_cast<ParseContext*>(user);
  if (!context->target) return;
  std::string& value = context->target->value;
  try {
    value.append(text, static_cast<size_t>(length));
  } catch (...) {
    XML_StopParser(context->parser, XML_FALSE);
    return;
  }
  // Only leading blanks go, also when a later piece arrives after them.
  const size_t blanks = value.find_first_not_of(' ');
  value.erase(0, blanks == std::string::npos ? value.size() : blanks);
}

// No logger comment needs entities of its own; refusing their declarations
// keeps entity expansion out of reach altogether.
void XMLCALL refuseEntity(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
  XML_StopParser(static_cast<ParseContext*>(user)->parser, XML_FALSE);
}

const cMdfBlock_MD_t* headerComment(const cMdf* file) {
  const cMdfBlock_ID_t* id = file ? carc_cMdfBlock_to_cMdfBlock_ID_t(file->root) : nullptr;
  const cMdfBlock_HD_t* hd =
      id ? carc_cMdfBlock_to_cMdfBlock_HD_t(id->headerBlock.handle()) : nullptr;
  return hd ? carc_cMdfBlock_to_cMdfBlock_MD_t(hd->comment.handle()) : nullptr;
}

bool parse(const std::string& xml, cMdfMetaDataMap* map) {
  if (xml.size() > static_cast<size_t>(INT_MAX)) return false;
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) return false;
  ParseContext context{parser, map, nullptr, {}};
  XML_SetUserData(parser, &context);
  XML_SetElementHandler(parser, startElement, endElement);
  XML_SetCharacterDataHandler(parser, dataHandler);
  XML_SetEntityDeclHandler(parser, refuseEntity);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, 100.0f);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, 1u << 20);
  const XML_Status status = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  XML_ParserFree(parser);
  return status == XML_STATUS_OK;
}

}  // namespace

cMdfMetaDataMap* cMdf_getMetaData(cMdfMetaDataMap* result, const cMdf* file) {
  if (!result) return nullptr;
  result->clear();
  const cMdfBlock_MD_t* comment = headerComment(file);
  if (!comment) return result;
  bool ok = false;
  try {
    ok = parse(comment->text, result);
  } catch (...) {
    ok = false;
  }
  if (!ok) result->clear();
  return result;
}

cMdfMetaData* cMdfMetaData_init(cMdfMetaData* data) {
  if (!data) return nullptr;
  cMdfMetaData_drop(data);
  data->readOnly = false;
  return data;
}

void cMdfMetaData_drop(cMdfMetaData* data) {
  if (!data) return;
  data->name.clear();
  data->description.clear();
  data->unit.clear();
  data->type.clear();
  data->value.clear();
}

cMdfMetaData* cMdfMetaData_clone(cMdfMetaData* destination, cMdfMetaData source) {
  if (!destination) return nullptr;
  *destination = std::move(source);
  return destination;
}
