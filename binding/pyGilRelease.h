#ifndef VELQUIN_BINDING_PYGILRELEASE_H
#define VELQUIN_BINDING_PYGILRELEASE_H

// Lets other Python threads run while this one works in the core (walking,
// decoding, inflating, decrypting). Only around code that touches no Python
// object: a file object's read calls back into Python, so a walk over such a
// source keeps the lock (release = false). The core's log lines take the
// lock themselves.

#include <Python.h>

class GilRelease {
 public:
  explicit GilRelease(bool release = true) : m_state(release ? PyEval_SaveThread() : nullptr) {}
  ~GilRelease() {
    if (m_state) PyEval_RestoreThread(m_state);
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* m_state;
};

#endif
