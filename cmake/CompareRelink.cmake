# Links an image's objects again into a scratch folder (and converts it to
# TE as the build does), then fails unless the result equals the build's
# image byte for byte. ARGS names the image's relink-args.cmake; IMAGETOOL
# is the converter.
include(${ARGS})
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
execute_process(COMMAND ${LINK} /map:${SCRATCH}/${NAME}.map /out:${SCRATCH}/${NAME}${SUFFIX} COMMAND_ERROR_IS_FATAL ANY)
set(COMPARED ${NAME}${SUFFIX})
if(TE)
  execute_process(COMMAND ${IMAGETOOL} te ${SCRATCH}/${NAME}${SUFFIX} ${SCRATCH}/${NAME}.te --no-writable
                  COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND COMPARED ${NAME}.te)
endif()
foreach(FILE ${COMPARED})
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${IMAGE_DIR}/${FILE} ${SCRATCH}/${FILE}
                  RESULT_VARIABLE DIFFERENT)
  if(DIFFERENT)
    message(FATAL_ERROR "${FILE}: a second link gives different bytes")
  endif()
  message(STATUS "${FILE}: a second link gives the same bytes")
endforeach()
