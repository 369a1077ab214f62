// The kernel and Storport subset that the ostrel driver uses: the one header
// the driver includes. On Windows these are the WDK's own headers; on Linux
// our stand-in under linux/, which the port host (platform/port/) brings to life.
#pragma once

#if defined(_WIN32)
// A virtual miniport may call the kernel's own routines (IoBuildDeviceIoControlRequest,
// PsCreateSystemThread, IoRegisterDeviceInterface...), declared by ntddk.h, a
// superset of wdm.h. It comes before storport.h, the order such miniports use.
#include <ntddk.h>
#include <storport.h>
#else
#include "platform/kernel/linux/nt_types.h"
#include "platform/kernel/linux/nt_status.h"
#include "platform/kernel/linux/nt_list.h"
#include "platform/kernel/linux/nt_sync.h"
#include "platform/kernel/linux/nt_objects.h"
#include "platform/kernel/linux/nt_io.h"
#include "platform/kernel/linux/nt_srb.h"
#include "platform/kernel/linux/nt_storport.h"
#endif

#include "platform/kernel/placement_new.h"
