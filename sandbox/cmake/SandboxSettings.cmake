# Values that the local account service and a development build of the client share. None is written in the
# source: each is generated once per build folder (kept in the cache) unless it is set on the command line,
# e.g. -DNUVORA_SANDBOX_SALT=... A deployment sets the client's own settings instead.
# A client build can include this file (include_guard) and default its settings to these variables.
include_guard(GLOBAL)

set(_nuvora_alnum "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")

# nuvora_sandbox_setting(<variable> <doc> <generated value>): a cache value that stays once made.
macro(nuvora_sandbox_setting variable doc value)
  if(NOT DEFINED CACHE{${variable}} OR "$CACHE{${variable}}" STREQUAL "")
    set(${variable} "${value}" CACHE STRING "${doc}" FORCE)
  endif()
endmacro()

string(RANDOM LENGTH 11 ALPHABET "${_nuvora_alnum}" _nuvora_salt)
nuvora_sandbox_setting(NUVORA_SANDBOX_SALT "Request-signing salt (11 ASCII characters)" "${_nuvora_salt}")

string(RANDOM LENGTH 16 ALPHABET "${_nuvora_alnum}" _nuvora_key)
nuvora_sandbox_setting(NUVORA_SANDBOX_RESPONSE_KEY "Key text of encrypted answers (16 ASCII characters)" "${_nuvora_key}")

# An upper-case version-4 UUID.
string(RANDOM LENGTH 32 ALPHABET "0123456789ABCDEF" _nuvora_hex)
string(RANDOM LENGTH 1 ALPHABET "89AB" _nuvora_variant)
string(SUBSTRING "${_nuvora_hex}" 0 8 _a)
string(SUBSTRING "${_nuvora_hex}" 8 4 _b)
string(SUBSTRING "${_nuvora_hex}" 12 3 _c)
string(SUBSTRING "${_nuvora_hex}" 15 3 _d)
string(SUBSTRING "${_nuvora_hex}" 18 12 _e)
nuvora_sandbox_setting(NUVORA_SANDBOX_FALLBACK_DEVICE_ID "Fixed fallback device id of the client (upper-case UUID v4)"
  "${_a}-${_b}-4${_c}-${_nuvora_variant}${_d}-${_e}")

nuvora_sandbox_setting(NUVORA_SANDBOX_API_PORTS "Loopback ports of the four API hosts, in their order"
  "47311;47312;47313;47314")

# Derived: what the client's base URL and terms host settings take for a development build.
set(NUVORA_SANDBOX_API_BASE_URLS "")
foreach(_port IN LISTS NUVORA_SANDBOX_API_PORTS)
  list(APPEND NUVORA_SANDBOX_API_BASE_URLS "https://127.0.0.1:${_port}/api/")
endforeach()
list(GET NUVORA_SANDBOX_API_PORTS 0 _nuvora_first_port)
set(NUVORA_SANDBOX_TERMS_HOST "127.0.0.1:${_nuvora_first_port}")

foreach(_check IN ITEMS SALT:11 RESPONSE_KEY:16)
  string(REPLACE ":" ";" _pair "${_check}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _length)
  string(LENGTH "${NUVORA_SANDBOX_${_name}}" _actual)
  if(NOT _actual EQUAL _length)
    message(FATAL_ERROR "NUVORA_SANDBOX_${_name} must be ${_length} characters")
  endif()
endforeach()
list(LENGTH NUVORA_SANDBOX_API_PORTS _nuvora_port_count)
if(NOT _nuvora_port_count EQUAL 4)
  message(FATAL_ERROR "NUVORA_SANDBOX_API_PORTS must name four ports")
endif()
