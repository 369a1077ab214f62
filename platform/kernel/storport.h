// The kernel and Storport subset that the ostrel driver uses: the one header
// the driver includes. With the WDK (Visual Studio) these are the WDK's own
// headers. Otherwise they are ours, under nt/, one set for both other builds:
// mingw-w64 (the mingw-driver build of ostrel.sys) and the Linux stand-in,
// which the port host (platform/port/) brings to life. What differs between
// those two (base types, import decorations, the routines x64 inlines) is in
// windows/ and linux/, which nt/ selects.
#pragma once

#if defined(_WIN32) && !defined(__MINGW32__)
// A virtual miniport may call the kernel's own routines (IoBuildDeviceIoControlRequest,
// PsCreateSystemThread, IoRegisterDeviceInterface...), declared by ntddk.h, a
// superset of wdm.h. It comes before storport.h, the order such miniports use.
#include <ntddk.h>
#include <storport.h>
#else
// Under mingw-w64, its ddk/ headers are not used: their storport.h and srb.h
// predate virtual miniports, and their wdm.h declares DEVICE_OBJECT without
// its 16-byte alignment (platform/kernel/README.md).
#include "platform/kernel/nt/nt_types.h"
#include "platform/kernel/nt/nt_status.h"
#include "platform/kernel/nt/nt_list.h"
#include "platform/kernel/nt/nt_sync.h"
#include "platform/kernel/nt/nt_objects.h"
#include "platform/kernel/nt/nt_io.h"
#include "platform/kernel/nt/nt_srb.h"
#include "platform/kernel/nt/nt_storport.h"
#endif

#include "platform/kernel/placement_new.h"
