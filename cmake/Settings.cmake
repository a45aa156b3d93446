# Product build settings: the supported-device table, the excluded product ID and the
# guard bytes of the invalidate-application command. Everything that needs them
# (discovery, the udev rule, the emulator's defaults) is generated from here.

set(QTC_SUPPORTED_DEVICES
    "F1E3:1500;F1E3:6200;F1E3:33FF;F1E3:3301;F1E4:0A00;F1E4:0B17;F1E3:7000;F1E4:2C05"
    CACHE STRING "Eight VID:PID entries in hexadecimal; a PID with low byte 00 stands for 256 PIDs")
set(QTC_EXCLUDED_PRODUCT_ID "1580" CACHE STRING "Product ID (hex) that discovery always rejects")
set(QTC_INVALIDATE_GUARD "5A:A5:3C" CACHE STRING "Three guard bytes (hex) of the invalidate-application command")

list(LENGTH QTC_SUPPORTED_DEVICES _qtc_count)
if(NOT _qtc_count EQUAL 8)
  message(FATAL_ERROR "QTC_SUPPORTED_DEVICES must have 8 entries, has ${_qtc_count}")
endif()

set(QTC_SUPPORTED_TABLE "")
foreach(_entry IN LISTS QTC_SUPPORTED_DEVICES)
  if(NOT _entry MATCHES "^([0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]):([0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f])$")
    message(FATAL_ERROR "Bad supported-device entry '${_entry}'")
  endif()
  string(TOLOWER "${CMAKE_MATCH_1}" _vid)
  string(TOLOWER "${CMAKE_MATCH_2}" _pid)
  string(APPEND QTC_SUPPORTED_TABLE "    {0x${_vid}, 0x${_pid}},\n")
endforeach()

if(NOT QTC_EXCLUDED_PRODUCT_ID MATCHES "^[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]$")
  message(FATAL_ERROR "Bad excluded product ID '${QTC_EXCLUDED_PRODUCT_ID}'")
endif()
string(TOLOWER "${QTC_EXCLUDED_PRODUCT_ID}" QTC_EXCLUDED_PID_HEX)

# What software centres match against the attached hardware: the USB device's modalias,
# a range entry as a pattern over its 256 product IDs.
set(QTC_APPSTREAM_MODALIASES "")
foreach(_entry IN LISTS QTC_SUPPORTED_DEVICES)
  string(TOUPPER "${_entry}" _entry)
  string(REGEX REPLACE "^(....):(..)(..)$" "\\1;\\2;\\3" _parts "${_entry}")
  list(GET _parts 0 _vid)
  list(GET _parts 1 _pid_hi)
  list(GET _parts 2 _pid_lo)
  if(_pid_lo STREQUAL "00")
    set(_alias "usb:v${_vid}p${_pid_hi}*")
  else()
    set(_alias "usb:v${_vid}p${_pid_hi}${_pid_lo}d*")
  endif()
  string(APPEND QTC_APPSTREAM_MODALIASES "    <modalias>${_alias}</modalias>\n")
endforeach()
string(STRIP "${QTC_APPSTREAM_MODALIASES}" QTC_APPSTREAM_MODALIASES)

include("${CMAKE_CURRENT_LIST_DIR}/UdevRules.cmake")
qtc_udev_rules(QTC_UDEV_RULES "${QTC_SUPPORTED_DEVICES}" "${QTC_EXCLUDED_PRODUCT_ID}")

if(NOT QTC_INVALIDATE_GUARD MATCHES "^([0-9A-Fa-f][0-9A-Fa-f]):([0-9A-Fa-f][0-9A-Fa-f]):([0-9A-Fa-f][0-9A-Fa-f])$")
  message(FATAL_ERROR "Bad guard bytes '${QTC_INVALIDATE_GUARD}'")
endif()
set(QTC_GUARD_BYTES "0x${CMAKE_MATCH_1}, 0x${CMAKE_MATCH_2}, 0x${CMAKE_MATCH_3}")

set(QTC_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/settings.h.in" "${QTC_GENERATED_DIR}/qtc/settings.h" @ONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/version.h.in" "${QTC_GENERATED_DIR}/qtc/version.h" @ONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/70-qtc3300.rules.in" "${QTC_GENERATED_DIR}/70-qtc3300.rules" @ONLY)

# Who ships the build: the package's maintainer address, the AppStream IDs. A placeholder
# domain, like the devices above; set the real one for a product build.
set(QTC_VENDOR_DOMAIN "example.org" CACHE STRING "The shipper's internet domain (package address, AppStream IDs)")
if(NOT QTC_VENDOR_DOMAIN MATCHES "^[a-z0-9-]+(\\.[a-z0-9-]+)+$")
  message(FATAL_ERROR "Bad vendor domain '${QTC_VENDOR_DOMAIN}'")
endif()
set(QTC_PACKAGE_MAINTAINER "QTC3300 FWUpdate developers <fwupdate@${QTC_VENDOR_DOMAIN}>")
string(REPLACE "." ";" _qtc_labels "${QTC_VENDOR_DOMAIN}")
list(REVERSE _qtc_labels)
list(JOIN _qtc_labels "." _qtc_reversed)
set(QTC_APPSTREAM_ID "${_qtc_reversed}.qtc3300_fwupdate")
set(QTC_HOMEPAGE "https://${QTC_VENDOR_DOMAIN}/qtc3300-fwupdate" CACHE STRING
    "The product's web page (the packages' Homepage, the AppStream homepage)")
if(NOT QTC_HOMEPAGE MATCHES "^https?://[^ ]+$")
  message(FATAL_ERROR "Bad homepage '${QTC_HOMEPAGE}'")
endif()
# The date of this version, for the AppStream release and the pages; debian/changelog's
# entry for this version carries the same (a test compares them).
set(QTC_RELEASE_DATE "2026-12-18")
set(QTC_RELEASE_DATE_RFC "Fri, 18 Dec 2026 12:00:00 +0000")
# The same as seconds since 1970, for tools that stamp a date (SOURCE_DATE_EPOCH).
set(QTC_RELEASE_EPOCH 1797595200)
