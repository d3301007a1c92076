// Resource ids of the progress window (shared by the resource script and
// the code).
#pragma once

#define IDD_PROGRESS 104
#define IDC_PROGRESS_TEXT 1009
#define IDC_PROGRESS_ICON 1010
#define IDI_PRODUCT 128
