// Per-build, with a layout check that only the host build would compile.
#pragma once
typedef int LONG;
typedef struct _HOST_ONLY { LONG Value; } HOST_ONLY;
static_assert(sizeof(HOST_ONLY) == 4);
