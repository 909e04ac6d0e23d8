#include "cMessageIterator.h"

#include <exception>
#include <new>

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
  std::unique_ptr<cMdfMessageMerge, MergeCloser> owned(merge);
  Py::PythonClassObject<cMessageIterator> iterator(callObject(type(), Py::Tuple()));
  cMessageIterator* object = iterator.getCxxObject();
  object->m_owner = owner;
  object->m_file = &file;
  object->m_merge = std::move(owned);
  return iterator;
}

Py::Object cMessageIterator::iter() { return self(); }

// Null without an error set ends the iteration.
PyObject* cMessageIterator::iternext() {
  if (!m_merge) return nullptr;
  try {
    Py::Object message = m_file->nextMessageOf(m_merge.get());
    if (message.isNone()) {
      m_merge.reset();
      m_owner = Py::None();
      return nullptr;
    }
    return Py::new_reference_to(message);
  } catch (Py::BaseException&) {
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  }
  return nullptr;
}
