// Reached from storport.h, with the build's base header selected as nt/ does.
#pragma once
#if defined(__MINGW32__)
#include "platform/kernel/windows/nt_base.h"
#else
#include "platform/kernel/linux/nt_base.h"
#endif
#include "platform/kernel/nt/nt_list.h"
typedef struct _ENTRY { void* Next; } ENTRY;
static_assert(sizeof(ENTRY) == 8);
