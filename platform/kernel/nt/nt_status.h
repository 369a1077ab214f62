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

#define STATUS_SUCCESS ((NTSTATUS)::ostrel::nt_status_values::success)
#define STATUS_WAIT_0 ((NTSTATUS)::ostrel::nt_status_values::success)
#define STATUS_ALERTED ((NTSTATUS)::ostrel::nt_status_values::alerted)
#define STATUS_TIMEOUT ((NTSTATUS)::ostrel::nt_status_values::timeout)
#define STATUS_PENDING ((NTSTATUS)::ostrel::nt_status_values::pending)
#define STATUS_OBJECT_NAME_EXISTS ((NTSTATUS)::ostrel::nt_status_values::object_name_exists)
#define STATUS_NO_MORE_ENTRIES ((NTSTATUS)::ostrel::nt_status_values::no_more_entries)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)::ostrel::nt_status_values::unsuccessful)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)::ostrel::nt_status_values::not_implemented)
#define STATUS_INVALID_HANDLE ((NTSTATUS)::ostrel::nt_status_values::invalid_handle)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)::ostrel::nt_status_values::invalid_parameter)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)::ostrel::nt_status_values::invalid_device_request)
#define STATUS_NO_MEMORY ((NTSTATUS)::ostrel::nt_status_values::no_memory)
#define STATUS_ACCESS_DENIED ((NTSTATUS)::ostrel::nt_status_values::access_denied)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)::ostrel::nt_status_values::buffer_too_small)
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)::ostrel::nt_status_values::object_type_mismatch)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)::ostrel::nt_status_values::object_name_not_found)
#define STATUS_DEVICE_ALREADY_ATTACHED ((NTSTATUS)::ostrel::nt_status_values::device_already_attached)
#define STATUS_REVISION_MISMATCH ((NTSTATUS)::ostrel::nt_status_values::revision_mismatch)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)::ostrel::nt_status_values::insufficient_resources)
#define STATUS_DEVICE_NOT_CONNECTED ((NTSTATUS)::ostrel::nt_status_values::device_not_connected)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)::ostrel::nt_status_values::not_supported)
#define STATUS_CANCELLED ((NTSTATUS)::ostrel::nt_status_values::cancelled)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)::ostrel::nt_status_values::no_such_device)
#define STATUS_DEVICE_DOES_NOT_EXIST ((NTSTATUS)::ostrel::nt_status_values::device_does_not_exist)
#define STATUS_NOT_FOUND ((NTSTATUS)::ostrel::nt_status_values::not_found)
