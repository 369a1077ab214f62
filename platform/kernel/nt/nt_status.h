// NTSTATUS and the status values the driver and the port host use, by the
// WDK's names; the numbers come from the one table both stand-ins share, in
// both builds.
#pragma once

#include "platform/kernel/nt/nt_types.h"
#include "platform/shared/nt_status_values.h"

typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;

#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)
#define NT_INFORMATION(status) ((((ULONG)(status)) >> 30) == 1)
#define NT_WARNING(status) ((((ULONG)(status)) >> 30) == 2)
#define NT_ERROR(status) ((((ULONG)(status)) >> 30) == 3)

#define STATUS_SUCCESS ((NTSTATUS)platform_nt::success)
#define STATUS_WAIT_0 ((NTSTATUS)platform_nt::success)
#define STATUS_ALERTED ((NTSTATUS)platform_nt::alerted)
#define STATUS_TIMEOUT ((NTSTATUS)platform_nt::timeout)
#define STATUS_PENDING ((NTSTATUS)platform_nt::pending)
#define STATUS_OBJECT_NAME_EXISTS ((NTSTATUS)platform_nt::object_name_exists)
#define STATUS_NO_MORE_ENTRIES ((NTSTATUS)platform_nt::no_more_entries)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)platform_nt::unsuccessful)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)platform_nt::not_implemented)
#define STATUS_INVALID_HANDLE ((NTSTATUS)platform_nt::invalid_handle)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)platform_nt::invalid_parameter)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)platform_nt::invalid_device_request)
#define STATUS_NO_MEMORY ((NTSTATUS)platform_nt::no_memory)
#define STATUS_ACCESS_DENIED ((NTSTATUS)platform_nt::access_denied)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)platform_nt::buffer_too_small)
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)platform_nt::object_type_mismatch)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)platform_nt::object_name_not_found)
#define STATUS_DEVICE_ALREADY_ATTACHED ((NTSTATUS)platform_nt::device_already_attached)
#define STATUS_REVISION_MISMATCH ((NTSTATUS)platform_nt::revision_mismatch)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)platform_nt::insufficient_resources)
#define STATUS_DEVICE_NOT_CONNECTED ((NTSTATUS)platform_nt::device_not_connected)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)platform_nt::not_supported)
#define STATUS_CANCELLED ((NTSTATUS)platform_nt::cancelled)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)platform_nt::no_such_device)
#define STATUS_DEVICE_DOES_NOT_EXIST ((NTSTATUS)platform_nt::device_does_not_exist)
#define STATUS_NOT_FOUND ((NTSTATUS)platform_nt::not_found)
