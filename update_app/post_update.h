#pragma once
// After installation, successful or not: the device's own script and the
// swap file.

#define USER_SCRIPT_PATH "/usr/local/bin/extra_action.sh"
#define SWAP_DIR "/swap"
#define SWAP_FILE "/swap/sfile"

int executeUserScript(const char* cmdPath);
int installVm();
