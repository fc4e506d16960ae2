#pragma once
// The outcome of an update: screen, version record, countdown and reboot.

// The version record, written through a temporary file beside it.
#define SYS_VER_TMP_PATH "/home/nvidia/zorvik/etc/.sys_tmp_ver"
#define SYS_VER_PATH "/home/nvidia/zorvik/etc/.sys_ver"
#define SYS_VER_DIR "/home/nvidia/zorvik/etc"

void handleUpdateResult(int ret);
int handleUpdateSuc();
int handleBatterLow();
int handleComUpdateError(int err_type);
int update_ver2file(const char* ver);
