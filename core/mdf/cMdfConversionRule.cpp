#include "velquin/cMdfConversionRule.h"

#include <cmath>
#include <limits>
#include <new>

namespace {

struct LinearPayload {
  double factor;
  double offset;
};

// A rule whose payload could not be allocated has no parameters to apply;
// NaN says "no value" instead of passing off the raw value as physical.
constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

double convertLinear(const cMdfConversionRule* rule, double raw) {
  const auto* linear = static_cast<const LinearPayload*>(rule->payload);
  if (!linear) return kNoValue;
  return raw * linear->factor + linear->offset;
}

void dropLinear(cMdfConversionRule* rule) {
  delete static_cast<LinearPayload*>(rule->payload);
  rule->payload = nullptr;
}

cMdfConversionRule cloneLinear(const cMdfConversionRule_vtable_t* operations, const void* payload) {
  const auto* linear = static_cast<const LinearPayload*>(payload);
  // Each copy owns its own payload, so that dropping one never frees the
  // other's: a copy that cannot get one converts to NaN.
  void* copy = linear ? new (std::nothrow) LinearPayload(*linear) : nullptr;
  return cMdfConversionRule{operations, copy};
}

double convertLookupTableExact(const cMdfConversionRule* rule, double raw) {
  const auto* table = static_cast<const cMdfConversionRule_valueTable*>(rule->payload);
  if (!table) return kNoValue;
  if (std::isnan(raw)) return raw;
  const auto hit = table->find(raw);
  // A value the table does not list keeps its raw value: bus-logging tables
  // (DLC to data length) only list the values that actually change.
  return hit == table->end() ? raw : hit->second;
}

void dropLookupTableExact(cMdfConversionRule* rule) {
  delete static_cast<cMdfConversionRule_valueTable*>(rule->payload);
  rule->payload = nullptr;
}

cMdfConversionRule_valueTable* copyTable(const cMdfConversionRule_valueTable& table) {
  try {
    return new cMdfConversionRule_valueTable(table);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

cMdfConversionRule cloneLookupTableExact(const cMdfConversionRule_vtable_t* operations,
                                         const void* payload) {
  const auto* table = static_cast<const cMdfConversionRule_valueTable*>(payload);
  return cMdfConversionRule{operations, table ? copyTable(*table) : nullptr};
}

const cMdfConversionRule_vtable_t defaultVtable = {nullptr, nullptr, nullptr};
const cMdfConversionRule_vtable_t linearVtable = {convertLinear, dropLinear, cloneLinear};
const cMdfConversionRule_vtable_t lookupTableExactVtable = {
    convertLookupTableExact, dropLookupTableExact, cloneLookupTableExact};

}  // namespace

extern "C" {

cMdfConversionRule cMdfConversionRule_default(void) {
  return cMdfConversionRule{&defaultVtable, nullptr};
}

cMdfConversionRule cMdfConversionRule_linear(double factor, double offset) {
  return cMdfConversionRule{&linearVtable, new (std::nothrow) LinearPayload{factor, offset}};
}

double cMdfConversionRule_convert(const cMdfConversionRule* rule, double raw) {
  if (!rule || !rule->vtable || !rule->vtable->convert) return raw;
  return rule->vtable->convert(rule, raw);
}

void cMdfConversionRule_drop(cMdfConversionRule* rule) {
  if (rule && rule->vtable && rule->vtable->drop) rule->vtable->drop(rule);
}

cMdfConversionRule cMdfConversionRule_clone(cMdfConversionRule rule) {
  if (!rule.vtable || !rule.vtable->clone) return rule;
  return rule.vtable->clone(rule.vtable, rule.payload);
}

}  // extern "C"

cMdfConversionRule cMdfConversionRule_lookupTable(const cMdfConversionRule_valueTable& table) {
  return cMdfConversionRule{&lookupTableExactVtable, copyTable(table)};
}
