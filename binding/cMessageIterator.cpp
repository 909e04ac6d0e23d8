#include "cMessageIterator.h"

#include <exception>
#include <new>

#include "cBusMsgWrapper.h"
#include "cMdfWrapper.h"
#include "pyTypeSupport.h"

cMessageIterator::cMessageIterator(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds)
    : Py::PythonClass<cMessageIterator>(self, args, kwds) {}

void cMessageIterator::init_type() {
  behaviors().name("velquin.MessageIterator");
  behaviors().doc("The messages of an MdfFile in time order");
  behaviors().supportIter();
  behaviors().readyType();
}

Py::Object cMessageIterator::create(const Py::Object& owner, cMdfWrapper& file,
                                    cMdfMessageMerge* merge) {
  // Owned before the Python object is made, so the merge is closed even if that throws.
  std::unique_ptr<cMdfMessageMerge, MergeCloser> owned(merge);
  Py::PythonClassObject<cMessageIterator> iterator(callObject(type(), Py::Tuple()));
  cMessageIterator* object = iterator.getCxxObject();
  object->m_owner = owner;
  object->m_file = &file;
  object->m_startTimeNs = file.startTimeNs();
  object->m_merge = std::move(owned);
  return iterator;
}

Py::Object cMessageIterator::iter() { return self(); }

// Null without an error set ends the iteration.
// A batch is decoded without the interpreter lock, so another thread can
// enter meanwhile; like a generator, it is refused at once rather than let
// in on a batch being refilled (it would lose or repeat messages).
PyObject* cMessageIterator::iternext() {
  if (m_refilling) {
    PyErr_SetString(PyExc_RuntimeError, "MessageIterator already executing");
    return nullptr;
  }
  if (!m_merge) return nullptr;
  try {
    if (m_batchNext == m_batchCount) {
      const Refilling refilling(&m_refilling);
      m_batchCount = m_file->nextMessagesOf(m_merge.get(), m_batch.data(), m_batch.size());
      m_batchNext = 0;
    }
    if (m_batchCount == 0) {
      m_merge.reset();
      m_owner = Py::None();
      return nullptr;
    }
    return cBusMsgWrapper::newFrom(&m_batch[m_batchNext++], m_startTimeNs);
  } catch (Py::BaseException&) {
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  }
  return nullptr;
}
