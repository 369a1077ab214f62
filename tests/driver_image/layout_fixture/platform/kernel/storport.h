// Fixture for layout_checks.cmake: reaches one shared header, through another.
#pragma once
#include "platform/kernel/nt/nt_types.h"
