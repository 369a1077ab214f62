// Shared, but no header storport.h reaches includes it: its check is compiled nowhere.
#pragma once
typedef struct _ORPHAN { long Value; } ORPHAN;
static_assert(sizeof(ORPHAN) == 4);
