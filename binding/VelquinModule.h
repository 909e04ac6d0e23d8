#ifndef VELQUIN_BINDING_VELQUINMODULE_H
#define VELQUIN_BINDING_VELQUINMODULE_H

// The extension module "velquin": installs the bridge from the core's logging
// facility to the Python logger "velquin", readies the extension types and
// publishes MdfFile.

#include "CXX/Extensions.hxx"
#include "velquin/cMdfSourceLog.h"

class VelquinModule : public Py::ExtensionModule<VelquinModule> {
 public:
  VelquinModule();
  ~VelquinModule() override;

  // Obtains the logger and installs the bridge; false without a logger.
  bool setupLogging();
  // Forwards one line to the logger; a Python error is thrown.
  void logMessage(cMdfSourceLogLevel level, const char* text, size_t length);
  // _csv_text(schema capsule, batch capsule, header, bytearray): the bytes written
  // to the start of the bytearray (cArrowCsvText.cpp).
  Py::Object csvText(const Py::Tuple& args);
  // _time_order(sequence of int64 buffers): the merged order of their times as
  // an int64 array of positions into their concatenation (cTimeOrder.cpp).
  Py::Object timeOrder(const Py::Tuple& args);

 private:
  Py::Object m_logger;
};

#endif
