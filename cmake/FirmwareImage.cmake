# Builds a firmware image with clang and lld-link: freestanding, no runtime,
# no imports, base relocations kept. TE images are linked as PE32 with the
# file alignment equal to the section alignment, then converted by imagetool.
# IN_PLACE (the volume's --base and the module's --peim NAME GUID DEPEX) links
# a TE image at the address where that volume runs it in place, without base
# relocations: a first link without relocations tells imagetool that address.
# NAMERelocatable.te, linked with them, stays for loaders that place the image
# elsewhere.
# The objects carry DWARF, which the image link drops: a second link keeps it
# in NAME.debug, the image's debug companion for gdb, coverage and reports.
# The images have no unwind tables; imagetool adds call-frame information,
# found from the code, to the companion alone.
find_program(FIRMWARE_CLANG NAMES clang++ clang++-14 REQUIRED)
find_program(FIRMWARE_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

set(FIRMWARE_CFLAGS -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector -mno-red-zone
    -fno-threadsafe-statics -fno-asynchronous-unwind-tables -fno-unwind-tables -Os -Wall -Wextra -Werror
    -mno-sse -mno-mmx -mno-avx -ffunction-sections -fdata-sections -gdwarf-4
    -mllvm -dwarf-linkage-names=Abstract)
set(FIRMWARE_IMAGE_DIR ${CMAKE_BINARY_DIR}/images)

function(add_firmware_image NAME)
  cmake_parse_arguments(FW "TE" "TARGET;ENTRY;MACHINE" "SOURCES;INCLUDES;DEFINES;COMPILE_FLAGS;LINK_FLAGS;IN_PLACE" ${ARGN})
  set(OBJ_DIR ${CMAKE_BINARY_DIR}/firmware/${NAME})
  set(INCLUDE_FLAGS -I${CMAKE_SOURCE_DIR}/Include -I${CMAKE_SOURCE_DIR}/Hal -I${CMAKE_SOURCE_DIR}/Hal/Native
      -I${CMAKE_SOURCE_DIR})
  foreach(DIR ${FW_INCLUDES})
    list(APPEND INCLUDE_FLAGS -I${DIR})
  endforeach()
  set(DEFINE_FLAGS)
  foreach(DEF ${FW_DEFINES})
    list(APPEND DEFINE_FLAGS -D${DEF})
  endforeach()
  set(OBJECTS)
  foreach(SRC ${FW_SOURCES})
    get_filename_component(ABS ${SRC} ABSOLUTE ${CMAKE_SOURCE_DIR})
    file(RELATIVE_PATH REL ${CMAKE_SOURCE_DIR} ${ABS})
    string(REPLACE "/" "_" OBJ_NAME ${REL})
    set(OBJ ${OBJ_DIR}/${OBJ_NAME}.obj)
    add_custom_command(OUTPUT ${OBJ}
      COMMAND ${FIRMWARE_CLANG} --target=${FW_TARGET} ${FIRMWARE_CFLAGS} ${FW_COMPILE_FLAGS} ${INCLUDE_FLAGS} ${DEFINE_FLAGS}
              -MD -MF ${OBJ}.d -c ${ABS} -o ${OBJ}
      DEPENDS ${ABS} DEPFILE ${OBJ}.d
      COMMENT "firmware ${FW_TARGET}: ${REL}" VERBATIM COMMAND_EXPAND_LISTS)
    list(APPEND OBJECTS ${OBJ})
  endforeach()

  # No time stamp: a rebuild gives the same bytes (tested by relinking).
  # NX compatible: imagetool check requires it of every PE image.
  set(LINK_FLAGS /subsystem:efi_boot_service_driver /entry:${FW_ENTRY} /nodefaultlib /dynamicbase /nxcompat
      /opt:ref /opt:icf /merge:.pdata=.rdata /timestamp:0 ${FW_LINK_FLAGS})
  set(SUFFIX .efi)
  set(CHECK_FLAGS)
  if(FW_TE)
    set(SUFFIX .pe32)
    list(APPEND LINK_FLAGS /align:16 /filealign:16 /driver /ignore:4108)
  endif()
  set(PE ${FIRMWARE_IMAGE_DIR}/${NAME}${SUFFIX})
  set(LINK_COMMANDS)
  set(OUTPUTS)
  # gdb takes the companion as a library that it places itself: it stays
  # relocatable (stack, fault and coverage reports go by RVA).
  set(COMPANION_FLAGS ${LINK_FLAGS})
  if(FW_TE)
    # Room in the headers for the call-frame section; readers match the
    # companion's sections to the image's by name.
    list(APPEND COMPANION_FLAGS /align:512 /filealign:512)
  endif()
  if(FW_IN_PLACE)
    set(RELOCATABLE_PE ${FIRMWARE_IMAGE_DIR}/${NAME}Relocatable.pe32)
    set(RELOCATABLE_TE ${FIRMWARE_IMAGE_DIR}/${NAME}Relocatable.te)
    set(BASE_OPTION ${OBJ_DIR}/base.rsp)
    list(APPEND OUTPUTS ${RELOCATABLE_PE} ${RELOCATABLE_TE} ${BASE_OPTION})
    list(APPEND LINK_COMMANDS
      COMMAND ${FIRMWARE_LLD_LINK} ${LINK_FLAGS} /out:${RELOCATABLE_PE} ${OBJECTS}
      COMMAND imagetool te ${RELOCATABLE_PE} ${RELOCATABLE_TE} --no-writable
      COMMAND imagetool check ${RELOCATABLE_TE} --machine ${FW_MACHINE} --no-writable --pe32 ${RELOCATABLE_PE})
    list(REMOVE_ITEM LINK_FLAGS /dynamicbase)
    list(APPEND LINK_FLAGS /fixed)
    # Without relocations the headers and so the TE layout differ from the
    # relocatable link's; a first link at lld's default base tells where
    # that layout runs.
    list(APPEND LINK_COMMANDS
      COMMAND ${FIRMWARE_LLD_LINK} ${LINK_FLAGS} /out:${FIRMWARE_IMAGE_DIR}/${NAME}.pe32 ${OBJECTS}
      COMMAND imagetool te ${FIRMWARE_IMAGE_DIR}/${NAME}.pe32 ${FIRMWARE_IMAGE_DIR}/${NAME}.te
      COMMAND imagetool linkbase ${BASE_OPTION} ${FW_IN_PLACE} ${FIRMWARE_IMAGE_DIR}/${NAME}.te)
    list(APPEND LINK_FLAGS @${BASE_OPTION})
  endif()
  # The map names functions in the emulator's stack and fault reports.
  list(APPEND LINK_COMMANDS COMMAND ${FIRMWARE_LLD_LINK} ${LINK_FLAGS} /map:${FIRMWARE_IMAGE_DIR}/${NAME}.map
       /out:${PE} ${OBJECTS})
  set(COMPANION ${FIRMWARE_IMAGE_DIR}/${NAME}.debug)
  list(APPEND LINK_COMMANDS COMMAND ${FIRMWARE_LLD_LINK} ${COMPANION_FLAGS} /debug:dwarf /out:${COMPANION} ${OBJECTS}
       COMMAND imagetool unwind ${COMPANION})
  list(APPEND OUTPUTS ${PE} ${COMPANION})
  if(FW_TE)
    set(FINAL ${FIRMWARE_IMAGE_DIR}/${NAME}.te)
    list(APPEND OUTPUTS ${FINAL})
    list(APPEND LINK_COMMANDS COMMAND imagetool te ${PE} ${FINAL} --no-writable)
    set(CHECK_FLAGS --no-writable --pe32 ${PE})
  else()
    set(FINAL ${PE})
  endif()
  add_custom_command(OUTPUT ${OUTPUTS}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FIRMWARE_IMAGE_DIR}
    ${LINK_COMMANDS}
    COMMAND imagetool check ${FINAL} --machine ${FW_MACHINE} ${CHECK_FLAGS}
    COMMAND imagetool size ${FINAL}
    DEPENDS ${OBJECTS} imagetool
    COMMENT "firmware image ${NAME}" VERBATIM COMMAND_EXPAND_LISTS)

  # A test links the same objects again and compares the images byte for byte.
  set(RELINK_ARGS ${OBJ_DIR}/relink-args.cmake)
  set(ARGS_TEXT "set(LINK ")
  foreach(ARG ${FIRMWARE_LLD_LINK} ${LINK_FLAGS} ${OBJECTS})
    string(APPEND ARGS_TEXT " [==[${ARG}]==]")
  endforeach()
  string(APPEND ARGS_TEXT ")\nset(SCRATCH [==[${OBJ_DIR}/relink]==])\nset(NAME ${NAME})\nset(SUFFIX ${SUFFIX})\n")
  string(APPEND ARGS_TEXT "set(TE ${FW_TE})\nset(IMAGE_DIR [==[${FIRMWARE_IMAGE_DIR}]==])\n")
  file(WRITE ${RELINK_ARGS} "${ARGS_TEXT}")
  add_test(NAME firmware_image_reproducible_${NAME}
    COMMAND ${CMAKE_COMMAND} -DARGS=${RELINK_ARGS} -DIMAGETOOL=$<TARGET_FILE:imagetool>
            -P ${CMAKE_SOURCE_DIR}/cmake/CompareRelink.cmake)
  add_custom_target(${NAME}_image ALL DEPENDS ${OUTPUTS})
endfunction()

function(add_firmware_layout_check TARGET)
  set(STAMP ${CMAKE_BINARY_DIR}/firmware/layout-${TARGET}.stamp)
  file(GLOB_RECURSE HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Include/*.h)
  add_custom_command(OUTPUT ${STAMP}
    COMMAND ${FIRMWARE_CLANG} --target=${TARGET} ${FIRMWARE_CFLAGS} -I${CMAKE_SOURCE_DIR}/Include
            -fsyntax-only ${CMAKE_SOURCE_DIR}/Tools/LayoutCheck.cpp
    COMMAND ${CMAKE_COMMAND} -E touch ${STAMP}
    DEPENDS ${HEADERS} ${CMAKE_SOURCE_DIR}/Tools/LayoutCheck.cpp
    COMMENT "type layout checks for ${TARGET}" VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(layout_${TARGET} ALL DEPENDS ${STAMP})
endfunction()
