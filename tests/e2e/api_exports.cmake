# Checks the shared library's dynamic symbol table: only the public names are exported, the
# connection API is among them, and the library carries its SONAME.
#   cmake -DLIB=<path of libvexnet.so> -P api_exports.cmake
execute_process(COMMAND nm -D -C --defined-only ${LIB} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
set(public
    "^vex_net_[a-z0-9_]+$"
    "^qorm_collect_config$"
    "^get_lur_funcs$"
    "^global_settings$"
    "^gAvsyncEnable$"
    "^sender_queue_length$"
    "^allow_data_to_kiv$"
    "^__cb_aes_(create|init|decrypt|free)$"
    "^QormContext2::"
    "^(typeinfo|typeinfo name|vtable) for QormContext2$"
    "^vexqorm::(kMinBitrate|kMaxBitrate|kMinBitrateMultiplier|bwDiffThreshold|bwDiffPercentThreshold|bwDeltaThreshold)$"
    "^(set_http_get_func|set_http_post_func|check_http_os_func|set_http_functions|OS_HttpGet|OS_HttpPost)\\("
    "^VEXNET_1$")
string(REPLACE "\n" ";" lines "${symbols}")
set(found_create FALSE)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # "<address> <type> <name>@@VEXNET_1"
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  string(REGEX REPLACE "@@?VEXNET_1$" "" name "${name}")
  set(ok FALSE)
  foreach(pattern IN LISTS public)
    if(name MATCHES "${pattern}")
      set(ok TRUE)
    endif()
  endforeach()
  if(NOT ok)
    message(FATAL_ERROR "exported but not public: ${name}")
  endif()
  if(name STREQUAL "vex_net_create_connection")
    set(found_create TRUE)
  endif()
endforeach()
if(NOT found_create)
  message(FATAL_ERROR "vex_net_create_connection is not exported")
endif()
execute_process(COMMAND objdump -p ${LIB} OUTPUT_VARIABLE header)
if(NOT header MATCHES "SONAME +libvexnet\\.so\\.1\n")
  message(FATAL_ERROR "libvexnet.so.1 is not the SONAME")
endif()
