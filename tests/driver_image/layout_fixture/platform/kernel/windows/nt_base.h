// Per-build and clean: types only.
#pragma once
typedef long LONG;
