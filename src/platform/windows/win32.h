#pragma once

// The Windows headers of the platform layer, in the one order that works.
// clang-format off
#include <windows.h>
// The HID headers of MinGW-w64 declare C functions without a C linkage block.
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}
#include <setupapi.h>
#include <cfgmgr32.h>
#include <dbt.h>
// clang-format on

// Names of this program that the headers would turn into their A/W variants.
#undef CreateEvent
#undef MessageBox
