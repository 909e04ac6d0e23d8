#ifndef VELQUIN_CITERATOR_H
#define VELQUIN_CITERATOR_H

/* A generic iterator: a record whose first member points to a constant table
 * of two operations; the implementation's state follows it. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cIterator cIterator;

typedef struct cIterator_vtable_t {
  /* The current item, or null at the end. */
  void* (*next)(cIterator* iterator);
  /* Releases the iterator itself. */
  void (*destroy)(cIterator* iterator);
} cIterator_vtable_t;

struct cIterator {
  const cIterator_vtable_t* vtable;
};

/* Null for a null iterator or one without a next operation. */
void* cIterator_next(cIterator* iterator);
/* Nothing for a null iterator. */
void cIterator_dtor(cIterator* iterator);

#ifdef __cplusplus
}
#endif

#endif
