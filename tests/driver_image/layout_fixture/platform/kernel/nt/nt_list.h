// Reached through nt_types.h only.
#pragma once
typedef struct _LINK { void* Flink; void* Blink; } LINK;
static_assert(sizeof(LINK) == 16);
