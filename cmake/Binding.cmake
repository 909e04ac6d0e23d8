# libvelquin.so: the reading core plus the Python binding on PyCXX.
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module)

set(PYCXX_SRC_DIR /usr/src/CXX CACHE PATH "PyCXX sources")
set(PYCXX_INCLUDE_DIR /usr/include CACHE PATH "Directory holding CXX/")
set(PYCXX_SOURCES
  ${PYCXX_SRC_DIR}/Python3/cxxextensions.c
  ${PYCXX_SRC_DIR}/Python3/cxx_extensions.cxx
  ${PYCXX_SRC_DIR}/Python3/cxxsupport.cxx
  ${PYCXX_SRC_DIR}/Python3/cxx_exceptions.cxx
  ${PYCXX_SRC_DIR}/IndirectPythonInterface.cxx)

# PyCXX is third-party code: compile it without our warning flags.
add_library(pycxx OBJECT ${PYCXX_SOURCES})
target_include_directories(pycxx PUBLIC ${PYCXX_INCLUDE_DIR})
target_link_libraries(pycxx PUBLIC Python3::Module)
target_compile_options(pycxx PRIVATE -w)

file(GLOB VELQUIN_BINDING_SOURCES CONFIGURE_DEPENDS binding/*.cpp)
add_library(velquin SHARED ${VELQUIN_BINDING_SOURCES} $<TARGET_OBJECTS:pycxx>)
target_include_directories(velquin PRIVATE binding)
target_compile_options(velquin PRIVATE ${VELQUIN_WARNINGS})
# The whole core goes into the shared object so that its C functions stay
# callable (ctypes) even when the binding does not use them.
target_link_libraries(velquin PRIVATE pycxx Python3::Module
  -Wl,--whole-archive velquin_core -Wl,--no-whole-archive
  ${MBEDCRYPTO_LIBRARY} EXPAT::EXPAT ZLIB::ZLIB ${LIBDEFLATE_LIBRARY})
target_include_directories(velquin PRIVATE include)
# Only the C API and the init functions are exported (see velquin.exports).
target_link_options(velquin PRIVATE
  -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/velquin.exports)
set_property(TARGET velquin APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/velquin.exports)

# The build tree doubles as an importable package: build/python/velquin/.
set(VELQUIN_PY_DIR ${CMAKE_BINARY_DIR}/python/velquin)
set_target_properties(velquin PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${VELQUIN_PY_DIR}
  PREFIX "lib" OUTPUT_NAME velquin)
file(GLOB VELQUIN_PY_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/velquin/*)
foreach(f ${VELQUIN_PY_FILES})
  get_filename_component(name ${f} NAME)
  configure_file(${f} ${VELQUIN_PY_DIR}/${name} COPYONLY)
endforeach()
# velquin.__version__ in the build tree, which has no package metadata.
file(STRINGS ${CMAKE_SOURCE_DIR}/pyproject.toml VELQUIN_VERSION_LINE REGEX "^version = ")
string(REGEX REPLACE "^version = \"(.*)\"$" "\\1" VELQUIN_VERSION "${VELQUIN_VERSION_LINE}")
file(WRITE ${VELQUIN_PY_DIR}/_build_version.py "version = \"${VELQUIN_VERSION}\"\n")

if(SKBUILD)
  install(TARGETS velquin LIBRARY DESTINATION velquin)
endif()
