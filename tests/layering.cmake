# Fails when the block tree (core/mdf and its headers) includes a header of
# the decoding layer, or any core code below the tables (core/table and its
# headers) includes one of theirs, or the binding includes a core header
# other than the source facade's, the tables' and the messages': dependencies
# point one way, io <- mdf <- decode <- table, and the binding only converts.
#   cmake -DSOURCE_DIR=<repo> -P tests/layering.cmake
#
# A decoding header is one under core/decode, or a public header named after
# a source file of core/decode (cMdfRecordAccess.h for cMdfRecordAccess.cpp),
# or one of the few below that only decoding uses. The block tree is every
# file under core/mdf, the block headers, and the public headers named after
# a source file of core/mdf.

set(decodeOnly cBusMsg.h cBusMsgKinds.h cMdfRecord_type.h)

file(GLOB decodeSources RELATIVE ${SOURCE_DIR}/core/decode ${SOURCE_DIR}/core/decode/*.cpp)
set(decodeHeaders ${decodeOnly})
foreach(source ${decodeSources})
  string(REGEX REPLACE "\\.cpp$" ".h" header ${source})
  list(APPEND decodeHeaders ${header})
endforeach()

file(GLOB mdfFiles ${SOURCE_DIR}/core/mdf/*.cpp ${SOURCE_DIR}/core/mdf/*.h
     ${SOURCE_DIR}/include/velquin/cMdfBlock*.h)
file(GLOB mdfSources RELATIVE ${SOURCE_DIR}/core/mdf ${SOURCE_DIR}/core/mdf/*.cpp)
foreach(source ${mdfSources})
  string(REGEX REPLACE "\\.cpp$" ".h" header ${source})
  if(EXISTS ${SOURCE_DIR}/include/velquin/${header})
    list(APPEND mdfFiles ${SOURCE_DIR}/include/velquin/${header})
  endif()
endforeach()
list(REMOVE_DUPLICATES mdfFiles)

# The paths a file includes with quotes.
function(quotedIncludes file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(paths "")
  foreach(line ${lines})
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" included "${line}")
    list(APPEND paths ${included})
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

# Adds to `violations` every include of the files that names a header of
# the layer above: a path starting with the prefix, or a name in the list.
function(checkIncludes files prefix headers why)
  foreach(file ${files})
    quotedIncludes(${file} includes)
    foreach(included ${includes})
      get_filename_component(name ${included} NAME)
      if(included MATCHES "^${prefix}" OR name IN_LIST headers)
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
        string(APPEND violations "  ${shown} includes ${included}${why}\n")
      endif()
    endforeach()
  endforeach()
  set(violations "${violations}" PARENT_SCOPE)
endfunction()

set(violations "")
checkIncludes("${mdfFiles}" "decode/" "${decodeHeaders}" "")

# The tables: core/table, its own headers, and the public headers named after
# a source file of core/table or given here.
set(tableOnly cMdfBatch.h cMdfArrow.h cMdfTimeOrder.h)
file(GLOB tableSources RELATIVE ${SOURCE_DIR}/core/table ${SOURCE_DIR}/core/table/*.cpp)
file(GLOB tablePrivate RELATIVE ${SOURCE_DIR}/core/table ${SOURCE_DIR}/core/table/*.h)
set(tableHeaders ${tableOnly} ${tablePrivate})
foreach(source ${tableSources})
  string(REGEX REPLACE "\\.cpp$" ".h" header ${source})
  list(APPEND tableHeaders ${header})
endforeach()
file(GLOB_RECURSE belowTables ${SOURCE_DIR}/core/*.cpp ${SOURCE_DIR}/core/*.h
     ${SOURCE_DIR}/include/velquin/*.h)
list(FILTER belowTables EXCLUDE REGEX "/core/table/")
set(tableUsers "")
foreach(file ${belowTables})
  get_filename_component(name ${file} NAME)
  if(NOT name IN_LIST tableHeaders)
    list(APPEND tableUsers ${file})
  endif()
endforeach()
checkIncludes("${tableUsers}" "table/" "${tableHeaders}" ", a header of the tables above it")

# The binding only converts: of the core it includes the source facade
# (cMdfSource.h and the public headers named after a source file of
# core/source), the two types a caller hands the facade or gets back from it
# (the stream interface it reads, the reason a failure carries), the tables'
# headers and the message headers. Everything else of the core it reaches
# through the facade's own functions.
set(facadeHeaders cMdfSource.h cIO.h cReason.h)
file(GLOB facadeSources RELATIVE ${SOURCE_DIR}/core/source ${SOURCE_DIR}/core/source/*.cpp)
foreach(source ${facadeSources})
  string(REGEX REPLACE "\\.cpp$" ".h" header ${source})
  if(EXISTS ${SOURCE_DIR}/include/velquin/${header})
    list(APPEND facadeHeaders ${header})
  endif()
endforeach()
set(messageHeaders cBusMsg.h cBusMsgKinds.h cCanMsg.h cLinMsg.h)
set(bindingAllowed ${facadeHeaders} ${tableHeaders} ${messageHeaders})
file(GLOB bindingFiles ${SOURCE_DIR}/binding/*.cpp ${SOURCE_DIR}/binding/*.h)
foreach(file ${bindingFiles})
  # Either form of include, and a path into the core's folders too.
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line ${lines})
    string(REGEX REPLACE "^[^<\"]*[<\"]([^>\"]+)[>\"].*$" "\\1" included "${line}")
    get_filename_component(name ${included} NAME)
    set(allowed TRUE)
    if(included MATCHES "(^|/)core/")
      set(allowed FALSE)
    elseif(included MATCHES "^velquin/" AND NOT name IN_LIST bindingAllowed)
      set(allowed FALSE)
    endif()
    if(NOT allowed)
      file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
      string(APPEND violations
             "  ${shown} includes ${included}, a core header past the source facade\n")
    endif()
  endforeach()
endforeach()

list(LENGTH mdfFiles checked)
if(checked LESS 10)
  message(FATAL_ERROR "layering: found only ${checked} block tree files under ${SOURCE_DIR}")
endif()
if(violations)
  message(FATAL_ERROR
          "Includes against the layering (io <- mdf <- decode <- table <- source facade <- binding):\n${violations}")
endif()
message(STATUS "layering: ${checked} block tree files include no decoding header; nothing below core/table includes it; the binding includes only the facade, the tables and the messages")
