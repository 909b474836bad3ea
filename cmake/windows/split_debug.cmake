# Moves a DLL's debug information into <DLL>.debug and leaves a debug link to
# it in the DLL. Run as cmake -DOBJCOPY=... -DOBJDUMP=... -DDLL=... -P this.
# A DLL without debug sections is taken to be split already (the step may run
# again without a new link), and its debug file is left as it is.
foreach(variable OBJCOPY OBJDUMP DLL)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "split_debug.cmake needs -D${variable}=...")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -h ${DLL} OUTPUT_VARIABLE sections RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -h ${DLL} failed")
endif()
if(NOT sections MATCHES "[ \t]\\.debug_")
  return()
endif()

foreach(step
    "--only-keep-debug;${DLL};${DLL}.debug"
    "--strip-debug;--add-gnu-debuglink=${DLL}.debug;${DLL}")
  execute_process(COMMAND ${OBJCOPY} ${step} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJCOPY} ${step} failed")
  endif()
endforeach()
