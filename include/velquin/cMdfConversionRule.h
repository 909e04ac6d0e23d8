#ifndef VELQUIN_CMDFCONVERSIONRULE_H
#define VELQUIN_CMDFCONVERSIONRULE_H

/* Executable raw-to-physical conversions, made once per channel from its
 * conversion block and applied to every decoded value through one indirect
 * call. A rule is a small value: an operation table and a payload it owns. */

#include <stdint.h>

#ifdef __cplusplus
#include <cstddef>
#include <cstring>
#include <unordered_map>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cMdfConversionRule cMdfConversionRule;
typedef struct cMdfConversionRule_vtable_t cMdfConversionRule_vtable_t;

struct cMdfConversionRule_vtable_t {
  double (*convert)(const cMdfConversionRule* rule, double raw);
  void (*drop)(cMdfConversionRule* rule);
  cMdfConversionRule (*clone)(const cMdfConversionRule_vtable_t* operations, const void* payload);
};

struct cMdfConversionRule {
  const cMdfConversionRule_vtable_t* vtable;
  void* payload;
};

/* The identity: no payload, every slot empty. */
cMdfConversionRule cMdfConversionRule_default(void);
/* physical = raw * factor + offset. */
cMdfConversionRule cMdfConversionRule_linear(double factor, double offset);

/* A null rule, a rule without a table (a zero-initialised one) and a rule
 * without a convert slot give the raw value back. */
double cMdfConversionRule_convert(const cMdfConversionRule* rule, double raw);
void cMdfConversionRule_drop(cMdfConversionRule* rule);
cMdfConversionRule cMdfConversionRule_clone(cMdfConversionRule rule);

#ifdef __cplusplus
}

/* Keys of an exact value table match by bit pattern: -0.0 is not 0.0, and a
 * NaN raw value matches nothing (the rule checks that before looking up). */
struct cMdfConversionRule_keyHash {
  std::size_t operator()(double key) const noexcept {
    uint64_t bits;
    std::memcpy(&bits, &key, sizeof bits);
    return std::hash<uint64_t>{}(bits);
  }
};
struct cMdfConversionRule_keyEqual {
  bool operator()(double a, double b) const noexcept { return std::memcmp(&a, &b, sizeof a) == 0; }
};
using cMdfConversionRule_valueTable =
    std::unordered_map<double, double, cMdfConversionRule_keyHash, cMdfConversionRule_keyEqual>;

/* Copies the table; the caller keeps its own. */
cMdfConversionRule cMdfConversionRule_lookupTable(const cMdfConversionRule_valueTable& table);

#endif

#endif
