// The ostrel miniport driver: a Storport virtual miniport whose SCSI targets
// are served by user-mode programs through service requests
// (protocol/ostrel_protocol.h). What the folder offers is its entry point;
// everything else is reached through the registration it makes.
#pragma once

#include "platform/kernel/storport.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
