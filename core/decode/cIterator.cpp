/*
 * Forwards next and destroy to the iterator's own table, treating a missing iterator, table or
 * entry as the end or as nothing to destroy.
 */
#include "velquin/cIterator.h"

extern "C" {

void* cIterator_next(cIterator* iterator) {
  if (iterator == nullptr || iterator->vtable == nullptr || iterator->vtable->next == nullptr) {
    return nullptr;
  }
  return iterator->vtable->next(iterator);
}

void cIterator_dtor(cIterator* iterator) {
  if (iterator == nullptr || iterator->vtable == nullptr || iterator->vtable->destroy == nullptr) {
    return;
  }
  iterator->vtable->destroy(iterator);
}

}  // extern "C"
