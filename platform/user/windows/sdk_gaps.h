// What kelvad uses from the Windows SDK but mingw-w64's headers lack. Each
// value is the one the SDK documents, defined only where the headers did
// not, so a Visual Studio build keeps the SDK's own.
#pragma once

#ifndef ERROR_HANDLES_CLOSED
#define ERROR_HANDLES_CLOSED 676L
#endif

// ntddscsi.h: the device-control code of a virtual miniport's service requests.
#ifndef IOCTL_MINIPORT_PROCESS_SERVICE_IRP
#define IOCTL_MINIPORT_PROCESS_SERVICE_IRP \
    CTL_CODE(IOCTL_SCSI_BASE, 0x040e, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#endif
