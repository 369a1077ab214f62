// kelvad's entry point and lifecycle: banner, elevation check, discovery,
// image path, attach, serving until Ctrl+C, detach, drain, close.
#pragma once

#include <string>

#include "channel/ostrel_adapter.h"

// File name of the default image, and the program's folder inside the
// user's roaming application-data folder.
extern const std::wstring image_file_name;
extern const std::wstring data_folder_name;

// The adapter that ctrl_handler may detach: non-null only while serving.
extern ostrel_adapter* active_adapter;

// The console control handler: Ctrl+C while serving detaches the adapter,
// which ends serving; every other event, and Ctrl+C at any other time, is
// left to the system's default handling.
BOOL WINAPI ctrl_handler(DWORD control_type);

// True when the process token is elevated.
bool process_is_elevated();

// The image path: the first argument as given, or the default path under
// the roaming application-data folder, whose "ostrel" folder is created
// when missing.
std::wstring image_path(int argc, wchar_t** argv);

// The whole program; returns the exit status.
int kelvad_main(int argc, wchar_t** argv);
