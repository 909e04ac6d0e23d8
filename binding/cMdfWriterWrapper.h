#ifndef VELQUIN_BINDING_CMDFWRITERWRAPPER_H
#define VELQUIN_BINDING_CMDFWRITERWRAPPER_H

// velquin._MdfWriter: the core's streaming writer onto a file path. Frames
// arrive as columns (objects with the buffer protocol: numpy arrays, Arrow
// buffers); velquin/_write.py turns tables, batches and messages into them.

#include "CXX/Extensions.hxx"
#include "velquin/cIO.h"
#include "velquin/cMdfFrameWriter.h"

class cMdfWriterWrapper : public Py::PythonClass<cMdfWriterWrapper> {
 public:
  cMdfWriterWrapper(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds);
  ~cMdfWriterWrapper() override;

  static void init_type();

  // write_columns(rows, kind, time, bus, id, ide, dlc, data_length, dir,
  // edl, esi, brs, error_type, received, payload_offsets, payload): kind an int or a
  // column; every other column may be None.
  Py::Object writeColumns(const Py::Tuple& args);
  Py::Object flush();
  // Writes the counts, marks the file finished and closes it.
  Py::Object finish();
  // Closes the file as it stands (unfinished).
  Py::Object abandon();
  Py::Object frameCount() const;
  // The live writer; raises ValueError once it is closed.
  cMdfFrameWriter* live();

 private:
  void closeStream();

  cIO_s* m_stream = nullptr;
  cMdfFrameWriter* m_writer = nullptr;
};

#endif
