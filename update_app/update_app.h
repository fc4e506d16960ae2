#pragma once
// The update driver: display up, battery check, extraction (old-style
// directories), bill list, installation, post-update actions. Each stage
// has its own header beside its code: package.h, bill_list.h, install.h,
// post_update.h, outcome.h, and fs_util.h for what they share.

// One update attempt. bMode true: pUpdatePackagePath holds the package
// file, which is extracted to /mnt/update/ first; false: the tree is
// already there. Returns the result code (0, 20..28, or the firmware
// step's -1 / runner code).
int start_update_app(const char* pUpdatePackagePath, bool bMode);
bool isBatteryEnough();
